#pragma once

// The node records of an animation as read from its JSON: the thirteen node kinds with their attribute
// groups, the scene definition and the common node fields. They are plain data, read once with the
// animation and never changed; evaluation visits the `NodeKind` variant.

#include "base/json_reader.hpp"
#include "base/result.hpp"
#include "engine/basictypes.hpp"
#include "engine/nodes.hpp"
#include "engine/values.hpp"
#include "renderer_core/scene.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace engine::nodes {

using basictypes::NodeId;

using NumberAttr = AttrExpr<double>;
using ColorAttr = AttrExpr<std::optional<values::Color>>;
using StringAttr = AttrExpr<values::SharedStr>;
using BoolAttr = AttrExpr<bool>;

// ---- Attribute groups: written as keys of the node object itself, held as records here --------------------

struct Position {
  NumberAttr x;
  NumberAttr y;

  /// (x, y), guarded, x first.
  [[nodiscard]] base::Result<std::pair<double, double>> eval(eval::EvalCtx& ctx) const;
};

struct Size {
  NumberAttr width;
  NumberAttr height;

  /// (width, height), guarded, width first.
  [[nodiscard]] base::Result<std::pair<double, double>> eval(eval::EvalCtx& ctx) const;
};

struct Style {
  ColorAttr fill_color;
  ColorAttr stroke_color;
  NumberAttr stroke_width;
  NumberAttr alpha;

  /// The scene style, attributes evaluated guarded in field order.
  [[nodiscard]] base::Result<renderer_core::scene::Style> eval(eval::EvalCtx& ctx) const;
};

struct TextStyle {
  Style style;
  StringAttr font;
  NumberAttr font_size;
  NumberAttr font_weight;
  BoolAttr italic;

  /// The scene text style: the style's four attributes, then font (the scene's font family), font_size,
  /// font_weight and italic, each inherited when written as {"expr": ...} and set otherwise.
  [[nodiscard]] base::Result<renderer_core::scene::TextStyle> eval_as_inheritable(eval::EvalCtx& ctx) const;
};

/// How a group places its children (the default positions of layout).
struct Layout {
  struct Center {};
  struct Column {
    NumberAttr gap;
    NumberAttr align;
  };
  struct Row {
    NumberAttr gap;
    NumberAttr align;
  };
  std::variant<Center, Column, Row> value;
};

// ---- The thirteen kinds, in index order -------------------------------------------------------------------
struct Group {
  Position position;
  Size size;
  NumberAttr alpha;
  NumberAttr rotation;
  NumberAttr pivot_x;
  NumberAttr pivot_y;
  NumberAttr scale_x;
  NumberAttr scale_y;
  NumberAttr z_level;
  NumberAttr clip_x;
  NumberAttr clip_y;
  NumberAttr clip_w;
  NumberAttr clip_h;
  Layout layout;
  std::vector<NodeId> children;
};

struct Rect {
  Position position;
  Size size;
  NumberAttr z_level;
  Style style;
};

struct Ellipse {
  Position position;
  Size size;
  NumberAttr z_level;
  Style style;
};

struct Path {
  Style style;
  NumberAttr z_level;
  NumberAttr crop_start;
  NumberAttr crop_end;
  std::vector<NodeId> children;  // path commands
};

struct Text {
  Position position;
  TextStyle text_style;
  NumberAttr z_level;
  std::optional<values::SharedStr> sh_language;
  std::optional<values::SharedStr> sh_theme;
  std::vector<NodeId> children;  // one line each
};

struct TextGroup {
  TextStyle text_style;
  std::vector<NodeId> children;
};

struct TextSpan {
  TextStyle text_style;
  StringAttr text;
};

struct Move {
  Position position;
};

struct Line {
  Position position;
};

struct Cubic {
  Position position;
  NumberAttr c1_x;
  NumberAttr c1_y;
  NumberAttr c2_x;
  NumberAttr c2_y;
};

struct Close {};

struct Image {
  Position position;
  Size size;
  NumberAttr z_level;
  NumberAttr alpha;
  StringAttr path;
  BoolAttr keep_aspect;
  std::vector<NodeId> children;  // layers
};

struct Layer {
  Position position;
  Size size;
  NumberAttr z_level;
  NumberAttr alpha;
  values::SharedStr layer_name;
  std::vector<NodeId> children;  // linked and cycle-checked, but not evaluated
};

