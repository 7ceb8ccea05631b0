#pragma once

// The arithmetic of layout and world bounds on values already evaluated. The order of every operation is
// part of the result (the callers compare last digits), so each formula is written out as it must be
// computed; -ffp-contract=off (ISO mode) keeps the compiler from fusing them.

#include "engine/world_bounds.hpp"

#include "renderer_core/path.hpp"
#include "renderer_core/render_rules.hpp"
#include "renderer_core/transform.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace engine::layout::math {

using renderer_core::path_utils::Point;
using renderer_core::transform::AffineTransform;

/// pi / 180 in double precision: layout and node transforms.
inline constexpr double kDegToRad = 0.017453292519943295;
/// pi / 180 in single precision: world bounds.
inline constexpr float kDegToRadF = 0.017453292f;

/// The scale and rotation of a group, which are all that its outer size needs.
struct GroupFrame {
  double scale_x = 1.0;
  double scale_y = 1.0;
  double rotation = 0.0;  ///< degrees
};

/// The width the rotated and scaled box w x h takes in its parent's layout. The pivot does not enter it.
[[nodiscard]] inline double outer_width(const GroupFrame& g, double w, double h) {
  const double theta = g.rotation * kDegToRad;
  return (g.scale_x * std::abs(std::cos(theta))) * w + (g.scale_y * std::abs(std::sin(theta))) * h;
}

[[nodiscard]] inline double outer_height(const GroupFrame& g, double w, double h) {
  const double theta = g.rotation * kDegToRad;
  return (g.scale_x * std::abs(std::sin(theta))) * w + (g.scale_y * std::abs(std::cos(theta))) * h;
}

/// The minimum corner of the box [0, w] x [0, h] scaled and then rotated about the pivot (pivot_x x w,
/// pivot_y x h). A NaN coefficient takes the far corner, as a negative one does.
[[nodiscard]] inline std::pair<double, double> aabb_offset(const GroupFrame& g, double w, double h,
                                                           double pivot_x, double pivot_y) {
  const double theta = g.rotation * kDegToRad;
  const double cos_t = std::cos(theta);
  const double sin_t = std::sin(theta);
  const double px = pivot_x * w;
  const double py = pivot_y * h;
  auto u_term = [&](double k) { return (k < 0 || std::isnan(k)) ? (w - px) * k : px * (-k); };
  auto v_term = [&](double m) { return (m < 0 || std::isnan(m)) ? (h - py) * m : py * (-m); };
  const double x = v_term(-sin_t * g.scale_y) + (u_term(cos_t * g.scale_x) + px);
  const double y = v_term(cos_t * g.scale_y) + (u_term(sin_t * g.scale_x) + py);
  return {x, y};
}

/// The running maximum of a column or centre layout: NaN widths never win, so the start value 0 also
/// swallows negative ones.
[[nodiscard]] inline double max_extent(double current, double w) {
  return w > current ? w : current;
}

/// The length of n visible extents summing to `sum` with n - 1 gaps between them.
[[nodiscard]] inline double row_extent(double sum, std::uint32_t n, double gap) {
  return n == 0 ? 0.0 : sum + static_cast<double>(n - 1) * gap;
}

/// A group's box and transform attributes as evaluated, for world bounds.
struct GroupBox {
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
  double scale_x = 1.0;
  double scale_y = 1.0;
  double rotation = 0.0;  ///< degrees
  double pivot_x = 0.0;
  double pivot_y = 0.0;
};

/// L = T(x + Px, y + Py) · R(θ) · S(scale_x, scale_y) · T(−Px, −Py) in single precision, the pivot products
/// taken in double precision and then rounded.
[[nodiscard]] inline AffineTransform group_local_transform(const GroupBox& g) {
  const float px = static_cast<float>(g.pivot_x * g.width);
  const float py = static_cast<float>(g.pivot_y * g.height);
  const float theta = static_cast<float>(g.rotation) * kDegToRadF;
  const float cos_t = std::cos(theta);
  const float sin_t = std::sin(theta);
  const float sx = static_cast<float>(g.scale_x);
  const float sy = static_cast<float>(g.scale_y);
  const float x = static_cast<float>(g.x);
  const float y = static_cast<float>(g.y);
  AffineTransform l;
  l.a = cos_t * sx;
  l.b = sin_t * sx;
  l.c = -sin_t * sy;
  l.d = cos_t * sy;
  l.e = x + px - (l.a * px + l.c * py);
  l.f = y + py - (l.b * px + l.d * py);
  return l;
}

/// The axis-aligned box of four points; a NaN coordinate takes no part. An axis without a number starts
/// at +inf with extent -inf, which the JSON form writes as null.
[[nodiscard]] inline animdef::NodeBounds bounds_of(const std::array<Point, 4>& points) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  float min_x = kInf, min_y = kInf, max_x = -kInf, max_y = -kInf;
  for (const Point& p : points) {
    if (!std::isnan(p.x)) {
      min_x = std::min(min_x, p.x);
      max_x = std::max(max_x, p.x);
    }
    if (!std::isnan(p.y)) {
      min_y = std::min(min_y, p.y);
      max_y = std::max(max_y, p.y);
    }
  }
  return {min_x, min_y, max_x - min_x, max_y - min_y};
}

/// The bounds of the box (x, y, w, h) mapped through t, the sums formed in single precision.
[[nodiscard]] inline animdef::NodeBounds mapped_box(const AffineTransform& t, float x, float y, float w,
                                                    float h) {
  using renderer_core::render_rules::apply;
  return bounds_of({apply(t, {x, y}), apply(t, {x + w, y}), apply(t, {x, y + h}), apply(t, {x + w, y + h})});
}

}  // namespace engine::layout::math
