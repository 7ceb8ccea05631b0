#pragma once

// The evaluated picture of one frame: plain data built by the engine, drawn by the renderers and written
// as JSON. A tree is immutable once built; it shares only strings and image layer-name lists with the
// rest of the program, so a whole tree can be moved to and dropped on another thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace renderer_core::scene {

/// An immutable, reference-counted UTF-8 string. Copies share the text (atomic counts), so a tree built on
/// one thread may be dropped on another. A default-constructed string is empty and allocates nothing.
class SharedStr {
 public:
  SharedStr() = default;
  explicit SharedStr(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  explicit SharedStr(std::string_view text) : SharedStr(std::string(text)) {}
  explicit SharedStr(const char* text) : SharedStr(std::string(text)) {}

  [[nodiscard]] const std::string& str() const { return text_ ? *text_ : empty(); }
  [[nodiscard]] std::string_view view() const { return str(); }
  [[nodiscard]] const char* c_str() const { return str().c_str(); }
  [[nodiscard]] std::size_t size() const { return str().size(); }
  [[nodiscard]] bool empty_text() const { return str().empty(); }
  operator std::string_view() const { return view(); }  // NOLINT: reads like a string everywhere

  /// True when both share one text object; a cheap identity test before comparing contents.
  [[nodiscard]] bool same_object(const SharedStr& other) const { return text_ == other.text_; }

  friend bool operator==(const SharedStr& a, const SharedStr& b) {
    return a.text_ == b.text_ || a.str() == b.str();
  }
  friend bool operator==(const SharedStr& a, std::string_view b) { return a.view() == b; }

 private:
  static const std::string& empty() {
    static const std::string kEmpty;
    return kEmpty;
  }
  std::shared_ptr<const std::string> text_;
};

/// A list of shared strings that several owners read: an image's layer names, held by the image cache and
/// by every image node of that image (the very same object).
using SharedStrList = std::shared_ptr<const std::vector<SharedStr>>;

/// A straight (not premultiplied) RGBA colour, each channel nominally in 0..1. Never clamped or checked.
struct Color {
  float r = 0.0f;
  float g = 0.0f;
  float b = 0.0f;
  float a = 1.0f;
  friend bool operator==(const Color&, const Color&) = default;
};

/// A fill or stroke colour; none means the fill or stroke is left out.
using OptColor = std::optional<Color>;

enum class InheritState : std::uint8_t {
  set,        ///< written directly on the animation node
  inherited,  ///< written as an `expr` wrapper in the animation
};

/// An attribute value with the state in which it was written. The value is present in both states (it is
/// the evaluation of what was written); consumers read it regardless of the state. Only the JSON form
/// (which leaves inherited values out) and the highlight fill rule read the state.
template <class T>
struct Inheritable {
  T value{};
  InheritState state = InheritState::set;

  [[nodiscard]] static Inheritable set(T v) { return Inheritable{std::move(v), InheritState::set}; }
  [[nodiscard]] static Inheritable inherited(T v) {
    return Inheritable{std::move(v), InheritState::inherited};
  }
  [[nodiscard]] bool is_inherited() const { return state == InheritState::inherited; }

  friend bool operator==(const Inheritable&, const Inheritable&) = default;
};

/// Fill, stroke and alpha of rect, ellipse and path nodes.
struct Style {
  OptColor fill_color;
  OptColor stroke_color;
  double stroke_width = 0.0;
  double alpha = 1.0;
};

/// Text style of text nodes, text groups and spans; every field records how it was written.
struct TextStyle {
  Inheritable<OptColor> fill_color;
  Inheritable<OptColor> stroke_color;
  Inheritable<double> stroke_width;
  Inheritable<double> alpha;
  Inheritable<SharedStr> font_family;  ///< a CSS font-family list as written in the animation
  Inheritable<double> font_size;       ///< in scene units
  Inheritable<double> font_weight;     ///< numeric weight
  Inheritable<bool> italic;
};

/// One span of text: the unit that text layout and the glyph line cache work on. Its style is complete.
struct TextSpanData {
  std::uint64_t id = 0;
  SharedStr text;
  TextStyle style;
};

struct TextChild;

/// A text group: nests spans and groups; contributes nothing of its own to the line.
struct TextGroup {
  std::uint64_t id = 0;
  TextStyle style;
  std::vector<TextChild> children;
};

/// A child of a text node or text group: a span ("t_span") or a group ("t_group").
struct TextChild {
  using Span = TextSpanData;
  using Group = TextGroup;
  std::variant<TextSpanData, TextGroup> value;

