#include "renderer_core/render_bounds.hpp"

#include "base/overloaded.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

namespace renderer_core::render_rules {

namespace {

namespace pu = path_utils;

// Device coordinates the back end takes without trouble, well inside its fixed-point range (±2^23), with
// room for its pens: a stroke of this half-width still becomes a pen of a few thousand vertices.
constexpr double kReach = 2097152.0;  // 2^21
// How far beyond the area a cut is made: nothing there shows, anti-aliasing included.
constexpr double kMargin = 16.0;
// Flattening tolerance in device units, and the most segments one curve becomes.
constexpr double kTolerance = 0.1;
constexpr int kMaxCurveSegments = 1024;
// The most chords one round join becomes, and the smallest angle one chord spans.
constexpr int kMaxJoinPieces = 256;
constexpr double kPi = 3.14159265358979323846;
constexpr double kMinJoinStep = kPi / 128;
// Below this device half-width a stroke's own shape is a matter of anti-aliasing only.
constexpr double kWideFrom = 1.0;

struct DPoint {
  double x = 0, y = 0;
};
DPoint operator+(DPoint a, DPoint b) {
  return {a.x + b.x, a.y + b.y};
}
DPoint operator-(DPoint a, DPoint b) {
  return {a.x - b.x, a.y - b.y};
}
DPoint operator*(double k, DPoint a) {
  return {k * a.x, k * a.y};
}
double cross(DPoint a, DPoint b) {
  return a.x * b.y - a.y * b.x;
}
double dot(DPoint a, DPoint b) {
  return a.x * b.x + a.y * b.y;
}
DPoint lerp(DPoint a, DPoint b, double t) {
  return a + t * (b - a);
}

DPoint to_d(Point p) {
  return {p.x, p.y};
}

DPoint map(const AffineTransform& t, DPoint p) {
  return {double{t.a} * p.x + double{t.c} * p.y + t.e, double{t.b} * p.x + double{t.d} * p.y + t.f};
}

// One piece of a contour, ending at `to`; a cubic also has its controls.
struct Edge {
  bool cubic = false;
  DPoint c1, c2, to;
};

struct Contour {
  DPoint start;
  std::vector<Edge> edges;
  bool closed = false;
};

// The path's subpaths with every point mapped by `t` (quadratics raised to cubics).
std::vector<Contour> contours_of(const DrawablePath& path, const AffineTransform& t) {
  std::vector<Contour> out;
  DPoint current;  // in the path's own units
  for (const PathVerb& verb : path.verbs) {
    std::visit(base::Overloaded{[&](const pu::MoveVerb& v) {
                                  current = to_d(v.to);
                                  out.push_back(Contour{map(t, current), {}, false});
                                },
                                [&](const pu::LineVerb& v) {
                                  current = to_d(v.to);
                                  out.back().edges.push_back(Edge{false, {}, {}, map(t, current)});
                                },
                                [&](const pu::QuadVerb& v) {
                                  const DPoint q = to_d(v.control);
                                  const DPoint to = to_d(v.to);
                                  const DPoint c1 = current + (2.0 / 3.0) * (q - current);
                                  const DPoint c2 = to + (2.0 / 3.0) * (q - to);
                                  current = to;
                                  out.back().edges.push_back(Edge{true, map(t, c1), map(t, c2), map(t, to)});
                                },
                                [&](const pu::CubicVerb& v) {
                                  current = to_d(v.to);
                                  out.back().edges.push_back(Edge{true, map(t, to_d(v.control1)),
                                                                  map(t, to_d(v.control2)), map(t, current)});
                                },
                                [&](const pu::CloseVerb&) {
                                  out.back().closed = true;
                                  current = {};  // a segment after a close opens with a move of its own
                                }},
               verb);
  }
  return out;
}

struct Box {
  double left, top, right, bottom;
  [[nodiscard]] bool contains(DPoint p) const {
    return p.x >= left && p.x <= right && p.y >= top && p.y <= bottom;
  }
};

Box cut_box(DeviceArea area) {
  return {double{area.left} - kMargin, double{area.top} - kMargin, double{area.right} + kMargin,
          double{area.bottom} + kMargin};
}

// The bounds of the rectangle (left, top)–(right, bottom) under `t`.
Box mapped_box(double left, double top, double right, double bottom, const AffineTransform& t) {
  const std::array<DPoint, 4> corners = {map(t, {left, top}), map(t, {right, top}), map(t, {right, bottom}),
                                         map(t, {left, bottom})};
  Box box{corners[0].x, corners[0].y, corners[0].x, corners[0].y};
  for (const DPoint& p : corners) {
    box.left = std::min(box.left, p.x);
    box.top = std::min(box.top, p.y);
    box.right = std::max(box.right, p.x);
    box.bottom = std::max(box.bottom, p.y);
  }
  return box;
}

// The bounds of the path's points under `t`, grown by `reach` every way.
Box device_bounds(const DrawablePath& path, const AffineTransform& t, double reach) {
  const Bounds& b = path.bounds;
  const Box box = mapped_box(b.left, b.top, b.right, b.bottom, t);
  return {box.left - reach, box.top - reach, box.right + reach, box.bottom + reach};
}

bool within_reach(const Box& box) {
  // Written so that NaN fails.
  return box.left >= -kReach && box.top >= -kReach && box.right <= kReach && box.bottom <= kReach;
}

// The largest and smallest factor by which the linear part of `t` stretches a length.
std::pair<double, double> stretch_range(const AffineTransform& t) {
  const double sum = double{t.a} * t.a + double{t.b} * t.b + double{t.c} * t.c + double{t.d} * t.d;
  const double det = double{t.a} * t.d - double{t.b} * t.c;
  const double root = std::sqrt(std::max(sum * sum - 4 * det * det, 0.0));
  return {std::sqrt((sum + root) / 2), std::sqrt(std::max((sum - root) / 2, 0.0))};
}

// A cubic from `from` split until each piece lies inside `box` (kept as a cubic), or wholly beyond one of
// its sides, or is too small to matter (both become lines: a line beyond a side of the box winds around
// no point inside it differently from the curve, since both stay in the curve's hull).
void cut_cubic(DPoint from, const Edge& e, const Box& box, std::vector<Edge>& out, int depth = 0) {
  const std::array<DPoint, 4> p = {from, e.c1, e.c2, e.to};
  bool inside = true;
  bool left = true, right = true, above = true, below = true;
  double min_x = p[0].x, max_x = p[0].x, min_y = p[0].y, max_y = p[0].y;
  for (const DPoint& q : p) {
    inside = inside && box.contains(q);
    left = left && q.x < box.left;
    right = right && q.x > box.right;
    above = above && q.y < box.top;
    below = below && q.y > box.bottom;
    min_x = std::min(min_x, q.x);
    max_x = std::max(max_x, q.x);
    min_y = std::min(min_y, q.y);
    max_y = std::max(max_y, q.y);
  }
  if (inside) return out.push_back(e);
  if (left || right || above || below || depth >= 48 || std::max(max_x - min_x, max_y - min_y) <= kTolerance)
    return out.push_back(Edge{false, {}, {}, e.to});
  // de Casteljau at one half
  const DPoint ab = lerp(p[0], p[1], 0.5), bc = lerp(p[1], p[2], 0.5), cd = lerp(p[2], p[3], 0.5);
  const DPoint abc = lerp(ab, bc, 0.5), bcd = lerp(bc, cd, 0.5), mid = lerp(abc, bcd, 0.5);
  cut_cubic(from, Edge{true, ab, abc, mid}, box, out, depth + 1);
  cut_cubic(mid, Edge{true, bcd, cd, e.to}, box, out, depth + 1);
}

// A vertex of a polygon being cut, with the edge that arrives at it.
struct Vertex {
  DPoint p;
  bool cubic = false;
  DPoint c1, c2;
};
Vertex corner(DPoint p) {
  return Vertex{p, false, {}, {}};
}

// One pass of the polygon cut against the half-plane where `inside` holds; `cross_at` gives the point where
// a line from an inside to an outside point (or back) crosses its border. Cubic edges lie inside the box
// already.
template <class Inside, class Cross>
std::vector<Vertex> cut_by(const std::vector<Vertex>& poly, Inside inside, Cross cross_at) {
  std::vector<Vertex> out;
  if (poly.empty()) return out;
  const Vertex* prev = &poly.back();
  for (const Vertex& v : poly) {
    const bool in_v = inside(v.p);
    const bool in_prev = inside(prev->p);
    if (v.cubic) {
      out.push_back(v);
    } else if (in_v) {
      if (!in_prev) out.push_back(corner(cross_at(prev->p, v.p)));
      out.push_back(v);
    } else if (in_prev) {
      out.push_back(corner(cross_at(prev->p, v.p)));
    }
    prev = &v;
  }
  return out;
}

// The crossing of the line a–b with x = at (or y = at when `vertical` is false), from the end nearer to
// the border, so that a far end loses as little precision as it can.
DPoint cross_x(DPoint a, DPoint b, double at) {
  if (std::fabs(b.x - at) < std::fabs(a.x - at)) std::swap(a, b);
  const double t = (at - a.x) / (b.x - a.x);
  return {at, a.y + t * (b.y - a.y)};
}
DPoint cross_y(DPoint a, DPoint b, double at) {
  if (std::fabs(b.y - at) < std::fabs(a.y - at)) std::swap(a, b);
  const double t = (at - a.y) / (b.y - a.y);
  return {a.x + t * (b.x - a.x), at};
}

// A closed polygon cut to the box (the Sutherland–Hodgman cut, which keeps the winding of every point
// inside the box).
std::vector<Vertex> cut_polygon(std::vector<Vertex> poly, const Box& box) {
  poly = cut_by(
      poly, [&](DPoint p) { return p.x >= box.left; },
      [&](DPoint a, DPoint b) { return cross_x(a, b, box.left); });
  poly = cut_by(
      poly, [&](DPoint p) { return p.x <= box.right; },
      [&](DPoint a, DPoint b) { return cross_x(a, b, box.right); });
  poly = cut_by(
      poly, [&](DPoint p) { return p.y >= box.top; },
      [&](DPoint a, DPoint b) { return cross_y(a, b, box.top); });
  poly = cut_by(
      poly, [&](DPoint p) { return p.y <= box.bottom; },
      [&](DPoint a, DPoint b) { return cross_y(a, b, box.bottom); });
  return poly;
}

// The vertices of a closed contour, its curves split against the box first.
std::vector<Vertex> polygon_of(const Contour& c, const Box& box) {
  std::vector<Vertex> poly;
  poly.push_back(corner(c.start));
  DPoint from = c.start;
  std::vector<Edge> pieces;
  for (const Edge& e : c.edges) {
    pieces.clear();
    if (e.cubic)
      cut_cubic(from, e, box, pieces);
    else
      pieces.push_back(e);
    for (const Edge& piece : pieces) poly.push_back(Vertex{piece.to, piece.cubic, piece.c1, piece.c2});
    from = e.to;
  }
  return poly;
}

Point to_f(DPoint p) {
  return {static_cast<float>(p.x), static_cast<float>(p.y)};
}

// Appends a cut polygon as a closed subpath: a move to its last vertex, then every arriving edge.
void append_polygon(const std::vector<Vertex>& poly, PathBuilder& builder) {
  if (poly.size() < 2 || (poly.size() < 3 && !poly.front().cubic && !poly.back().cubic)) return;
  builder.push(pu::MoveVerb{to_f(poly.back().p)});
  for (const Vertex& v : poly) {
    if (v.cubic)
      builder.push(pu::CubicVerb{to_f(v.c1), to_f(v.c2), to_f(v.p)});
    else
      builder.push(pu::LineVerb{to_f(v.p)});
  }
  builder.push(pu::CloseVerb{});
}

DrawPlan device_plan(DrawPlan::Kind kind, PathBuilder& builder) {
  auto path = builder.finish();
  if (!path) return {};
  return DrawPlan{kind, std::move(*path)};
}

// The first and last direction of an edge from `from`, where a cubic's controls may coincide with its ends.
DPoint start_direction(DPoint from, const Edge& e) {
  if (!e.cubic) return e.to - from;
  for (const DPoint& p : {e.c1, e.c2, e.to}) {
    if (p.x != from.x || p.y != from.y) return p - from;
  }
  return {};
}
DPoint end_direction(DPoint from, const Edge& e) {
  if (!e.cubic) return e.to - from;
  for (const DPoint& p : {e.c2, e.c1, from}) {
    if (p.x != e.to.x || p.y != e.to.y) return e.to - p;
  }
  return {};
}

// True where a path running along `in` goes on along `out` without a corner.
bool smooth(DPoint in, DPoint out) {
  const double lengths = std::hypot(in.x, in.y) * std::hypot(out.x, out.y);
  return lengths > 0 && dot(in, out) > 0 && std::fabs(cross(in, out)) <= 1e-6 * lengths;
}

// The points a contour passes through, its curves flattened to within `tolerance` (in the contour's
// units), with repeated points left out; a closed contour does not repeat its start at the end. `round`
// marks the points where the path itself has no corner: inside a curve, or where edges meet smoothly.
struct Flattened {
  std::vector<DPoint> points;
  std::vector<char> round;
};
Flattened flattened(const Contour& c, double tolerance) {
  Flattened out{{c.start}, {0}};
  std::vector<DPoint>& points = out.points;
  const auto add = [&](DPoint p, bool round) {
    if (p.x != points.back().x || p.y != points.back().y) {
      points.push_back(p);
      out.round.push_back(round);
    }
  };
  DPoint from = c.start;
  std::optional<DPoint> arriving;  // the direction in which the last edge arrived at `from`
  for (const Edge& e : c.edges) {
    if (e.to.x == from.x && e.to.y == from.y && !e.cubic) continue;
    const DPoint leaving = start_direction(from, e);
    if (arriving) out.round.back() = out.round.back() || smooth(*arriving, leaving);
    if (e.cubic) {
      const DPoint d1 = from - 2.0 * e.c1 + e.c2;
      const DPoint d2 = e.c1 - 2.0 * e.c2 + e.to;
      const double dd = std::max(std::hypot(d1.x, d1.y), std::hypot(d2.x, d2.y));
      const double wanted = std::ceil(std::sqrt(0.75 * dd / tolerance));
      const int n = std::isfinite(wanted)
                        ? static_cast<int>(std::clamp(wanted, 1.0, double{kMaxCurveSegments}))
                        : kMaxCurveSegments;
      for (int i = 1; i <= n; ++i) {
        const double t = static_cast<double>(i) / n;
        const double u = 1 - t;
        add(u * u * u * from + 3 * u * u * t * e.c1 + 3 * u * t * t * e.c2 + t * t * t * e.to, i < n);
      }
    } else {
      add(e.to, false);
    }
    arriving = end_direction(from, e);
    from = e.to;
  }
  if (c.closed && points.size() > 1) {
    const bool back_at_start = points.back().x == points.front().x && points.back().y == points.front().y;
    if (back_at_start) {
      out.round.front() = out.round.front() || out.round.back();
      points.pop_back();
      out.round.pop_back();
    }
    // The first edge leaves the start in the direction the edges begin with.
    DPoint first_from = c.start;
    for (const Edge& e : c.edges) {
      const DPoint leaving = start_direction(first_from, e);
      if (leaving.x != 0 || leaving.y != 0) {
        if (back_at_start && arriving) out.round.front() = out.round.front() || smooth(*arriving, leaving);
        break;
      }
      first_from = e.to;
    }
  }
  return out;
}

// The fan from `v` over the arc of radius `radius` from v + o1 to v + o2 that passes on the side of
// `towards`, its chords within `tolerance` of the arc.
std::vector<DPoint> round_join(DPoint v, DPoint o1, DPoint o2, DPoint towards, double radius,
                               double tolerance) {
  const double angle = std::atan2(std::fabs(cross(o1, o2)), dot(o1, o2));
  const double sign = cross(o1, towards) >= 0 ? 1.0 : -1.0;
  // No finer than kMinJoinStep: the joins of a stroke far wider than the page stay few, and their chords
  // lie where the page rarely is.
  const double step =
      tolerance >= radius ? kPi : std::max(2 * std::acos(1 - tolerance / radius), kMinJoinStep);
  const double wanted = std::ceil(angle / step);
  const int pieces = !(wanted >= 1) ? 1 : wanted > kMaxJoinPieces ? kMaxJoinPieces : static_cast<int>(wanted);
  std::vector<DPoint> fan{v, v + o1};
  for (int k = 1; k < pieces; ++k) {
    const double a = sign * angle * k / pieces;
    const double cs = std::cos(a), sn = std::sin(a);
    fan.push_back(v + DPoint{cs * o1.x - sn * o1.y, sn * o1.x + cs * o1.y});
  }
  fan.push_back(v + o2);
  return fan;
}

// The area a stroke covers, as polygons of positive winding in device space: one per segment and one per
// join, each cut to the box.
DrawPlan stroke_as_fill(const DrawablePath& path, const AffineTransform& t, double half_width,
                        double miter_limit, const Box& box) {
  const double stretch = stretch_range(t).first;
  const double tolerance = kTolerance / stretch;
  PathBuilder builder;
  const auto add = [&](std::vector<DPoint> user) {
    std::vector<Vertex> poly;
    poly.reserve(user.size());
    for (const DPoint& p : user) poly.push_back(corner(map(t, p)));
    double area = 0;
    for (std::size_t i = 0; i < poly.size(); ++i) area += cross(poly[i].p, poly[(i + 1) % poly.size()].p);
    if (!(area != 0)) return;
    if (area < 0) std::reverse(poly.begin(), poly.end());
    append_polygon(cut_polygon(std::move(poly), box), builder);
  };
  const AffineTransform identity = AffineTransform::identity();
  for (const Contour& c : contours_of(path, identity)) {
    const Flattened flat = flattened(c, tolerance);
    const std::vector<DPoint>& points = flat.points;
    const std::size_t n = points.size();
    if (n < 2) continue;  // butt caps on a point show nothing
    const std::size_t segments = c.closed ? n : n - 1;
    const auto normal_of = [&](std::size_t i) {
      const DPoint d = points[(i + 1) % n] - points[i];
      const double len = std::hypot(d.x, d.y);
      return DPoint{-d.y / len * half_width, d.x / len * half_width};
    };
    for (std::size_t i = 0; i < segments; ++i) {
      // Two halves, each with an edge along the segment itself: the cut then meets every edge that
      // passes through the area from a point that lies near it, however far the stroke reaches.
      const DPoint a = points[i], b = points[(i + 1) % n], off = normal_of(i);
      add({a, b, b + off, a + off});
      add({a, a - off, b - off, b});
    }
    // Joins at the vertices between two segments.
    for (std::size_t i = c.closed ? 0 : 1; i < (c.closed ? n : n - 1); ++i) {
      const std::size_t in = (i + segments - 1) % segments;
      const DPoint v = points[i];
      const DPoint d_in = v - points[in], d_out = points[(i + 1) % n] - v;
      const double turn = cross(d_in, d_out);
      if (turn == 0 && dot(d_in, d_out) > 0) continue;  // straight on
      // The outer side is the one the path turns away from.
      const DPoint o1 = turn > 0 ? -1.0 * normal_of(in) : normal_of(in);
      const DPoint o2 = turn > 0 ? -1.0 * normal_of(i % segments) : normal_of(i % segments);
      const double cos_turn = dot(d_in, d_out) / (std::hypot(d_in.x, d_in.y) * std::hypot(d_out.x, d_out.y));
      if (flat.round[i]) {
        // Where the path has no corner of its own (a curve made into segments), a miter would reach far
        // beyond the stroke; the arc between the two segments' ends stays on it.
        add(round_join(v, o1, o2, turn == 0 ? d_in : o1 + o2, half_width, tolerance));
        continue;
      }
      // The back end's miter test: a miter while 1 / sin(θ / 2) stays within the limit.
      if (2 <= miter_limit * miter_limit * (1 + cos_turn)) {
        const DPoint sum = o1 + o2;
        const double k = (half_width * half_width) / dot(o1, sum);
        add({v, v + o1, v + k * sum, v + o2});
      } else {
        add({v, v + o1, v + o2});
      }
    }
  }
  return device_plan(DrawPlan::Kind::device_fill, builder);
}

bool single_segment(const DrawablePath& path) {
  return path.verbs.size() == 2 && std::holds_alternative<pu::LineVerb>(path.verbs[1]);
}

}  // namespace

DrawPlan plan_fill(const DrawablePath& path, const AffineTransform& t, DeviceArea area) {
  if (within_reach(device_bounds(path, t, 0))) return DrawPlan{DrawPlan::Kind::as_is, {}};
  const Box box = cut_box(area);
  PathBuilder builder;
  for (const Contour& c : contours_of(path, t)) append_polygon(cut_polygon(polygon_of(c, box), box), builder);
  return device_plan(DrawPlan::Kind::device_fill, builder);
}

DrawPlan plan_stroke(const DrawablePath& path, const AffineTransform& t, float width, float miter_limit,
                     DeviceArea area) {
  // A negative width draws nothing; one within reach is still handed over as it is (a writer keeps it).
  if (!(width > 0))
    return DrawPlan{within_reach(device_bounds(path, t, 0)) ? DrawPlan::Kind::as_is : DrawPlan::Kind::nothing,
                    {}};
  const double half_width = double{width} / 2;
  const double device_half = half_width * stretch_range(t).first;
  const double reach = device_half * std::max(double{miter_limit}, 1.0);
  // The back end's stroker leaves a hole where the inner edge of a stroke turns inside out, which it does
  // once the stroke is as wide as the shape is across.
  const bool wide = device_half > kWideFrom && !single_segment(path) &&
                    2 * half_width >= std::min(path.bounds.width(), path.bounds.height());
  if (!wide && within_reach(device_bounds(path, t, reach))) return DrawPlan{DrawPlan::Kind::as_is, {}};
  return stroke_as_fill(path, t, half_width, miter_limit, cut_box(area));
}

bool picture_in_reach(double width, double height, const AffineTransform& t, DeviceArea area) {
  const Box box = mapped_box(0, 0, width, height, t);
  const Box cut = cut_box(area);
  // Written so that NaN fails.
  return within_reach(box) && box.right >= cut.left && box.left <= cut.right && box.bottom >= cut.top &&
         box.top <= cut.bottom;
}

bool stroke_within_reach(const DrawablePath& path, const AffineTransform& t, float width, float miter_limit) {
  const double device_half = double{width} / 2 * stretch_range(t).first;
  return within_reach(device_bounds(path, t, device_half * std::max(double{miter_limit}, 1.0)));
}

DrawPlan plan_hairline(const DrawablePath& path, const AffineTransform& t, DeviceArea area) {
  if (within_reach(device_bounds(path, t, 0))) return DrawPlan{DrawPlan::Kind::as_is, {}};
  const Box box = cut_box(area);
  PathBuilder builder;
  for (const Contour& c : contours_of(path, t)) {
    if (c.closed) {
      // The cut adds edges along the border of the box, beyond what shows.
      append_polygon(cut_polygon(polygon_of(c, box), box), builder);
      continue;
    }
    // An open line is cut into the pieces that run inside the box.
    bool open = false;
    DPoint from = c.start;
    std::vector<Edge> pieces;
    for (const Edge& e : c.edges) {
      pieces.clear();
      if (e.cubic)
        cut_cubic(from, e, box, pieces);
      else
        pieces.push_back(e);
      for (const Edge& piece : pieces) {
        DPoint a = from, b = piece.to;
        from = piece.to;
        if (piece.cubic) {
          if (!open) builder.push(pu::MoveVerb{to_f(a)});
          builder.push(pu::CubicVerb{to_f(piece.c1), to_f(piece.c2), to_f(b)});
          open = true;
          continue;
        }
        // Liang–Barsky: the part of a–b inside the box.
        double t0 = 0, t1 = 1;
        const DPoint d = b - a;
        const auto clip = [&](double p, double q) {
          if (p == 0) return q >= 0;
          const double r = q / p;
          if (p < 0) {
            if (r > t1) return false;
            t0 = std::max(t0, r);
          } else {
            if (r < t0) return false;
            t1 = std::min(t1, r);
          }
          return true;
        };
        if (!(clip(-d.x, a.x - box.left) && clip(d.x, box.right - a.x) && clip(-d.y, a.y - box.top) &&
              clip(d.y, box.bottom - a.y))) {
          open = false;
          continue;
        }
        if (!open || t0 > 0) builder.push(pu::MoveVerb{to_f(a + t0 * d)});
        builder.push(pu::LineVerb{to_f(a + t1 * d)});
        open = t1 >= 1;
      }
    }
  }
  return device_plan(DrawPlan::Kind::device_line, builder);
}

}  // namespace renderer_core::render_rules
