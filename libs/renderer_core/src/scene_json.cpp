/*
 * Turns a scene into JSON by streaming it straight into a Writer, with no tree of JSON values in
 * between. Nested groups and texts are walked with an explicit stack: drain pops an entry, a head
 * function writes the opening fields of that node or text child, and any children go onto the same
 * stack above a marker that later closes them. Since the writer is fed in order, the order of the
 * calls is the order of the keys in the output. Inherited fields are left out of objects, while a
 * value written on its own reports inheritance as an error.
 */
#include "renderer_core/scene_json.hpp"

#include "base/overloaded.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <variant>
#include <vector>

namespace renderer_core::scene {
namespace {

using base::json::Writer;

constexpr std::string_view kInheritedRefused = "Inherited fields must be skipped via skip_serializing_if";

void write_value(Writer& w, double v) {
  w.f64(v);
}
void write_value(Writer& w, bool v) {
  w.boolean(v);
}
void write_value(Writer& w, const SharedStr& v) {
  w.string(v.view());
}
void write_value(Writer& w, const Color& c) {
  w.string(format_color(c));
}
// An empty colour becomes an explicit null, which is not the same as an inherited one, whose key
// is missing altogether.
void write_value(Writer& w, const OptColor& c) {
  if (c) {
    write_value(w, *c);
  } else {
    w.null();
  }
}

// Writes a bare value with no key around it. There is no key to leave out here, so an inherited
// value has to be an error; it is returned before anything reaches the writer.
template <class T>
base::Status write_inheritable_value(Writer& w, const Inheritable<T>& v) {
  if (v.is_inherited()) return base::fail(std::string(kInheritedRefused));
  write_value(w, v.value);
  return {};
}

// The state is tested before the key, so the refusal above is never reached from here.
template <class T>
void write_if_set(Writer& w, std::string_view key, const Inheritable<T>& v) {
  if (v.is_inherited()) return;
  w.key(key);
  write_value(w, v.value);
}

void write_number(Writer& w, std::string_view key, double v) {
  w.key(key).f64(v);
}

void write_style(Writer& w, const Style& s) {
  w.key("fill_color");
  write_value(w, s.fill_color);
  w.key("stroke_color");
  write_value(w, s.stroke_color);
  write_number(w, "stroke_width", s.stroke_width);
  write_number(w, "alpha", s.alpha);
}

// Unlike write_style, which writes its four fields unconditionally, this leaves out each field
// that is inherited. A colour that is set but empty still appears, as null.
void write_text_style(Writer& w, const TextStyle& s) {
  write_if_set(w, "fill_color", s.fill_color);
  write_if_set(w, "stroke_color", s.stroke_color);
  write_if_set(w, "stroke_width", s.stroke_width);
  write_if_set(w, "alpha", s.alpha);
  write_if_set(w, "font_family", s.font_family);
  write_if_set(w, "font_size", s.font_size);
  write_if_set(w, "font_weight", s.font_weight);
  write_if_set(w, "italic", s.italic);
}

void write_box(Writer& w, double x, double y, double width, double height) {
  write_number(w, "x", x);
  write_number(w, "y", y);
  write_number(w, "width", width);
  write_number(w, "height", height);
}

void write_strings(Writer& w, const std::vector<SharedStr>& strings) {
  w.begin_array();
  for (const SharedStr& s : strings) w.string(s.view());
  w.end_array();
}

// Groups and text groups can nest as deep as the animation links them, so the walk keeps its own stack:
// an entry is either a value still to write or the close of an open "children" array (with the text
// node whose "z_level" follows its children, if any).
struct CloseChildren {
  // Set only for a text node. Groups write their own "z_level" ahead of the children and text
  // groups write none, so both leave this null.
  const Text* text = nullptr;
};
using Pending = std::variant<const Node*, const TextChild*, CloseChildren>;

// The stack is last in, first out, so the close goes in first and the children follow in reverse.
// For children A and B the stack grows by close, B, A, and pops as A, B, close. The entries point
// into the vector, so the scene must not change until the stack is drained.
template <class Child>
void push_children(std::vector<Pending>& stack, const std::vector<Child>& children, CloseChildren close) {
  stack.emplace_back(close);
  for (auto it = children.rbegin(); it != children.rend(); ++it) stack.emplace_back(&*it);
}

// Leaf kinds finish their object here. A group or text returns with both its object and its
// "children" array still open, and relies on the CloseChildren entry it pushed to end them;
// without children that entry is popped next and the array comes out empty.
void write_node_head(Writer& w, const Node& node, std::vector<Pending>& stack) {
  w.begin_object();
  w.key("id").u64(node.id);
  std::visit(base::Overloaded{
                 [&](const Group& g) {
                   w.key("kind").string("group");
                   write_box(w, g.x, g.y, g.width, g.height);
                   write_number(w, "alpha", g.alpha);
                   write_number(w, "scale_x", g.scale_x);
                   write_number(w, "scale_y", g.scale_y);
                   write_number(w, "rotation", g.rotation);
                   write_number(w, "pivot_x", g.pivot_x);
                   write_number(w, "pivot_y", g.pivot_y);
                   write_number(w, "clip_x", g.clip_x);
                   write_number(w, "clip_y", g.clip_y);
                   write_number(w, "clip_w", g.clip_w);
                   write_number(w, "clip_h", g.clip_h);
                   write_if_set(w, "z_level", g.z_level);
                   w.key("children").begin_array();
                   push_children(stack, g.children, {});
                 },
                 [&](const Rect& r) {
                   w.key("kind").string("rect");
                   write_box(w, r.x, r.y, r.width, r.height);
                   write_style(w, r.style);
                   write_if_set(w, "z_level", r.z_level);
                   w.end_object();
                 },
                 [&](const Ellipse& e) {
                   w.key("kind").string("ellipse");
                   write_box(w, e.x, e.y, e.width, e.height);
                   write_style(w, e.style);
                   write_if_set(w, "z_level", e.z_level);
                   w.end_object();
                 },
                 [&](const Path& p) {
                   w.key("kind").string("path");
                   write_style(w, p.style);
                   write_if_set(w, "z_level", p.z_level);
                   write_number(w, "crop_start", p.crop_start);
                   write_number(w, "crop_end", p.crop_end);
                   w.key("children").begin_array();
                   // Path commands cannot nest, so they are written in place instead of going
                   // through the stack.
                   for (const PathCommand& command : p.children) write_json(w, command);
                   w.end_array();
                   w.end_object();
                 },
                 [&](const Text& t) {
                   w.key("kind").string("text");
                   write_number(w, "x", t.x);
                   write_number(w, "y", t.y);
                   write_text_style(w, t.style);
                   if (t.sh_language) w.key("sh_language").string(t.sh_language->view());
                   if (t.sh_theme) w.key("sh_theme").string(t.sh_theme->view());
                   w.key("children").begin_array();
                   // Passing the text along lets drain write its "z_level" once the array has been
                   // closed.
                   push_children(stack, t.children, {&t});
                 },
                 [&](const Image& i) {
                   w.key("kind").string("image");
                   write_box(w, i.x, i.y, i.width, i.height);
                   write_number(w, "alpha", i.alpha);
                   write_if_set(w, "z_level", i.z_level);
                   w.key("path").string(i.path.view());
                   w.key("keep_aspect").boolean(i.keep_aspect);
                   w.key("layers").begin_array();
                   for (const ImageLayer& layer : i.layers) write_json(w, layer);
                   w.end_array();
                   w.key("hidden_layers");
                   write_strings(w, i.hidden_layers);
                   w.key("all_svg_layers");
                   // A missing list is written as an empty array, so the output does not tell the
                   // two apart.
                   write_strings(w, i.all_svg_layers ? *i.all_svg_layers : std::vector<SharedStr>{});
                   w.end_object();
                 },
             },
             node.kind);
}

// Follows the same contract as write_node_head: a span is complete on return, a text group stays
// open until its close entry is popped.
void write_text_child_head(Writer& w, const TextChild& child, std::vector<Pending>& stack) {
  w.begin_object();
  std::visit(base::Overloaded{
                 [&](const TextSpanData& span) {
                   w.key("kind").string("t_span");
                   w.key("id").u64(span.id);
                   w.key("text").string(span.text.view());
                   write_text_style(w, span.style);
                   w.end_object();
                 },
                 [&](const TextGroup& group) {
                   w.key("kind").string("t_group");
                   w.key("id").u64(group.id);
                   write_text_style(w, group.style);
                   w.key("children").begin_array();
                   push_children(stack, group.children, {});
                 },
             },
             child.value);
}

// Runs until the stack is empty. Whatever an entry pushes lands above its later siblings, so a
// whole subtree is written and closed before the next sibling starts.
void drain(Writer& w, std::vector<Pending>& stack) {
  while (!stack.empty()) {
    // Copied out before the pop, because the handlers push onto this same vector and may
    // reallocate it.
    const Pending next = stack.back();
    stack.pop_back();
    std::visit(base::Overloaded{
                   [&](const Node* node) { write_node_head(w, *node, stack); },
                   [&](const TextChild* child) { write_text_child_head(w, *child, stack); },
                   [&](CloseChildren close) {
                     // The array must end before "z_level" is written, as that key belongs to the
                     // text object around it.
                     w.end_array();
                     if (close.text != nullptr) write_if_set(w, "z_level", close.text->z_level);
                     w.end_object();
                   },
               },
               next);
  }
}

}  // namespace

std::uint8_t color_channel_byte(float channel) {
  const float scaled = channel * 255.0f + 0.5f;
  // NaN compares false with everything, so it would pass through the min and max below unchanged
  // and reach the integer conversion.
  if (std::isnan(scaled)) return 0;
  // Clamped first: converting an out-of-range float to an integer is undefined behaviour.
  return static_cast<std::uint8_t>(std::min(std::max(scaled, 0.0f), 255.0f));
}

// Gives "#rrggbb" for an opaque colour and "#rrggbbaa" otherwise. Red 1, green 0.5, blue 0 is
// "#ff8000" at alpha 1 and "#ff800080" at alpha 0.5. Opacity is judged on the rounded byte, so an
// alpha of 0.999 also drops the last pair.
std::string format_color(const Color& color) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::uint8_t alpha = color_channel_byte(color.a);
  const std::uint8_t bytes[] = {color_channel_byte(color.r), color_channel_byte(color.g),
                                color_channel_byte(color.b), alpha};
  std::string out = "#";
  for (std::size_t i = 0; i < (alpha == 255 ? 3u : 4u); ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0f]);
  }
  return out;
}

