/*
 * Turns scene path commands into drawing verbs, either whole or cropped to a stretch of the path's
 * length. build_path_verbs translates command by command; build_cropped_path_verbs first has
 * build_segments lay the path out as measured lines and cubics, then walks them with a running
 * length and keeps what lies between the two crop points. Both read a cubic's first control point
 * as an offset from the current point and its second as an offset from the end point, and emit
 * absolute ones. A path that is really cut has no close verb, since its closing edges have become
 * plain lines.
 */
#include "renderer_core/path.hpp"

#include "base/overloaded.hpp"

#include <algorithm>
#include <cmath>

namespace renderer_core::path_utils {
namespace {

using scene::CloseCommand;
using scene::CubicCommand;
using scene::LineCommand;
using scene::MoveCommand;
using scene::PathCommand;

// Cropping works in double, so that summed lengths and split points lose little, and rounds to
// float when a verb is emitted.
struct DPoint {
  double x = 0.0;
  double y = 0.0;
};

DPoint operator+(DPoint p, DPoint q) {
  return {p.x + q.x, p.y + q.y};
}
DPoint lerp(DPoint p, DPoint q, double t) {
  return {p.x + (q.x - p.x) * t, p.y + (q.y - p.y) * t};
}
// Exact comparison on purpose: a NaN coordinate counts as different.
bool same_point(DPoint p, DPoint q) {
  return p.x == q.x && p.y == q.y;
}
Point to_float(DPoint p) {
  return {static_cast<float>(p.x), static_cast<float>(p.y)};
}

// A line or cubic in absolute coordinates. Moves make no segment: a gap shows as a start that
// differs from the previous segment's end.
struct Segment {
  bool cubic = false;
  DPoint start;
  DPoint c1;  // cubic only
  DPoint c2;  // cubic only
  DPoint end;
  double length = 0.0;
};

// The four weights add up to 1; at t = 0.5 they are 1/8, 3/8, 3/8 and 1/8.
DPoint cubic_at(const Segment& s, double t) {
  const double u = 1.0 - t;
  const double w0 = u * u * u;
  const double w1 = 3.0 * u * u * t;
  const double w2 = 3.0 * u * t * t;
  const double w3 = t * t * t;
  return {w0 * s.start.x + w1 * s.c1.x + w2 * s.c2.x + w3 * s.end.x,
          w0 * s.start.y + w1 * s.c1.y + w2 * s.c2.y + w3 * s.end.y};
}

// A chord approximation is enough here: the crop maps onto the curve parameter linearly anyway.
double cubic_length(const Segment& s) {
  double length = 0.0;
  DPoint previous = s.start;
  // Sixteen steps of 1/16, which binary floating point holds exactly, so the last chord ends at t
  // = 1.
  for (int j = 1; j <= 16; ++j) {
    const DPoint point = cubic_at(s, j * 0.0625);
    length += std::hypot(point.x - previous.x, point.y - previous.y);
    previous = point;
  }
  return length;
}

Segment line_segment(DPoint from, DPoint to) {
  return {false, from, {}, {}, to, std::hypot(to.x - from.x, to.y - from.y)};
}

// Commands that do not begin with a move start from (0, 0), the default of both points.
std::vector<Segment> build_segments(std::span<const PathCommand> commands) {
  std::vector<Segment> segments;
  DPoint current;
  DPoint subpath_start;
  for (const PathCommand& command : commands) {
    std::visit(
        base::Overloaded{
            [&](const MoveCommand& m) {
              current = subpath_start = {m.x, m.y};
            },
            [&](const LineCommand& l) {
              segments.push_back(line_segment(current, {l.x, l.y}));
              current = {l.x, l.y};
            },
            [&](const CubicCommand& c) {
              // From (10, 0) to (30, 0) with offsets (5, 0) and (-5, 0), the control points become
              // (15, 0) and (25, 0).
              Segment s{
                  true,       current, current + DPoint{c.c1_x, c.c1_y}, DPoint{c.x + c.c2_x, c.y + c.c2_y},
                  {c.x, c.y}, 0.0};
              s.length = cubic_length(s);
              segments.push_back(s);
              current = s.end;
            },
            [&](const CloseCommand&) {
              // A subpath already back at its start gets no closing line, which would have no
              // length.
              if (!same_point(current, subpath_start))
                segments.push_back(line_segment(current, subpath_start));
              current = subpath_start;
            },
        },
        command);
  }
  return segments;
}

}  // namespace

// Emits one verb per command, so the result has the length of the input.
std::vector<PathVerb> build_path_verbs(std::span<const PathCommand> commands) {
  std::vector<PathVerb> verbs;
  verbs.reserve(commands.size());
  Point current;
  Point subpath_start;
  for (const PathCommand& command : commands) {
    std::visit(
        base::Overloaded{
            [&](const MoveCommand& m) {
              current = subpath_start = {static_cast<float>(m.x), static_cast<float>(m.y)};
              verbs.emplace_back(MoveVerb{current});
            },
            [&](const LineCommand& l) {
              current = {static_cast<float>(l.x), static_cast<float>(l.y)};
              verbs.emplace_back(LineVerb{current});
            },
            [&](const CubicCommand& c) {
              const Point end{static_cast<float>(c.x), static_cast<float>(c.y)};
              const Point c1{current.x + static_cast<float>(c.c1_x), current.y + static_cast<float>(c.c1_y)};
              const Point c2{end.x + static_cast<float>(c.c2_x), end.y + static_cast<float>(c.c2_y)};
              verbs.emplace_back(CubicVerb{c1, c2, end});
              current = end;
            },
            // Drawing resumes at the subpath start, so a following cubic is relative to it.
            [&](const CloseCommand&) {
              verbs.emplace_back(CloseVerb{});
              current = subpath_start;
            },
        },
        command);
  }
  return verbs;
}

// The crop bounds are fractions of the total length over all subpaths, not of each one.
std::vector<PathVerb> build_cropped_path_verbs(std::span<const PathCommand> commands, double crop_start,
                                               double crop_end) {
  // An uncropped path takes the direct route, which keeps its close verbs.
  if (crop_start <= 0.0 && crop_end >= 1.0) return build_path_verbs(commands);

  const std::vector<Segment> segments = build_segments(commands);
  if (segments.empty()) return build_path_verbs(commands);
  double total = 0.0;
  for (const Segment& s : segments) total += s.length;
  // When all segments have no length, both crop points would fall on 0 and the path would vanish,
  // so it is built whole instead.
  if (total == 0.0) return build_path_verbs(commands);

  // A NaN bound counts as no crop on its side. The end is tested before std::min, which would hand
  // a NaN in its first argument on.
  double a = crop_start * total;
  if (std::isnan(a) || a < 0.0) a = 0.0;
  double b = crop_end * total;
  b = std::isnan(b) ? total : std::min(b, total);
  // An empty or reversed range draws nothing; it does not wrap round the path.
  if (a >= b) return {};

  std::vector<PathVerb> verbs;
  double acc = 0.0;
  bool drawn = false;
  DPoint last_end;
  // Starts a new subpath for the first piece and after a gap. Pieces that meet exactly continue
  // the same subpath, so the stroke is joined there and not capped.
  auto move_unless_joined = [&](DPoint start) {
    if (!(drawn && same_point(start, last_end))) verbs.emplace_back(MoveVerb{to_float(start)});
  };
  for (const Segment& s : segments) {
    const double len = s.length;
    const double end = acc + len;
    // A segment that ends exactly at the crop start is skipped as well, so it leaves no piece of
    // zero length.
    if (a >= end) {
      acc += len;
      continue;
    }
    if (acc >= b) break;
    // Two segments of length 80 cropped from 0.25 to 0.625 give a = 40 and b = 100: the first
    // keeps 0.5 to 1, the second 0 to 0.25. A segment without length that lies inside the range
    // keeps 0 to 1, as the tests on `len` avoid dividing by zero.
    const double t0 = (a > acc && len > 0.0) ? std::clamp((a - acc) / len, 0.0, 1.0) : 0.0;
    const double t1 = (len > 0.0 && end > b) ? std::clamp((b - acc) / len, 0.0, 1.0) : 1.0;
    if (!s.cubic) {
      const DPoint from = lerp(s.start, s.end, t0);
      const DPoint to = lerp(s.start, s.end, t1);
      move_unless_joined(from);
      verbs.emplace_back(LineVerb{to_float(to)});
      last_end = to;
    } else {
      // de Casteljau at t0, keeping the tail (start, r1, q2, end)...
      const DPoint q0 = lerp(s.start, s.c1, t0);
      const DPoint q1 = lerp(s.c1, s.c2, t0);
      const DPoint q2 = lerp(s.c2, s.end, t0);
      const DPoint r0 = lerp(q0, q1, t0);
      const DPoint r1 = lerp(q1, q2, t0);
      const DPoint from = lerp(r0, r1, t0);
      move_unless_joined(from);
      // ...then at the remaining fraction of that tail, keeping the head.
      const double u = std::clamp(t0 < 1.0 ? (t1 - t0) / (1.0 - t0) : 1.0, 0.0, 1.0);
      // The split has to use u because the tail has its own parameter from 0 to 1: with t0 = 0.25
      // and t1 = 0.75, u is 0.5 / 0.75, two thirds of the tail.
      const DPoint a0 = lerp(from, r1, u);
      const DPoint a1 = lerp(r1, q2, u);
      const DPoint a2 = lerp(q2, s.end, u);
      const DPoint b0 = lerp(a0, a1, u);
      const DPoint b1 = lerp(a1, a2, u);
      const DPoint to = lerp(b0, b1, u);
      // The head of the second split has `from`, a0, b0 and `to` as its points; `from` is already
      // the current point.
      verbs.emplace_back(CubicVerb{to_float(a0), to_float(b0), to_float(to)});
      last_end = to;
    }
    drawn = true;
    acc += len;
  }
  return verbs;
}

// Control points in verbs are absolute, so they shift along with the end points. The vector is
// taken by value and changed in place, so a caller that moves it in saves a copy.
std::vector<PathVerb> translated(std::vector<PathVerb> verbs, Point by) {
  const auto move = [by](Point& p) { p = {by.x + p.x, by.y + p.y}; };
  for (auto& verb : verbs) {
    std::visit(base::Overloaded{[&](MoveVerb& v) { move(v.to); }, [&](LineVerb& v) { move(v.to); },
                                [&](QuadVerb& v) {
                                  move(v.control);
                                  move(v.to);
                                },
                                [&](CubicVerb& v) {
                                  move(v.control1);
                                  move(v.control2);
                                  move(v.to);
                                },
                                [](CloseVerb&) {}},
               verb);
  }
  return verbs;
}

}  // namespace renderer_core::path_utils
