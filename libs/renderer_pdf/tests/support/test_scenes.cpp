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

scene::Node group_node(scene::Group group, std::vector<scene::Node> children) {
  group.children = std::move(children);
  return {0, std::move(group)};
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