void write_json(Writer& writer, const Scene& scene) {
  writer.begin_object();
  write_number(writer, "width", scene.width);
  write_number(writer, "height", scene.height);
  writer.key("fill_color");
  write_value(writer, scene.fill_color);
  writer.key("children").begin_array();
  std::vector<Pending> stack;
  // Reversed for the same reason as in push_children, but with no close entry: this function
  // opened the array and object itself and ends them after the drain.
  for (auto it = scene.children.rbegin(); it != scene.children.rend(); ++it) stack.emplace_back(&*it);
  drain(writer, stack);
  writer.end_array();
  writer.end_object();
}

// Writes one complete object including its whole subtree, since the drain also consumes the close
// entries pushed on the way.
void write_json(Writer& writer, const Node& node) {
  std::vector<Pending> stack{&node};
  drain(writer, stack);
}

void write_json(Writer& writer, const TextChild& child) {
  std::vector<Pending> stack{&child};
  drain(writer, stack);
}

void write_json(Writer& writer, const ImageLayer& layer) {
  writer.begin_object();
  writer.key("id").u64(layer.id);
  writer.key("layer_name").string(layer.layer_name.view());
  write_box(writer, layer.x, layer.y, layer.width, layer.height);
  write_number(writer, "alpha", layer.alpha);
  write_if_set(writer, "z_level", layer.z_level);
  writer.end_object();
}

