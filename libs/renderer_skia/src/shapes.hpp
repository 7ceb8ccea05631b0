#pragma once

// Rect, ellipse and path nodes.

#include "canvas.hpp"

namespace renderer_skia::render {

/// Fills, then strokes, `path` with `style`: the fill only when the path's own bounds are wider and taller
/// than 1/4096, the stroke whatever its bounds; both with the style's alpha times `opacity`.
void fill_and_stroke(const DrawablePath& path, const renderer_core::scene::Style& style, Canvas& canvas,
                     const AffineTransform& t, float opacity);

/// A rect or ellipse node under its node transform N.
void draw_rect(const renderer_core::scene::Rect& rect, Canvas& canvas, const AffineTransform& n,
               float opacity);
void draw_ellipse(const renderer_core::scene::Ellipse& ellipse, Canvas& canvas, const AffineTransform& n,
                  float opacity);

/// A path node under the parent transform (its coordinates are in the parent's frame).
void draw_path(const renderer_core::scene::Path& path, Canvas& canvas, const AffineTransform& parent,
               float opacity);

}  // namespace renderer_skia::render
