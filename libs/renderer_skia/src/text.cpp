/*
 * Paints laid-out text onto a cairo canvas, glyph by glyph. `draw_text_lines` splits the highlight
 * request into language and theme and hands a `RasterGlyphs` visitor to `walk_glyphs`, which calls
 * it back with kept shapes, outlines or bitmaps to draw. `render_text_lines` is the entry for
 * callers who hold just a pixmap: it wraps the pixmap in a canvas, draws and flushes.
 */
#include "text.hpp"

#include "glyph_masks.hpp"
#include "images.hpp"
#include "pixmap_impl.hpp"
#include "renderer_core/glyph_walk.hpp"
#include "renderer_core/highlight.hpp"

namespace renderer_skia::render {

namespace glyph_walk = renderer_core::glyph_walk;
namespace scene = renderer_core::scene;

namespace {

// Fills of glyphs no larger than this either way are left out (strokes are not).
constexpr float kMinFillExtent = 1.0f / 4096.0f;

// Holds the canvas by reference, so it must not outlive it. The transform is fixed for the
// visitor's life, which lets its invertibility be worked out once instead of per glyph.
class RasterGlyphs final : public glyph_walk::GlyphVisitor {
 public:
  RasterGlyphs(Canvas& canvas, const AffineTransform& n)
      : canvas_(canvas), n_(n), invertible_(renderer_core::render_rules::is_invertible(n)) {}

  void draw_outline(const glyph_walk::GlyphDraw& glyph, const DrawablePath& path) override {
    // The extents are in the path's own units, before `n_` applies. A flat dash of height 0 gets
    // no fill here but still gets its stroke, which is painted second and so lies over the fill.
    if (glyph.fill && path.bounds.width() > kMinFillExtent && path.bounds.height() > kMinFillExtent) {
      const scene::Color color = checked_color(*glyph.fill);
      fill_path(canvas_, path, color, effective_alpha(color.a, glyph.alpha), n_);
    }
    if (glyph.stroke) {
      const scene::Color color = checked_color(*glyph.stroke);
      stroke_path(canvas_, path, color, effective_alpha(color.a, glyph.alpha), glyph.stroke_width, n_);
    }
  }

  // A filled glyph without a stroke is composited from its kept coverage when the masks serve it.
  bool draw_kept(const glyph_walk::GlyphDraw& glyph) override {
    // False leaves the glyph undrawn here, while true means it is dealt with, even where nothing
    // was painted.
    if (glyph.stroke) return false;
    if (!glyph.fill) return true;  // neither filled nor stroked
    const scene::Color color = checked_color(*glyph.fill);
    const float alpha = effective_alpha(color.a, glyph.alpha);
    if (alpha <= 0.0f || !invertible_) return true;  // the outline's fill would draw nothing either
    // A glyph's origin is relative to its line, so the line's offset is added before the
    // transform: origin y 2 on a line at 20 gives 22.
    const renderer_core::path_utils::Point origin{glyph.glyph.origin.x, glyph.glyph.origin.y + glyph.line_y};
    return glyph_masks::fill_glyph(canvas_, glyph.glyph.shape, origin, n_, color, alpha);
  }

  void draw_bitmap(const glyph_walk::GlyphDraw& glyph,
                   const renderer_core::text_layout::GlyphBitmap& bitmap) override {
    // The bitmap brings its own colours; the span's fill contributes nothing but its alpha.
    draw_glyph_bitmap(canvas_, bitmap, glyph.line_y, n_,
                      effective_alpha(checked_color(*glyph.fill).a, glyph.alpha));
  }

 private:
  Canvas& canvas_;
  AffineTransform n_;
  bool invertible_;
};

}  // namespace

std::optional<HighlightRequest> highlight_request(const scene::Text& text) {
  // The language decides: a theme without one is ignored, and a language without a theme gets the
  // default.
  if (!text.sh_language) return std::nullopt;
  return HighlightRequest{text.sh_language->view(),
                          text.sh_theme ? text.sh_theme->view() : renderer_core::highlight::kDefaultTheme};
}

base::Status draw_text_lines(std::span<const scene::TextChild> lines, Canvas& canvas,
                             const AffineTransform& n, std::optional<HighlightRequest> request,
                             float opacity) {
  std::optional<std::string_view> language, theme;
  if (request) {
    language = request->language;
    theme = request->theme;
  }
  RasterGlyphs glyphs(canvas, n);
  return glyph_walk::walk_glyphs(lines, language, theme, opacity, glyphs);
}

base::Status RasterRenderer::render_text_lines(std::span<const scene::TextChild> lines, Pixmap& pixmap,
                                               const renderer_core::transform::AffineTransform& transform,
                                               std::optional<HighlightRequest> highlight, float opacity) {
  auto canvas = Canvas::create(pixmap);
  if (!canvas) return base::fail(std::move(canvas).error());
  auto status = draw_text_lines(lines, *canvas, transform, highlight, opacity);
  // Cairo may hold back drawing until a flush, so this comes before the pixels are read, and also
  // when the walk failed partway.
  cairo_surface_flush(pixmap.impl().get());
  return status;
}

}  // namespace renderer_skia::render
