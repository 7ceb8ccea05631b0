#pragma once

// Image nodes: raster pictures, OpenRaster layers and SVG documents placed in the node's box.

#include "canvas.hpp"
#include "renderer_core/cached_line.hpp"
#include "renderer_core/image_cache.hpp"
#include "renderer_core/image_placement.hpp"

namespace renderer_skia::render {

using renderer_core::image_placement::ImagePlacement;

/// Draws a raster picture or one OpenRaster layer. With an alpha within 1e-6 of 1 the picture is sampled
/// bilinearly straight onto the target under N ∘ T(offset) ∘ S(scale); with any other alpha it is first
/// drawn at one pixel per node unit into an offscreen of the node's box (cutting what lies outside it),
/// which is then enlarged onto the target under N with nearest-neighbour sampling and the alpha clamped to
/// [0, 1] (NaN counting as 0). The offscreen holds only the part of the box that lies on the target, and
/// where N shrinks the picture, one pixel per target pixel: never more than the target shows, however
/// large the box. A picture that the rasteriser cannot sample at the scale it is drawn (a side near 32,767
/// pixels, or a scale near a 32,767th) is drawn from a copy reduced by a power of two along that side, each
/// pixel the mean of its block: to where the copy is drawn at half to full size, when it is drawn smaller.
/// Pictures that are empty, too large for a pixmap or inconsistent draw nothing.
void render_raster_pixmap(const renderer_core::image_cache::RawPixmap& image, const ImagePlacement& placement,
                          const AffineTransform& n, Canvas& target, float alpha);

/// Draws an SVG document the same two ways, the SVG renderer drawing the document into the picture's
/// natural viewport in place of the pixel sampling. Where the document lands on the target or the
/// offscreen without a rotation or skew, its drawing is snapped to the quarter pixel, and a placement drawn
/// more than once is drawn from pixels rasterised once (svg_raster_cache.hpp).
/// A drawing the SVG library cannot make there (or crashes on) is left out; the error says why.
[[nodiscard]] base::Status render_svg_tree(const renderer_core::image_cache::SvgDocument& document,
                                           const ImagePlacement& placement, const AffineTransform& n,
                                           Canvas& target, float alpha);

/// A colour glyph's picture stretched over its box, moved down by the line offset `y`, under the text
/// node's transform N, sampled bilinearly and faded by `alpha` (in [0, 1]).
void draw_glyph_bitmap(Canvas& canvas, const renderer_core::text_layout::GlyphBitmap& bitmap, float y,
                       const AffineTransform& n, float alpha);

/// An image node under its node transform N: every drawing that image_placement::plan_image lists.
void draw_image(const renderer_core::scene::Image& image, Canvas& canvas, const AffineTransform& n,
                float opacity);

}  // namespace renderer_skia::render