/// The kind of a node with its attributes. The alternative is the JSON tag; the index is the tag's number.
using NodeKind = std::variant<Group, Rect, Ellipse, Path, Text, TextGroup, TextSpan, Move, Line, Cubic, Close,
                              Image, Layer>;

/// The children list of a kind; empty for kinds without one.
[[nodiscard]] std::span<const NodeId> children_of(const NodeKind& kind);

// ---- Node and scene records -------------------------------------------------------------------------------
/// One node of a scene. `parent` is filled while the animation is loaded, from the children lists.
struct Node {
  NodeId id;
  std::uint32_t start = 0;
  std::optional<std::uint32_t> end;
  NodeKind kind;
  std::optional<NodeId> parent;

  /// Visible at local frame f when start <= f and, if it has an end, f < end.
  [[nodiscard]] bool is_visible(std::uint32_t frame) const {
    return start <= frame && (!end || frame < *end);
  }
  [[nodiscard]] std::span<const NodeId> children() const { return children_of(kind); }

  /// The scene node of a group, rect, ellipse, path, text or image at the context's frame, children
  /// included (visible ones for groups, every command of a path, every line of a text). Other kinds fail
  /// with "path command / text-internal nodes cannot appear as scene tree nodes". Traced in "node.eval".
  [[nodiscard]] base::Result<renderer_core::scene::Node> eval(eval::EvalCtx& ctx) const;
  /// What a text child is evaluated for: a child of the scene tree counts as a scene node, one evaluated to
  /// be measured as a layout step.
  enum class TextChildUse : std::uint8_t { scene_tree, measurement };
  /// A t_group (with its children, recursively) or a t_span as a text child; other kinds fail with
  /// "expected t_group or t_span node, got NodeId(n)".
  [[nodiscard]] base::Result<renderer_core::scene::TextChild> eval_as_text_child(
      eval::EvalCtx& ctx, TextChildUse use = TextChildUse::scene_tree) const;
  /// A layer as an image layer; other kinds fail with "expected layer node, got NodeId(n)".
  [[nodiscard]] base::Result<renderer_core::scene::ImageLayer> eval_as_image_layer(eval::EvalCtx& ctx) const;

  /// Layout: the default size of the node from its content.
  [[nodiscard]] base::Result<double> default_width(eval::EvalCtx& ctx) const;
  [[nodiscard]] base::Result<double> default_height(eval::EvalCtx& ctx) const;
  /// Layout: the default position of the node `id` in its parent's layout, or centred in the scene.
  [[nodiscard]] static base::Result<double> default_x(NodeId id, eval::EvalCtx& ctx);
  [[nodiscard]] static base::Result<double> default_y(NodeId id, eval::EvalCtx& ctx);
  /// Layout: the extent the node takes in its parent's layout; a group's is its scaled, rotated box.
  [[nodiscard]] base::Result<double> get_outer_width(eval::EvalCtx& ctx) const;
  [[nodiscard]] base::Result<double> get_outer_height(eval::EvalCtx& ctx) const;
  /// Layout: the minimum corner of a group's scaled and rotated box relative to its position; (0, 0) for
  /// every other kind.
  [[nodiscard]] base::Result<std::pair<double, double>> aabb_offset(eval::EvalCtx& ctx) const;
};

/// The definition of one scene: its frame count, size, background, root list and cues.
struct SceneDef {
  std::optional<std::string> name;
  std::uint32_t frames = 0;
  std::vector<NodeId> children;  // the root list, in drawing order
  ColorAttr fill_color;
  std::vector<std::uint32_t> cues;
  Size size;

  /// The scene of the context's scene and frame: background (none gives opaque black), the visible roots in
  /// order, then the size. Traced in the span "frame".
  [[nodiscard]] base::Result<renderer_core::scene::Scene> eval(eval::EvalCtx& ctx) const;
};

// ---- Reading from buffered JSON (messages without position; the animation reader positions them) ----------

/// Reads a node kind from the members of a node object other than `id`, `start` and `end`, in written order.
[[nodiscard]] base::Result<NodeKind> read_node_kind(std::span<const base::json::Member> entries);
/// Reads a scene's `width` and `height` from the members its definition does not know itself.
[[nodiscard]] base::Result<Size> read_size(std::span<const base::json::Member> entries);
/// Reads a group's `layout` value.
[[nodiscard]] base::Result<Layout> read_layout(const base::json::Value& value);

}  // namespace engine::nodes
