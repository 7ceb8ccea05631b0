#include "svg_raster_policy.hpp"

#include <algorithm>
#include <cmath>

namespace renderer_skia::render::svg_raster {
namespace {

// Pixels around the measured ink for its anti-aliased edges.
constexpr double kInkPadding = 2;
// Raster corners beyond this many pixels from the picture's origin are not worth it (and would overflow
// the cache's integer offsets).
constexpr double kMaxCorner = 1 << 28;

bool is_empty(const PixelExtent& e) {
  return !(e.right > e.left) || !(e.bottom > e.top);
}

PixelExtent united(const PixelExtent& a, const PixelExtent& b) {
  if (is_empty(a)) return b;
  if (is_empty(b)) return a;
  return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
          std::max(a.bottom, b.bottom)};
}

double area(const PixelExtent& e) {
  return (e.right - e.left) * (e.bottom - e.top);
}

}  // namespace

std::optional<RasterCover> raster_cover(const renderer_core::image_cache::SvgDocument& document,
                                        const PlacedPicture& placed) {
  if (document.drawing_identity().blends_with_backdrop) return std::nullopt;
  const auto& ink = document.ink_extents();
  const PixelExtent measured{std::floor(placed.phase_x + placed.scale_x * ink.left) - kInkPadding,
                             std::floor(placed.phase_y + placed.scale_y * ink.top) - kInkPadding,
                             std::ceil(placed.phase_x + placed.scale_x * ink.right) + kInkPadding,
                             std::ceil(placed.phase_y + placed.scale_y * ink.bottom) + kInkPadding};
  PixelExtent extent = measured;
  if (!ink.bounded) {
    const double margin = 2 + std::ceil(std::max(placed.box_right, placed.box_bottom) / 16);
    extent = united(PixelExtent{-margin, -margin, placed.box_right + margin, placed.box_bottom + margin},
                    std::isfinite(area(measured)) ? measured : PixelExtent{});
  }

  // The rasteriser draws the pixels next to where the canvas cuts a shape a level or so off the uncut
  // shape's, so a raster reaching beyond the canvas is cut where the canvas is.
  RasterCover out;
  const PixelExtent& shown = placed.canvas;
  const auto cut = [](double& low, double& high, double c0, double c1, bool& cut_low, bool& cut_high) {
    if (low < c0) low = std::floor(c0), cut_low = true;
    if (high > c1) high = std::ceil(c1), cut_high = true;
  };
  cut(extent.left, extent.right, shown.left, shown.right, out.cut_left, out.cut_right);
  cut(extent.top, extent.bottom, shown.top, shown.bottom, out.cut_top, out.cut_bottom);
  if (is_empty(extent) || !(area(extent) <= kMaxRasterPixels)) return std::nullopt;
  for (const double v : {extent.left, extent.top, extent.right, extent.bottom})
    if (!(std::fabs(v) <= kMaxCorner)) return std::nullopt;
  out.extent = extent;
  return out;
}

}  // namespace renderer_skia::render::svg_raster
