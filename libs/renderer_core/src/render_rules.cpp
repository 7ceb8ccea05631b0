/*
 * Turns scene nodes and path verbs into what drawing needs: a painting order, transforms, clip
 * rectangles, clamped alpha and paths with bounds. Paths built from verbs go through PathBuilder,
 * which tidies the sequence, and then through with_bounds, which measures it and refuses
 * non-finite points. transformed_path skips the builder, since its input is already a finished
 * path. Values that cannot be drawn come back as an empty optional, so callers must check before
 * use.
 */
#include "renderer_core/render_rules.hpp"

#include "base/overloaded.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <type_traits>
#include <utility>

namespace renderer_core::render_rules {

namespace {

constexpr float kFloatMax = std::numeric_limits<float>::max();

bool finite(Point p) {
  return std::isfinite(p.x) && std::isfinite(p.y);
}

// Calls `f` with every point of a verb; `Verb` is PathVerb or const PathVerb.
template <class Verb, class F>
void for_each_point(Verb& verb, F&& f) {
  std::visit(
      [&](auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, path_utils::QuadVerb>) {
          f(v.control);
        } else if constexpr (std::is_same_v<V, path_utils::CubicVerb>) {
          f(v.control1);
          f(v.control2);
        }
        // CloseVerb carries no point. A verb type with further points needs its own branch above,
        // or bounds, shifts and transforms would all miss them.
        if constexpr (!std::is_same_v<V, path_utils::CloseVerb>) f(v.to);
      },
      verb);
}

// The path with its bounds, when every point is finite.
std::optional<DrawablePath> with_bounds(std::vector<PathVerb> verbs) {
  // The box starts inside out, so the first point sets all four edges. Control points count too,
  // so the box may exceed the curve: a quad from (0,0) to (10,0) with control (5,10) gets bottom
  // 10, though the curve reaches only 5.
  Bounds b{kFloatMax, kFloatMax, -kFloatMax, -kFloatMax};
  bool all_finite = true;
  for (const PathVerb& verb : verbs)
    for_each_point(verb, [&](const Point& p) {
      all_finite = all_finite && finite(p);
      b.left = std::min(b.left, p.x);
      b.top = std::min(b.top, p.y);
      b.right = std::max(b.right, p.x);
      b.bottom = std::max(b.bottom, p.y);
    });
  if (!all_finite) return std::nullopt;
  return DrawablePath{std::move(verbs), b};
}

}  // namespace

double z_level(const scene::Node& node) {
  return std::visit([](const auto& kind) { return kind.z_level.value; }, node.kind);
}

