#pragma once

// Text nodes: laid-out lines from the glyph line cache, each glyph filled and stroked by its span.

#include "canvas.hpp"
#include "renderer_skia/render.hpp"

#include <optional>
#include <span>

namespace renderer_skia::render {

/// The highlighting of a text node: none without `sh_language`.
[[nodiscard]] std::optional<HighlightRequest> highlight_request(const renderer_core::scene::Text& text);

/// RasterRenderer::render_text_lines onto an existing canvas.
[[nodiscard]] base::Status draw_text_lines(std::span<const renderer_core::scene::TextChild> lines,
                                           Canvas& canvas, const AffineTransform& n,
                                           std::optional<HighlightRequest> highlight, float opacity);

}  // namespace renderer_skia::render