// The cases write only the fields; the object is opened and closed once around the visit. A close
// command has no coordinates, just its kind and id.
void write_json(Writer& writer, const PathCommand& command) {
  writer.begin_object();
  std::visit(base::Overloaded{
                 [&](const MoveCommand& m) {
                   writer.key("kind").string("move").key("id").u64(m.id);
                   write_number(writer, "x", m.x);
                   write_number(writer, "y", m.y);
                 },
                 [&](const LineCommand& l) {
                   writer.key("kind").string("line").key("id").u64(l.id);
                   write_number(writer, "x", l.x);
                   write_number(writer, "y", l.y);
                 },
                 [&](const CubicCommand& c) {
                   writer.key("kind").string("cubic").key("id").u64(c.id);
                   write_number(writer, "x", c.x);
                   write_number(writer, "y", c.y);
                   write_number(writer, "c1_x", c.c1_x);
                   write_number(writer, "c1_y", c.c1_y);
                   write_number(writer, "c2_x", c.c2_x);
                   write_number(writer, "c2_y", c.c2_y);
                 },
                 [&](const CloseCommand& c) { writer.key("kind").string("close").key("id").u64(c.id); },
             },
             command);
  writer.end_object();
}

std::string to_json(const Scene& scene) {
  std::string out;
  Writer writer(out);
  write_json(writer, scene);
  return out;
}

// The template behind these overloads is local to this file, so each value type that callers may
// pass needs its own overload here.
base::Status write_inheritable(Writer& writer, const Inheritable<double>& value) {
  return write_inheritable_value(writer, value);
}
// Only the inherited state fails; a colour that is set but empty succeeds and writes null.
base::Status write_inheritable(Writer& writer, const Inheritable<OptColor>& value) {
  return write_inheritable_value(writer, value);
}
base::Status write_inheritable(Writer& writer, const Inheritable<SharedStr>& value) {
  return write_inheritable_value(writer, value);
}
base::Status write_inheritable(Writer& writer, const Inheritable<bool>& value) {
  return write_inheritable_value(writer, value);
}

}  // namespace renderer_core::scene
