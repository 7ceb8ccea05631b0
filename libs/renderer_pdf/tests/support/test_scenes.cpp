/*
 * Turns plain numbers, colours and strings into scene values, so that a test states only what it
 * checks. Styles feed the shape builders, spans are gathered into lines and lines into a text
 * node, and a box receives its children in group_node; make_scene takes the finished nodes.
 * Nothing is shared between calls, and each node gets 0 as its first member.
 */
#include "support/test_scenes.hpp"

namespace renderer_pdf::testing {

scene::Style filled(scene::Color fill) {
  scene::Style style;
  style.fill_color = fill;
  return style;
}

scene::Style stroked(scene::Color stroke, double width) {
  scene::Style style;
  style.stroke_color = stroke;
  style.stroke_width = width;
  return style;
}

scene::Node rect_node(double x, double y, double w, double h, scene::Style style) {
  scene::Rect rect;
  rect.x = x;
  rect.y = y;
  rect.width = w;
  rect.height = h;
  rect.style = style;
  return {0, rect};
}

scene::Node ellipse_node(double x, double y, double w, double h, scene::Style style) {
  scene::Ellipse ellipse;
  ellipse.x = x;
  ellipse.y = y;
  ellipse.width = w;
  ellipse.height = h;
  ellipse.style = style;
  return {0, ellipse};
}

scene::Group box(double x, double y, double w, double h) {
  scene::Group group;
  group.x = x;
  group.y = y;
  group.width = w;
  group.height = h;
  return group;
}

// Replaces whatever children `group` already had, so they must be passed here and not set on the
// box beforehand.
scene::Node group_node(scene::Group group, std::vector<scene::Node> children) {
  group.children = std::move(children);
  return {0, std::move(group)};
}

scene::TextSpanData text_span(std::string text, scene::OptColor fill, bool inherited) {
  scene::TextSpanData s;
  s.text = scene::SharedStr(std::move(text));
  // Both branches carry the same fill and differ only in how it is marked: syntax colours replace
  // an inherited fill, while a set one keeps its own colour.
  s.style.fill_color = inherited ? scene::Inheritable<scene::OptColor>::inherited(fill)
                                 : scene::Inheritable<scene::OptColor>::set(fill);
  s.style.alpha.value = 1;
  s.style.font_family.value = scene::SharedStr("Tarni Sans");
  s.style.font_size.value = 20;
  s.style.font_weight.value = 400;
  return s;
}

scene::TextChild text_line(std::vector<scene::TextSpanData> spans) {
  scene::TextGroup group;
  // With no spans the group stays childless, which is how tests make an empty line.
  for (auto& s : spans) group.children.emplace_back(std::move(s));
  return group;
}

scene::Node text_node(double x, double y, std::vector<scene::TextChild> lines,
                      std::optional<std::string> language, std::optional<std::string> theme) {
  scene::Text text;
  text.x = x;
  text.y = y;
  text.children = std::move(lines);
  if (language) text.sh_language = scene::SharedStr(*language);
  if (theme) text.sh_theme = scene::SharedStr(*theme);
  return {0, std::move(text)};
}

scene::Node image_node(const std::string& path, double x, double y, double w, double h) {
  scene::Image image;
  image.path = scene::SharedStr(path);
  image.x = x;
  image.y = y;
  image.width = w;
  image.height = h;
  return {0, std::move(image)};
}

// The reference points into `node` and lives no longer than it does; a node of another kind makes
// std::get throw std::bad_variant_access.
scene::Image& image_of(scene::Node& node) {
  return std::get<scene::Image>(node.kind);
}

scene::Scene make_scene(double w, double h, std::vector<scene::Node> children, scene::Color background) {
  scene::Scene s;
  s.width = w;
  s.height = h;
  s.fill_color = background;
  s.children = std::move(children);
  return s;
}

}  // namespace renderer_pdf::testing
