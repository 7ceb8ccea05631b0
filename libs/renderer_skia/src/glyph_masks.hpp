#pragma once

// Glyph coverage kept from frame to frame. Filling a glyph's outline costs far more than compositing a
// mask of its coverage, and the same glyph recurs at the same size in frame after frame, so the coverage
// of a glyph shape under one linear transform (scale, rotation, skew) and at one quarter-pixel phase is
// rasterised once into an 8-bit mask, then composited in each occurrence's colour and alpha. A glyph lands
// on the nearest quarter pixel: at most 1/8 pixel from where its outline would be filled.
//
// Every glyph these masks can serve is drawn from a mask, the first time too, so a picture is the same
// whatever was drawn before it and on whichever thread. The masks are shared by every rendering thread,
// behind a read-mostly lock; a mask is kept from the second time its glyph, transform and phase are asked
// for, so a transform that changes every frame (a zoom) does not fill the cache. The masks' bytes are
// bounded at every moment; a job's end also lets go of the masks of glyphs that no line holds any more.

#include "canvas.hpp"
#include "renderer_core/cached_line.hpp"

#include <cstddef>
#include <memory>

namespace renderer_skia::render::glyph_masks {

/// Bytes the masks may hold; when a new mask would pass it, the least recently used go first.
inline constexpr std::size_t kMaxBytes = std::size_t{32} << 20;
/// Masks larger than this many pixels are not made: such a glyph is filled from its outline.
inline constexpr std::size_t kMaxMaskPixels = 256 * 256;

/// Fills the glyph `shape` with its pen position at `origin` (in the frame of `n`) under `n`, in `color`
/// with `alpha` (a checked colour and an effective alpha), from its coverage, exactly as filling its
/// outline would composite (source-over, under the canvas's clip). False when the glyph is not drawn this
/// way and the caller fills its outline: when its mask would be too large, when its device position is out
/// of range and when its outline is not drawable.
[[nodiscard]] bool fill_glyph(Canvas& canvas,
                              const std::shared_ptr<const renderer_core::text_layout::GlyphShape>& shape,
                              renderer_core::path_utils::Point origin, const AffineTransform& n,
                              const renderer_core::scene::Color& color, float alpha);

/// Lets go of the masks of glyph shapes that nothing else holds (no line can show them again) and of
/// glyphs asked for once before the previous prune and not since. Runs at the end of every job.
void prune_glyph_masks();

struct Usage {
  std::size_t entries = 0;  ///< glyphs, transforms and phases known, with a mask or not
  std::size_t masks = 0;    ///< of which have a mask
  std::size_t bytes = 0;    ///< counted against kMaxBytes
};
[[nodiscard]] Usage usage();

}  // namespace renderer_skia::render::glyph_masks
