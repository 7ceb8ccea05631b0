#pragma once

// The PDF colour rule, and the fill and stroke of rect, ellipse and path nodes.

#include "page_surface.hpp"
#include "renderer_core/scene.hpp"

#include <cstdint>

namespace renderer_pdf {

/// A colour channel as a byte: c × 255 in single precision, limited to [0, 255] and truncated; NaN gives 0.
/// Unlike the raster renderer there is no check of the colour as a whole and no fallback to black.
[[nodiscard]] std::uint8_t colour_byte(float channel);
[[nodiscard]] Rgb8 colour_bytes(const renderer_core::scene::Color& colour);

/// An opacity limited to [0, 1]; NaN counts as 1, so a NaN or infinite product draws opaque.
[[nodiscard]] float clamp_opacity(float opacity);

/// Fills (when the style has a fill colour), then strokes (when it has a stroke colour) `path` in the
/// surface's current coordinates, each with its colour's alpha × the style's alpha × `opacity`. There is
/// no size test: any drawable path is filled, however small.
void fill_and_stroke(PageSurface& surface, const DrawablePath& path, const renderer_core::scene::Style& style,
                     float opacity);

}  // namespace renderer_pdf
