#pragma once

// The quarter-pixel grid that cached pictures (glyph masks, SVG rasters) are placed on.

#include <cmath>

namespace renderer_skia {

/// Places per pixel, each way.
inline constexpr int kQuarterPhases = 4;

/// A position snapped to the nearest quarter of a pixel: the pixel it falls in and the quarter within it.
struct QuarterSnap {
  double pixel = 0;  // a whole number
  int phase = 0;     // 0 to kQuarterPhases - 1
};

/// Halves go up, the same way on both sides of zero, so moving a position by whole pixels never changes
/// its phase. `position` must be finite and well inside the range where doubles hold quarters exactly.
[[nodiscard]] inline QuarterSnap snap_to_quarter(double position) {
  const double quarters = std::floor(position * kQuarterPhases + 0.5);
  const double pixel = std::floor(quarters / kQuarterPhases);
  return {pixel, static_cast<int>(quarters - pixel * kQuarterPhases)};
}

}  // namespace renderer_skia
