#include "text.hpp"

#include "pdf_renderer.hpp"
#include "renderer_core/glyph_walk.hpp"
#include "renderer_core/render_rules.hpp"
#include "shapes.hpp"

#include <utility>

namespace renderer_pdf {

namespace glyph_walk = renderer_core::glyph_walk;
namespace scene = renderer_core::scene;
namespace render_rules = renderer_core::render_rules;
namespace text_layout = renderer_core::text_layout;

cairo_surface_t* GlyphImages::get(
    const std::shared_ptr<const renderer_core::image_cache::RawPixmap>& pixels) {
  auto found = images_.find(pixels.get());
  if (found == images_.end())
    found = images_.emplace(pixels.get(), std::pair{pixels, to_writer_image(*pixels)}).first;
  return found->second.second.get();
}

namespace {

// The glyph's picture stretched over its box, moved down by the line offset `y`.
void draw_glyph_bitmap(PageSurface& surface, GlyphImages& images, const text_layout::GlyphBitmap& bitmap,
                       float y, float opacity) {
  if (!bitmap.pixels || !(opacity > 0.0f)) return;
  cairo_surface_t* image = images.get(bitmap.pixels);
  if (!image) return;
  const auto placed = push_transform_guarded(surface, render_rules::translation(bitmap.x, bitmap.y + y));
  if (placed) surface.draw_image(image, bitmap.width, bitmap.height, opacity);
}

// The PDF side of the glyph walk: colours go through the colour rule, and every fill is written, however
// small (the raster renderer leaves out fills no larger than 1/4096). Outlines are placed as glyph forms
// into a text drawing, which a colour glyph interrupts, so that the page keeps the glyphs' order.
class PageGlyphs final : public glyph_walk::GlyphVisitor {
 public:
  PageGlyphs(PageSurface& surface, DocumentText& text) : surface_(surface), text_(text) {}

  void draw_outline(const glyph_walk::GlyphDraw& glyph, const DrawablePath& path) override {
    // Every outline the layout makes comes with its unplaced shape; the form is placed at the glyph's origin
    // on its line.
    const auto& shape = glyph.glyph.shape;
    if (!shape) return;
    GlyphForms& forms = text_.forms;
    const Point origin{glyph.glyph.origin.x, glyph.glyph.origin.y + glyph.line_y};
    if (glyph.fill)
      run_.place(forms.fill_form(shape), origin, false, colour_bytes(*glyph.fill),
                 forms.opacity_state(clamp_opacity(glyph.fill->a * glyph.alpha)), path.bounds);
    // A negative width draws no stroke, as the writer would draw none.
    if (!glyph.stroke || !(glyph.stroke_width >= 0)) return;
    const float opacity = clamp_opacity(glyph.stroke->a * glyph.alpha);
    const auto form = surface_.stroke_within_reach(path, glyph.stroke_width)
                          ? forms.stroke_form(shape, glyph.stroke_width)
                          : std::nullopt;
    if (form) {
      const float reach = glyph.stroke_width * 5.0f;  // a miter join at limit 10 reaches 5 widths out
      run_.place(*form, origin, true, colour_bytes(*glyph.stroke), forms.opacity_state(opacity),
                 {path.bounds.left - reach, path.bounds.top - reach, path.bounds.right + reach,
                  path.bounds.bottom + reach});
      return;
    }
    // A stroke beyond reach, or too wide for a form, is planned as the strokes of shapes are, after what
    // came before it.
    finish();
    surface_.stroke_path(path, colour_bytes(*glyph.stroke), opacity, glyph.stroke_width);
  }

  void draw_bitmap(const glyph_walk::GlyphDraw& glyph, const text_layout::GlyphBitmap& bitmap) override {
    finish();
    draw_glyph_bitmap(surface_, text_.images, bitmap, glyph.line_y,
                      clamp_opacity(glyph.fill->a * glyph.alpha));
  }

  void finish() { text_.forms.draw(surface_, std::exchange(run_, TextRun{})); }

 private:
  PageSurface& surface_;
  DocumentText& text_;
  TextRun run_;
};

}  // namespace

base::Status render_text_lines(PageSurface& surface, std::span<const scene::TextChild> lines,
                               std::optional<std::string_view> language,
                               std::optional<std::string_view> theme, float opacity, DocumentText& text) {
  PageGlyphs glyphs(surface, text);
  TV_TRY_STATUS(glyph_walk::walk_glyphs(lines, language, theme, opacity, glyphs));
  glyphs.finish();
  return {};
}

}  // namespace renderer_pdf
