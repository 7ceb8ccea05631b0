#pragma once

// SVG pictures rasterised once per placement. librsvg draws a document from its vector tree every time,
// filters and all, although a background or a diagram layer usually sits at the same scale frame after
// frame. When a document is drawn again with the same scale (no rotation or skew) and the same quarter
// pixel phase, its pixels come from here: drawn once into a raster of their own and composited at a whole
// pixel offset, so a picture that stays put or moves by whole pixels costs a copy. Shared by every
// rendering thread, bounded in bytes and pruned least recently used first.

#include "canvas.hpp"
#include "renderer_core/image_cache.hpp"

#include <cstddef>
#include <cstdint>

namespace renderer_skia::render::svg_raster {

/// Draws `document` into its natural viewport onto `canvas`, picture units mapped by `m` (the canvas's user
/// space, as set_matrix takes it), from a raster of the placement where it can: true when drawn. Otherwise
/// the caller draws the vector tree under `m`, which this has snapped to the quarter pixel when the
/// placement is one the cache serves, so that such a drawing sits where the raster would. A placement's
/// raster is kept the second time it is drawn; the first is drawn into a raster too (in one drawing, where
/// drawings are tried in a helper: the helper's) and composited without being kept, though held aside
/// until the placement is drawn again, another's first raster replaces it or the job ends. A placement with a
/// rotation, a skew or a mirror, or one that raster_cover (svg_raster_policy.hpp) leaves to the vector
/// tree, is drawn from the vector tree. The raster holds what raster_cover says; a drawing that reaches an
/// edge of it that is not cut at the canvas's is never served from it, so the raster's pixels are the
/// vector drawing's. Error: the SVG library cannot draw the placement (the picture is left out).
[[nodiscard]] base::Result<bool> draw(const renderer_core::image_cache::SvgDocument& document, Canvas& canvas,
                                      AffineTransform& m);

/// Off: every drawing goes to the vector tree unsnapped (the tests' reference drawing). On at start.
void set_enabled(bool enabled);

struct Counts {
  std::uint64_t cached_draws = 0;  // drawings served from cached pixels
  std::uint64_t rasterised = 0;    // placements drawn into a raster of their own and kept
  std::uint64_t drawn = 0;         // rasters drawn, kept or not
  std::size_t bytes = 0;           // held now
};
[[nodiscard]] Counts counts();

/// Forgets every placement and its pixels.
void clear();

}  // namespace renderer_skia::render::svg_raster
