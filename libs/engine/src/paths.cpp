/*
 * Turns the commands of a path node into line and cubic segments and answers questions about their
 * length. `build_segments` walks the commands with a current point, `geometry` adds the segment
 * lengths and keeps the result for the context, and both `path_length` and `point_in_path` read
 * from that shared result. Everything is in the path's own coordinates at the context's frame;
 * transforms of enclosing groups play no part.
 */
#include "engine/paths.hpp"

#include "engine/diagnostic.hpp"
#include "engine/eval.hpp"
#include "engine/node_defs.hpp"
#include "frame_memo.hpp"

#include "base/overloaded.hpp"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace engine::paths {
namespace {

double distance(Point a, Point b) {
  const double dx = b.x - a.x;
  const double dy = b.y - a.y;
  return std::sqrt(dx * dx + dy * dy);
}

// A command's point: x, then y.
base::Result<Point> eval_point(const nodes::Position& position, eval::EvalCtx& ctx) {
  return position.eval(ctx).transform([](std::pair<double, double> p) { return Point{p.first, p.second}; });
}

}  // namespace

// A line is measured directly, a cubic as the sum of 64 straight chords. That approximates the
// curve from below, since a chord is never longer than the arc it spans.
double Seg::arc_length() const {
  return std::visit(base::Overloaded{
                        [](const Line& line) { return distance(line.start, line.end); },
                        [](const Cubic& c) {
                          double sum = 0.0;
                          Point previous = c.p0;
                          for (int i = 1; i <= 64; ++i) {
                            // The step is 1/64, a power of two, so every t is exact in binary: i =
                            // 32 gives 0.5.
                            const double t = i * 0.015625;  // exactly 1 at the last chord
                            const Point q = cubic_bezier_point(c.p0, c.c1, c.c2, c.p3, t);
                            sum += distance(previous, q);
                            previous = q;
                          }
                          return sum;
                        },
                    },
                    shape);
}

// The four weights add up to 1; at t = 0.5 they are 0.125, 0.375, 0.375 and 0.125. At t = 0 only
// `p0` counts and at t = 1 only `p3`, so neighbouring segments meet without a gap.
Point cubic_bezier_point(Point p0, Point c1, Point c2, Point p3, double t) {
  const double u = 1.0 - t;
  const double b0 = (u * u) * u;
  const double b1 = ((u * u) * 3.0) * t;
  const double b2 = (u * 3.0) * (t * t);
  const double b3 = t * (t * t);
  return Point{((b0 * p0.x + b1 * c1.x) + b2 * c2.x) + b3 * p3.x,
               ((b0 * p0.y + b1 * c1.y) + b2 * c2.y) + b3 * p3.y};
}

// Looks at every command whatever its visibility, as the scene tree does for a path's outline.
base::Result<Segments> build_segments(eval::EvalCtx& ctx, basictypes::NodeId path) {
  auto node = ctx.node(path);
  if (!node) return base::fail(std::move(node).error());
  const auto* path_kind = std::get_if<nodes::Path>(&(*node)->kind);
  if (!path_kind) return base::fail("expected path node, got " + diagnostic_text((*node)->kind));

  Segments out;
  out.segments.reserve(path_kind->children.size());
  Point current;
  Point subpath_start;  // (0, 0) until the first move
  bool start_recorded = false;
  // Only the first call has an effect, so `out.start` stays at the first drawn or moved-to point
  // through later subpaths.
  auto record_start = [&](Point p) {
    if (!start_recorded) out.start = p;
    start_recorded = true;
  };

  for (const basictypes::NodeId child_id : path_kind->children) {
    auto child = ctx.node(child_id);
    if (!child) return base::fail(std::move(child).error());
    const nodes::NodeKind& kind = (*child)->kind;
    if (const auto* move = std::get_if<nodes::Move>(&kind)) {
      auto p = eval_point(move->position, ctx);
      if (!p) return base::fail(std::move(p).error());
      // A move adds no segment: the jump has no length, and a point travelling along the path
      // skips it.
      subpath_start = *p;
      record_start(*p);
      current = *p;
    } else if (const auto* line = std::get_if<nodes::Line>(&kind)) {
      auto p = eval_point(line->position, ctx);
      if (!p) return base::fail(std::move(p).error());
      // Has to run before `current` is overwritten: a path that opens with a line starts where the
      // pen was, not at the line's end.
      record_start(current);
      out.segments.push_back(Seg{Seg::Line{current, *p}});
      current = *p;
    } else if (const auto* cubic = std::get_if<nodes::Cubic>(&kind)) {
      auto p = eval_point(cubic->position, ctx);
      if (!p) return base::fail(std::move(p).error());
      double c[4];
      const nodes::NumberAttr* controls[4] = {&cubic->c1_x, &cubic->c1_y, &cubic->c2_x, &cubic->c2_y};
      for (int i = 0; i < 4; ++i) {
        auto v = controls[i]->eval(ctx);
        if (!v) return base::fail(std::move(v).error());
        c[i] = *v;
      }
      // The first control is relative to the segment's start, the second to its end.
      const Point c1{c[0] + current.x, c[1] + current.y};
      // From (100, 0) to (200, 0) with offsets (20, 30) and (-20, 30), the controls become (120,
      // 30) and (180, 30).
      const Point c2{c[2] + p->x, c[3] + p->y};
      record_start(current);
      out.segments.push_back(Seg{Seg::Cubic{current, c1, c2, *p}});
      current = *p;
    } else if (std::holds_alternative<nodes::Close>(kind)) {
      // `!=` is also true when either side is NaN, which the closing line must not skip.
      if (current.x != subpath_start.x || current.y != subpath_start.y) {
        out.segments.push_back(Seg{Seg::Line{current, subpath_start}});
      }
      // Commands after a close go on from the subpath's start, even when no closing line was
      // needed.
      current = subpath_start;
    } else {
      return base::fail("unexpected node kind in path children: " + diagnostic_text(child_id));
    }
  }
  // The end is the last pen position, so a trailing move sets it without adding a segment.
  out.end = current;
  return out;
}

