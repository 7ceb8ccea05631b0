#pragma once

// Path geometry for the "path_length", "path_x" and "path_y" calls: a path node's command children become
// absolute segments, measured by arc length. Double precision throughout; the renderers build their own
// drawing verbs from the evaluated scene.

#include "engine/basictypes.hpp"

#include "base/result.hpp"

#include <variant>
#include <vector>

namespace engine::eval {
class EvalCtx;
}

namespace engine::paths {

struct Point {
  double x = 0.0;
  double y = 0.0;
  friend bool operator==(const Point&, const Point&) = default;
};

/// One segment in absolute coordinates.
struct Seg {
  struct Line {
    Point start;
    Point end;
  };
  struct Cubic {
    Point p0;
    Point c1;
    Point c2;
    Point p3;
  };
  std::variant<Line, Cubic> shape;

  /// A line's length; a cubic's as the polyline through 64 evenly spaced parameter values.
  [[nodiscard]] double arc_length() const;
};

/// The segments of a path in command order, its start point (the first move, or (0, 0)) and its end point
/// (the current point after the last command).
struct Segments {
  std::vector<Seg> segments;
  Point start;
  Point end;
};

/// Builds the segments of the path node `path` at the context's frame. Every command child counts,
/// visible or not. Fails with "node {} not found", "expected path node, got {}" (the node's whole
/// definition) and "unexpected node kind in path children: {}".
[[nodiscard]] base::Result<Segments> build_segments(eval::EvalCtx& ctx, basictypes::NodeId path);

/// The sum of the arc lengths of the path's segments, in segment order from -0.0 (a path without segments
/// has length -0.0). The path's geometry is built once per context and shared by every later query.
[[nodiscard]] base::Result<double> path_length(eval::EvalCtx& ctx, basictypes::NodeId path);

/// The point at fraction t of the path's arc length: the start point for t <= 0 and the end point for
/// t >= 1; a path without segments or of length 0 gives its start point. Shares the path's geometry like
/// `path_length`.
[[nodiscard]] base::Result<Point> point_in_path(eval::EvalCtx& ctx, basictypes::NodeId path, double t);

/// The cubic Bézier curve from p0 through controls c1 and c2 to p3 at parameter t.
[[nodiscard]] Point cubic_bezier_point(Point p0, Point c1, Point c2, Point p3, double t);

}  // namespace engine::paths