  TextChild() = default;
  TextChild(TextSpanData span) : value(std::move(span)) {}  // NOLINT: a span is a child
  TextChild(TextGroup group) : value(std::move(group)) {}   // NOLINT: a group is a child
  TextChild(const TextChild&) = default;
  TextChild& operator=(const TextChild&) = default;
  TextChild(TextChild&&) noexcept = default;
  TextChild& operator=(TextChild&&) noexcept = default;
  /// Takes deep group chains apart iteratively, so dropping them cannot overflow the stack.
  ~TextChild();
};

/// One placed layer of a layered image (an SVG group label or an OpenRaster layer name).
struct ImageLayer {
  std::uint64_t id = 0;
  SharedStr layer_name;
  double x = 0.0;  ///< offset added after the image has been fitted, not scaled with it
  double y = 0.0;
  double width = 0.0;   ///< carried, not used for drawing
  double height = 0.0;  ///< carried, not used for drawing
  double alpha = 1.0;   ///< multiplied by the image's alpha; a product <= 0 is not drawn
  Inheritable<double> z_level;
};

// Path commands, with coordinates in the path node's parent frame. Cubic controls are relative: c1 to the
// segment's start point, c2 to its end point (x, y). Before any move the current point is (0, 0).
struct MoveCommand {
  std::uint64_t id = 0;
  double x = 0.0;
  double y = 0.0;
};
struct LineCommand {
  std::uint64_t id = 0;
  double x = 0.0;
  double y = 0.0;
};
struct CubicCommand {
  std::uint64_t id = 0;
  double x = 0.0;
  double y = 0.0;
  double c1_x = 0.0;
  double c1_y = 0.0;
  double c2_x = 0.0;
  double c2_y = 0.0;
};
struct CloseCommand {
  std::uint64_t id = 0;
};

/// "move", "line", "cubic" or "close".
using PathCommand = std::variant<MoveCommand, LineCommand, CubicCommand, CloseCommand>;

struct Node;

/// A group: its children are drawn through
/// T(x + Px, y + Py) · R(rotation°) · S(scale_x, scale_y) · T(−Px, −Py), P = (pivot_x·width, pivot_y·height),
/// and clipped to the clip fractions of its box unless they are (0, 0, 1, 1) or wider.
struct Group {
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
  double alpha = 1.0;
  double scale_x = 1.0;
  double scale_y = 1.0;
  double rotation = 0.0;  ///< degrees
  double pivot_x = 0.0;   ///< fraction of width
  double pivot_y = 0.0;   ///< fraction of height
  double clip_x = 0.0;
  double clip_y = 0.0;
  double clip_w = 1.0;
  double clip_h = 1.0;
  Inheritable<double> z_level;
  std::vector<Node> children;
};

struct Rect {
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
  Style style;
  Inheritable<double> z_level;
};

/// The ellipse inscribed in its box.
struct Ellipse {
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
  Style style;
  Inheritable<double> z_level;
};

struct Path {
  Style style;
  Inheritable<double> z_level;
  double crop_start = 0.0;  ///< fraction of the path's length where drawing starts
  double crop_end = 1.0;    ///< fraction of the path's length where drawing ends
  std::vector<PathCommand> children;
};

struct Text {
  double x = 0.0;
  double y = 0.0;  ///< lines are stacked downwards from here
  TextStyle style;
  std::optional<SharedStr> sh_language;  ///< highlighting language (name or extension); none: plain
  std::optional<SharedStr> sh_theme;     ///< none: the renderers use "InspiredGitHub"
  std::vector<TextChild> children;       ///< each top-level child is one line
  Inheritable<double> z_level;
};

struct Image {
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
  double alpha = 1.0;
  Inheritable<double> z_level;
  SharedStr path;            ///< as written in the animation; also the image cache key
  bool keep_aspect = false;  ///< true: uniform scale by the smaller box ratio, centred
  std::vector<ImageLayer> layers;
  std::vector<SharedStr> hidden_layers;
  /// The image cache's own layer-name list for this image (the same object), or a new empty list.
  /// A null pointer reads as an empty list.
  SharedStrList all_svg_layers;
};

/// The node's kind and its attributes, in tag order: group, rect, ellipse, path, text, image.
using SceneNodeKind = std::variant<Group, Rect, Ellipse, Path, Text, Image>;

struct Node {
  std::uint64_t id = 0;  ///< the animation node's id; not unique within a tree
  SceneNodeKind kind;

  Node() = default;
  Node(std::uint64_t node_id, SceneNodeKind node_kind) : id(node_id), kind(std::move(node_kind)) {}
  Node(const Node&) = default;
  Node& operator=(const Node&) = default;
  Node(Node&&) noexcept = default;
  Node& operator=(Node&&) noexcept = default;
  /// Takes deep subtrees apart iteratively, so dropping a long group chain cannot overflow the stack.
  ~Node();
};

/// The root of one frame.
struct Scene {
  double width = 0.0;
  double height = 0.0;
  Color fill_color;  ///< background
  std::vector<Node> children;
};

}  // namespace renderer_core::scene

template <>
struct std::hash<renderer_core::scene::SharedStr> {
  std::size_t operator()(const renderer_core::scene::SharedStr& s) const noexcept {
    return std::hash<std::string_view>{}(s.view());
  }
};
