#pragma once

// Text nodes on a PDF page: every glyph becomes a filled and stroked outline, so no fonts are embedded;
// each distinct outline is written once per document (glyph_forms.hpp).

#include "base/result.hpp"
#include "glyph_forms.hpp"
#include "page_surface.hpp"
#include "renderer_core/cairo_handles.hpp"
#include "renderer_core/image_cache.hpp"
#include "renderer_core/scene.hpp"

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace renderer_pdf {

/// The pictures of colour glyphs drawn in one document, as writer images: each embedded once however
/// often its glyph is drawn.
class GlyphImages {
 public:
  /// The writer image of `pixels`, made at its first request; null when it cannot be made.
  [[nodiscard]] cairo_surface_t* get(
      const std::shared_ptr<const renderer_core::image_cache::RawPixmap>& pixels);

 private:
  // Holding the pixels keeps their address from being reused by other pixels while the document lasts.
  std::unordered_map<const renderer_core::image_cache::RawPixmap*,
                     std::pair<std::shared_ptr<const renderer_core::image_cache::RawPixmap>,
                               renderer_core::cairo::SurfacePtr>>
      images_;
};

/// What the text of one document keeps: the pictures of colour glyphs and the glyph outlines.
struct DocumentText {
  GlyphImages images;
  GlyphForms forms;
};

/// Draws the lines of a text node (its top-level children) in the surface's current coordinates, which
/// the caller has moved to the node's position: line after line downwards, each glyph filled with its
/// span's colour or, when a `language` is given and the span's fill is inherited, the colour of its syntax
/// token (`theme`, else "InspiredGitHub"), then stroked when its span has a stroke colour. Lines without
/// spans add no height; glyphs without an outline (spaces) draw nothing; colour glyphs are drawn as their
/// pictures, where a glyph would be filled. Outlines and pictures are kept in `text` for the whole
/// document. Uses the calling thread's layout engine and the shared glyph line cache. Fails only with
/// "renderer_core::Resources::init() must be called before rendering" (a start-up step the caller left
/// out); nothing is drawn then.
[[nodiscard]] base::Status render_text_lines(PageSurface& surface,
                                             std::span<const renderer_core::scene::TextChild> lines,
                                             std::optional<std::string_view> language,
                                             std::optional<std::string_view> theme, float opacity,
                                             DocumentText& text);

}  // namespace renderer_pdf