// Returns indices into `nodes`, lowest level first, with equal levels in their original order.
// Levels {2, NaN, 1, 0} give 0, 1, 3, 2.
std::vector<std::size_t> z_order(std::span<const scene::Node> nodes) {
  std::vector<std::size_t> order(nodes.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::vector<double> levels(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) levels[i] = z_level(nodes[i]);
  // A NaN compares false both ways, so nothing passes it: the NaN nodes stay where they are and each run
  // between them is sorted on its own. Within a run `<` is a strict weak order, which stable_sort needs.
  const auto less = [&](std::size_t a, std::size_t b) { return levels[a] < levels[b]; };
  auto run_begin = order.begin();
  for (auto it = order.begin(); it != order.end(); ++it) {
    if (std::isnan(levels[*it])) {
      std::stable_sort(run_begin, it, less);
      run_begin = it + 1;
    }
  }
  std::stable_sort(run_begin, order.end(), less);
  return order;
}

AffineTransform translation(float tx, float ty) {
  return {1, 0, 0, 1, tx, ty};
}

AffineTransform group_transform(const scene::Group& group, const AffineTransform& parent) {
  // The pivot is a fraction of the group's size: 0.5 of a width of 100 puts it at 50.
  const float px = static_cast<float>(group.pivot_x * group.width);
  const float py = static_cast<float>(group.pivot_y * group.height);
  const float x = static_cast<float>(group.x);
  const float y = static_cast<float>(group.y);
  // Rotation is given in degrees, so 90 becomes about 1.5708 radians.
  const float theta = static_cast<float>(group.rotation) * 0.017453292f;
  const float cos_t = std::cos(theta);
  const float sin_t = std::sin(theta);
  const AffineTransform scale{static_cast<float>(group.scale_x), 0, 0,
                              static_cast<float>(group.scale_y), 0, 0};
  const AffineTransform rotate{cos_t, sin_t, -sin_t, cos_t, 0, 0};
  // Scaling and rotation act about the origin, so the pivot is moved there first and put back
  // afterwards together with the group's offset. Reordering these steps would make the group drift
  // as it turns or scales.
  return translation(-px, -py)
      .concat(scale)
      .concat(rotate)
      .concat(translation(x + px, y + py))
      .concat(parent);
}

AffineTransform offset_transform(double x, double y, const AffineTransform& parent) {
  return translation(static_cast<float>(x), static_cast<float>(y)).concat(parent);
}

bool is_invertible(const AffineTransform& t) {
  for (float v : {t.a, t.b, t.c, t.d, t.e, t.f})
    if (!std::isfinite(v)) return false;
  // Worked out in double because small scales would vanish in float: 1e-30 times 1e-30 is 1e-60,
  // which float rounds to zero.
  const double det = double{t.a} * t.d - double{t.b} * t.c;
  return std::isfinite(det) && det != 0.0;
}

Point apply(const AffineTransform& t, Point p) {
  return {t.a * p.x + t.c * p.y + t.e, t.b * p.x + t.d * p.y + t.f};
}

bool wants_clip(const scene::Group& group) {
  return group.clip_x > 0 || group.clip_y > 0 || group.clip_w < 1 || group.clip_h < 1;
}

// Clip fields are fractions of the group's size: width 200 with clip_x 0.25 and clip_w 0.5 runs
// from 50 to 150. An empty rectangle is accepted, a reversed one is not.
std::optional<ClipRect> clip_rect(const scene::Group& group) {
  const float w = static_cast<float>(group.width);
  const float h = static_cast<float>(group.height);
  ClipRect r;
  r.left = static_cast<float>(group.clip_x) * w;
  r.top = static_cast<float>(group.clip_y) * h;
  r.right = r.left + static_cast<float>(group.clip_w) * w;
  r.bottom = r.top + static_cast<float>(group.clip_h) * h;
  for (float v : {r.left, r.top, r.right, r.bottom})
    if (!std::isfinite(v)) return std::nullopt;
  if (r.right < r.left || r.bottom < r.top) return std::nullopt;
  // Finite edges can still lie further apart than a float can hold, such as -3e38 and 3e38, so the
  // span is taken in double.
  if (double{r.right} - r.left >= kFloatMax || double{r.bottom} - r.top >= kFloatMax) return std::nullopt;
  return r;
}

// Converting an out-of-range double to float is undefined, hence the clamp, which also makes
// infinities finite. NaN passes through, and 1.5 stays 1.5.
float alpha_factor(double alpha) {
  if (std::isnan(alpha)) return static_cast<float>(alpha);
  constexpr double kLargest = std::numeric_limits<float>::max();
  return static_cast<float>(std::clamp(alpha, -kLargest, kLargest));
}

// Zero is accepted; NaN, infinities and the largest float are refused.
bool is_drawable_extent(float v) {
  return std::isfinite(v) && v >= 0 && v < kFloatMax;
}

// A segment that follows a close starts again at the last move point, so that move is written out
// explicitly.
void PathBuilder::open_subpath() {
  if (subpath_open_) return;
  verbs_.emplace_back(path_utils::MoveVerb{last_move_});
  subpath_open_ = true;
}

void PathBuilder::push(const PathVerb& verb) {
  std::visit(
      base::Overloaded{[&](const path_utils::MoveVerb& v) {
                         // Of several moves in a row only the last survives, as the earlier ones
                         // draw nothing.
                         if (!verbs_.empty() && std::holds_alternative<path_utils::MoveVerb>(verbs_.back()))
                           verbs_.pop_back();
                         verbs_.emplace_back(v);
                         last_move_ = v.to;
                         subpath_open_ = true;
                       },
                       [&](const path_utils::CloseVerb& v) {
                         // A close with nothing before it, or straight after another close, is
                         // dropped.
                         if (!verbs_.empty() && !std::holds_alternative<path_utils::CloseVerb>(verbs_.back()))
                           verbs_.emplace_back(v);
                         subpath_open_ = false;
                       },
                       [&](const auto& segment) {
                         open_subpath();
                         verbs_.emplace_back(segment);
                       }},
      verb);
}

// Hands over the verbs and resets the builder, so a later path does not inherit the old move
// point.
std::optional<DrawablePath> PathBuilder::finish() {
  std::vector<PathVerb> verbs = std::exchange(verbs_, {});
  *this = PathBuilder{};
  // A single verb can only be a move, which has nothing to draw.
  if (verbs.size() < 2) return std::nullopt;
  return with_bounds(std::move(verbs));
}

std::optional<DrawablePath> build_path(std::span<const PathVerb> verbs, float dy) {
  PathBuilder builder;
  for (PathVerb verb : verbs) {
    // The shift edits the loop's copy and comes before push, so the remembered move point is
    // shifted as well.
    for_each_point(verb, [dy](Point& p) { p.y += dy; });
    builder.push(verb);
  }
  return builder.finish();
}

// Bounds are measured again from the moved points, and a transform that overflows a coordinate
// yields no path.
std::optional<DrawablePath> transformed_path(const DrawablePath& path, const AffineTransform& t) {
  std::vector<PathVerb> verbs = path.verbs;
  for (PathVerb& verb : verbs) for_each_point(verb, [&](Point& p) { p = apply(t, p); });
  return with_bounds(std::move(verbs));
}

std::optional<DrawablePath> rect_path(float w, float h) {
  const PathVerb verbs[] = {path_utils::MoveVerb{{0, 0}}, path_utils::LineVerb{{w, 0}},
                            path_utils::LineVerb{{w, h}}, path_utils::LineVerb{{0, h}},
                            path_utils::CloseVerb{}};
  return build_path(verbs);
}

std::optional<DrawablePath> ellipse_path(float w, float h) {
  constexpr float k = 0.5522848f;  // 4(√2 − 1)/3
  const float rx = w * 0.5f;
  const float ry = h * 0.5f;
  // Four arcs run from the right edge through top, left and bottom. For 100 by 50 they start at
  // (100,25) and next reach (50,0). The control points stay within the w by h box, so the bounds
  // fit the ellipse exactly.
  const PathVerb verbs[] = {path_utils::MoveVerb{{2 * rx, ry}},
                            path_utils::CubicVerb{{2 * rx, ry - k * ry}, {rx + k * rx, 0}, {rx, 0}},
                            path_utils::CubicVerb{{rx - k * rx, 0}, {0, ry - k * ry}, {0, ry}},
                            path_utils::CubicVerb{{0, ry + k * ry}, {rx - k * rx, 2 * ry}, {rx, 2 * ry}},
                            path_utils::CubicVerb{{rx + k * rx, 2 * ry}, {2 * rx, ry + k * ry}, {2 * rx, ry}},
                            path_utils::CloseVerb{}};
  return build_path(verbs);
}

}  // namespace renderer_core::render_rules