namespace {

// The path's segments and their lengths, built once per context: chains of paths that start where others
// end ask for the same path again and again.
base::Result<memo::SharedPath> geometry(eval::EvalCtx& ctx, basictypes::NodeId path) {
  const auto build = [&]() -> base::Result<memo::SharedPath> {
    TV_TRY_ASSIGN(built, build_segments(ctx, path));
    auto out = std::make_shared<memo::PathGeometry>();
    // `lengths` runs parallel to the segments, index for index; `point_in_path` depends on that.
    // `built` may be moved away only after the loop that reads it.
    out->lengths.reserve(built.segments.size());
    for (const Seg& seg : built.segments) {
      out->lengths.push_back(seg.arc_length());
      out->total += out->lengths.back();
    }
    out->built = std::move(built);
    return out;
  };
  // An id that names no path fails in `build_segments`, which is never kept.
  const auto found = ctx.nodes().find(path);
  if (found == ctx.nodes().end()) return build();
  return memo::memoised(
      ctx, [&](memo::FrameMemo & m) -> auto& { return m.path(found->second); }, build);
}

}  // namespace

base::Result<double> path_length(eval::EvalCtx& ctx, basictypes::NodeId path) {
  TV_TRY_ASSIGN(shape, geometry(ctx, path));
  return shape->total;
}

base::Result<Point> point_in_path(eval::EvalCtx& ctx, basictypes::NodeId path, double t) {
  TV_TRY_ASSIGN(shape, geometry(ctx, path));
  const Segments& s = shape->built;
  // A NaN t fails both comparisons and goes on to the search below. The ends are returned as
  // stored, free of rounding.
  if (s.segments.empty() || t <= 0.0) return s.start;
  if (t >= 1.0) return s.end;

  const std::vector<double>& lengths = shape->lengths;
  const double total = shape->total;
  if (total == 0.0) return s.start;

  // The first segment whose end reaches the target; a NaN t or total falls through to the last.
  const double target = t * total;
  double walked = 0.0;
  std::size_t j = 0;
  // With lengths 30 and 70 and t = 0.5 the target is 50: the first segment ends at 30, so the walk
  // stops at the second, with 20 of its 70 still to go. The loop bound keeps j on a valid segment
  // even if rounding leaves the target beyond the sum.
  for (; j + 1 < s.segments.size(); ++j) {
    if (walked + lengths[j] >= target) break;
    walked += lengths[j];
  }
  const double l = lengths[j];
  double local = 0.0;
  // A segment without length keeps `local` at 0, which avoids the division and gives its start.
  if (l > 0.0) {
    local = (target - walked) / l;
    if (local < 0.0) local = 0.0;  // a NaN quotient stays NaN
    if (local > 1.0) local = 1.0;
  }
  // On a line `local` is a true share of the length. On a cubic it serves as the curve parameter,
  // so equal steps of it need not cover equal distances.
  return std::visit(
      base::Overloaded{
          [&](const Seg::Line& line) {
            return Point{line.start.x + local * (line.end.x - line.start.x),
                         line.start.y + local * (line.end.y - line.start.y)};
          },
          [&](const Seg::Cubic& c) { return cubic_bezier_point(c.p0, c.c1, c.c2, c.p3, local); },
      },
      s.segments[j].shape);
}

}  // namespace engine::paths
