#pragma once

// Absolute drawing verbs, the one outline vocabulary of the renderers (path nodes and glyph outlines),
// and the builders that turn a path node's relative commands into verbs.

#include "renderer_core/scene.hpp"

#include <span>
#include <variant>
#include <vector>

namespace renderer_core::path_utils {

/// A point in single precision, in the frame of the commands it came from.
struct Point {
  float x = 0.0f;
  float y = 0.0f;
  friend constexpr bool operator==(const Point&, const Point&) = default;
};

struct MoveVerb {
  Point to;
  friend constexpr bool operator==(const MoveVerb&, const MoveVerb&) = default;
};
struct LineVerb {
  Point to;
  friend constexpr bool operator==(const LineVerb&, const LineVerb&) = default;
};
/// Quadratic Bézier; produced only by glyph outlines, never by the path builders.
struct QuadVerb {
  Point control;
  Point to;
  friend constexpr bool operator==(const QuadVerb&, const QuadVerb&) = default;
};
struct CubicVerb {
  Point control1;
  Point control2;
  Point to;
  friend constexpr bool operator==(const CubicVerb&, const CubicVerb&) = default;
};
struct CloseVerb {
  friend constexpr bool operator==(const CloseVerb&, const CloseVerb&) = default;
};

/// move, line, quad, cubic or close, with absolute points.
using PathVerb = std::variant<MoveVerb, LineVerb, QuadVerb, CubicVerb, CloseVerb>;

/// One verb per command, in order, with the relative cubic controls made absolute. A close returns the
/// current point to the start of its subpath ((0, 0) before any move).
[[nodiscard]] std::vector<PathVerb> build_path_verbs(std::span<const scene::PathCommand> commands);

/// The part of the path between the fractions `crop_start` and `crop_end` of its length. A window that
/// covers the whole path gives exactly `build_path_verbs`; any other gives an open outline (no close).
/// Arithmetic is in double precision; points become single precision only as verbs are written.
[[nodiscard]] std::vector<PathVerb> build_cropped_path_verbs(std::span<const scene::PathCommand> commands,
                                                             double crop_start, double crop_end);

/// `verbs` moved by `by`: each point becomes (by.x + x, by.y + y), as a glyph is placed on its line.
[[nodiscard]] std::vector<PathVerb> translated(std::vector<PathVerb> verbs, Point by);

}  // namespace renderer_core::path_utils
