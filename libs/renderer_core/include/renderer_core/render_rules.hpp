#pragma once

// Drawing rules that the raster and the PDF renderer share: sibling order, node transforms, the clip
// rectangle of a group and the building of drawable paths from verbs. Everything here is pure and works in
// single precision where the renderers draw in it.

#include "renderer_core/path.hpp"
#include "renderer_core/scene.hpp"
#include "renderer_core/transform.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace renderer_core::render_rules {

using path_utils::PathVerb;
using path_utils::Point;
using transform::AffineTransform;

/// An `alpha` attribute as the factor it paints with: single precision, an alpha beyond the float range
/// taken as the largest float of its sign, so that it paints as one just within the range does. NaN stays
/// NaN.
[[nodiscard]] float alpha_factor(double alpha);

/// The `z_level` value of a node of any kind, set or inherited.
[[nodiscard]] double z_level(const scene::Node& node);

/// The indices of `nodes` in drawing order: a stable ascending sort by `z_level`, where a node goes before
/// another only when its level is strictly less. A NaN level is neither less nor greater than anything, so
/// no node moves across a NaN one (the result of an insertion sort by that comparison).
[[nodiscard]] std::vector<std::size_t> z_order(std::span<const scene::Node> nodes);

[[nodiscard]] AffineTransform translation(float tx, float ty);

/// N = P ∘ T(x + px, y + py) ∘ R(θ) ∘ S(scale_x, scale_y) ∘ T(−px, −py), with px = pivot_x × width and
/// py = pivot_y × height taken in double precision and then rounded, and θ the rotation in radians.
[[nodiscard]] AffineTransform group_transform(const scene::Group& group, const AffineTransform& parent);

/// N = P ∘ T(single(x), single(y)): the transform of rect, ellipse, text and image nodes.
[[nodiscard]] AffineTransform offset_transform(double x, double y, const AffineTransform& parent);

/// True when every entry is finite and the determinant (in double precision) is finite and not 0. The
/// drawing back end refuses any other matrix, and what such a matrix would draw has no area anyway.
[[nodiscard]] bool is_invertible(const AffineTransform& t);

[[nodiscard]] Point apply(const AffineTransform& t, Point p);

/// True when the group asks for clipping: clip_x > 0, clip_y > 0, clip_w < 1 or clip_h < 1 (a NaN never
/// asks).
[[nodiscard]] bool wants_clip(const scene::Group& group);

struct ClipRect {
  float left = 0, top = 0, right = 0, bottom = 0;
};

/// The clip rectangle in the group's own frame, or nullopt when it is unusable: a side not finite, right
/// before left, bottom above top, or an extent not below the largest finite float.
[[nodiscard]] std::optional<ClipRect> clip_rect(const scene::Group& group);

/// A width or height of a rect or ellipse that may be drawn: finite, not negative (−0 counts as 0) and
/// below the largest finite float.
[[nodiscard]] bool is_drawable_extent(float v);

/// The smallest rectangle holding all points of a path.
struct Bounds {
  float left = 0, top = 0, right = 0, bottom = 0;
  [[nodiscard]] float width() const { return right - left; }
  [[nodiscard]] float height() const { return bottom - top; }
};

/// A path that exists: at least two elements and finite bounds.
struct DrawablePath {
  std::vector<PathVerb> verbs;
  Bounds bounds;
};

/// Appends verbs with the path rules: a move directly after a move replaces that move's point; a line or
/// curve with no open subpath first opens one at the last move point, or at (0, 0) before any move; a
/// close is added only to a non-empty path whose last element is not a close, and it leaves no subpath open.
class PathBuilder {
 public:
  void push(const PathVerb& verb);
  /// The path when it exists (two or more elements, finite bounds), else nullopt. Leaves the builder empty.
  [[nodiscard]] std::optional<DrawablePath> finish();

 private:
  void open_subpath();

  std::vector<PathVerb> verbs_;
  Point last_move_;
  bool subpath_open_ = false;
};

/// Builds a path from verbs with the rules above, adding `dy` to every y coordinate (glyphs are placed on
/// their line this way).
[[nodiscard]] std::optional<DrawablePath> build_path(std::span<const PathVerb> verbs, float dy = 0.0f);

/// The path with every point mapped by `t`, when all mapped points are finite.
[[nodiscard]] std::optional<DrawablePath> transformed_path(const DrawablePath& path,
                                                           const AffineTransform& t);

/// The closed rectangle (0, 0) → (w, 0) → (w, h) → (0, h).
[[nodiscard]] std::optional<DrawablePath> rect_path(float w, float h);

/// The closed ellipse inscribed in (0, 0)–(w, h): four cubics with the quarter-circle constant, starting at
/// the right end of the horizontal axis and running through the top, left and bottom points.
[[nodiscard]] std::optional<DrawablePath> ellipse_path(float w, float h);

}  // namespace renderer_core::render_rules
