#pragma once

// Text nodes on a PDF page: every glyph becomes a filled and stroked path, so no fonts are embedded.

#include "base/result.hpp"
#include "page_surface.hpp"
#include "renderer_core/scene.hpp"

#include <optional>
#include <span>
#include <string_view>

namespace renderer_pdf {

/// Draws the lines of a text node (its top-level children) in the surface's current coordinates, which
/// the caller has moved to the node's position: line after line downwards, each glyph filled with its
/// span's colour or, when a `language` is given and the span's fill is inherited, the colour of its syntax
/// token (`theme`, else "InspiredGitHub"), then stroked when its span has a stroke colour. Lines without
/// spans add no height; glyphs without an outline (spaces) draw nothing. Uses the calling thread's layout
/// engine and the shared glyph line cache. Fails only with "renderer_core::Resources::init() must be called
/// before rendering" (a start-up step the caller left out); nothing is drawn then.
[[nodiscard]] base::Status render_text_lines(PageSurface& surface,
                                             std::span<const renderer_core::scene::TextChild> lines,
                                             std::optional<std::string_view> language,
                                             std::optional<std::string_view> theme, float opacity);

}  // namespace renderer_pdf
