#pragma once

// Which SVG drawings the raster cache may serve from pixels, and what their raster must hold for those
// pixels to be the vector drawing's. The cache itself (its keys, budget and sharing) is elsewhere.

#include "renderer_core/image_cache.hpp"

#include <optional>

namespace renderer_skia::render::svg_raster {

/// Where the drawing of a document into its natural viewport puts ink, in picture units: everything it
/// paints, filter results included, measured once per document (by its drawing identity). Empty
/// (left == right) when it draws nothing; without bound when it cannot be measured.
struct InkExtents {
  double left = 0, top = 0, right = 0, bottom = 0;
};
[[nodiscard]] InkExtents ink_extents(const renderer_core::image_cache::SvgDocument& document);

/// Whether the document's pixels depend on what lies beneath it: it blends with it, or a filter reads it
/// (BackgroundImage, BackgroundAlpha, enable-background), which librsvg takes from the target drawn onto.
[[nodiscard]] bool reads_backdrop(const renderer_core::image_cache::SvgDocument& document);

/// A rectangle in device pixels from the picture's snapped origin (its whole-pixel part).
struct PixelExtent {
  double left = 0, top = 0, right = 0, bottom = 0;
};

/// A picture placed upright on a canvas, at a scale and a quarter-pixel phase.
struct PlacedPicture {
  double scale_x = 1, scale_y = 1;       // device pixels per picture unit
  double phase_x = 0, phase_y = 0;       // the origin's offset past the whole pixel, in [0, 1)
  double box_right = 1, box_bottom = 1;  // the picture's box [0, right) x [0, bottom), whole pixels
  PixelExtent canvas;                    // what the canvas (within its clip) shows
};

/// The raster of a drawing that may be served from pixels.
struct RasterCover {
  PixelExtent extent;  // whole pixels
  // Edges cut where the canvas ends: the drawing may go on beyond them unseen.
  bool cut_left = false, cut_top = false, cut_right = false, cut_bottom = false;
};

/// Pixels larger than this (a 3840x2160 frame) are not worth a raster.
inline constexpr double kMaxRasterPixels = 3840.0 * 2160.0;

/// What the raster of `document` so placed must cover, or nullopt when the drawing must come from the
/// vector tree: it reads what lies beneath it, or what it draws would take a raster larger than
/// kMaxRasterPixels. The raster holds the document's ink with its anti-aliased edges, or where that could
/// not be measured, the picture's box grown by a margin; a drawing that still reaches an edge of its
/// raster that is not cut is the caller's to leave to the vector tree.
/// A raster is cut where the canvas (its clip) ends, so that shapes cut there come out as on the canvas.
[[nodiscard]] std::optional<RasterCover> raster_cover(const renderer_core::image_cache::SvgDocument& document,
                                                      const PlacedPicture& placed);

}  // namespace renderer_skia::render::svg_raster
