#include "text.hpp"

#include "pdf_renderer.hpp"
#include "renderer_core/glyph_walk.hpp"
#include "renderer_core/render_rules.hpp"
#include "shapes.hpp"

namespace renderer_pdf {

namespace glyph_walk = renderer_core::glyph_walk;
namespace scene = renderer_core::scene;
namespace render_rules = renderer_core::render_rules;
namespace text_layout = renderer_core::text_layout;

cairo_surface_t* GlyphImages::get(const std::shared_ptr<const renderer_core::image_cache::RawPixmap>& pixels) {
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
// small (the raster renderer leaves out fills no larger than 1/4096).
class PageGlyphs final : public glyph_walk::GlyphVisitor {
 public:
  PageGlyphs(PageSurface& surface, GlyphImages& images) : surface_(surface), images_(images) {}

  void draw_outline(const glyph_walk::GlyphDraw& glyph, const DrawablePath& path) override {
    if (glyph.fill) surface_.fill_path(path, colour_bytes(*glyph.fill), clamp_opacity(glyph.fill->a * glyph.alpha));
    if (glyph.stroke)
      surface_.stroke_path(path, colour_bytes(*glyph.stroke), clamp_opacity(glyph.stroke->a * glyph.alpha),
                           glyph.stroke_width);
  }

  void draw_bitmap(const glyph_walk::GlyphDraw& glyph, const text_layout::GlyphBitmap& bitmap) override {
    draw_glyph_bitmap(surface_, images_, bitmap, glyph.line_y, clamp_opacity(glyph.fill->a * glyph.alpha));
  }

 private:
  PageSurface& surface_;
  GlyphImages& images_;
};

}  // namespace

base::Status render_text_lines(PageSurface& surface, std::span<const scene::TextChild> lines,
                               std::optional<std::string_view> language,
                               std::optional<std::string_view> theme, float opacity,
                               GlyphImages& glyph_images) {
  PageGlyphs glyphs(surface, glyph_images);
  return glyph_walk::walk_glyphs(lines, language, theme, opacity, glyphs);
}

}  // namespace renderer_pdf
