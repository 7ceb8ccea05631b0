#include "text.hpp"

#include "images.hpp"
#include "pixmap_impl.hpp"
#include "renderer_core/highlight.hpp"
#include "renderer_core/render_rules.hpp"
#include "renderer_core/resources.hpp"
#include "renderer_core/text_layout.hpp"
#include "renderer_core/text_spans.hpp"

#include <vector>

namespace renderer_skia::render {

namespace highlight = renderer_core::highlight;
namespace render_rules = renderer_core::render_rules;
namespace scene = renderer_core::scene;
namespace text_layout = renderer_core::text_layout;

namespace {

constexpr float kMinFillExtent = 1.0f / 4096.0f;

}  // namespace

std::optional<HighlightRequest> highlight_request(const scene::Text& text) {
  if (!text.sh_language) return std::nullopt;
  return HighlightRequest{text.sh_language->view(),
                          text.sh_theme ? text.sh_theme->view() : highlight::kDefaultTheme};
}

base::Status draw_text_lines(std::span<const scene::TextChild> lines, Canvas& canvas,
                             const AffineTransform& n, std::optional<HighlightRequest> request,
                             float opacity) {
  // Both the layout engine and the highlighter need them; checked here so that a missing start-up step
  // is an error value of this call rather than an exception from deep inside the layout.
  if (!renderer_core::Resources::is_initialized())
    return base::fail("renderer_core::Resources::init() must be called before rendering");
  std::optional<std::string_view> language, theme;
  if (request) {
    language = request->language;
    theme = request->theme;
  }
  auto colours = highlight::TextHighlight::prepare(lines, language, theme);
  if (!colours) return base::fail(std::move(colours).error());

  float y = 0.0f;
  std::vector<const scene::TextSpanData*> spans;
  for (std::size_t line = 0; line < lines.size(); ++line) {
    spans.clear();
    text_layout::collect_spans(lines[line], spans);
    if (spans.empty()) continue;
    const text_layout::SharedLine laid_out = text_layout::LAYOUT_ENGINE->get_or_build_line(spans);
    std::vector<text_layout::SpanRange> ranges;
    if (colours->active()) ranges = text_layout::build_span_text(spans).ranges;

    for (const text_layout::CachedGlyph& glyph : laid_out->glyphs) {
      if (glyph.span_index >= spans.size()) continue;
      const scene::TextSpanData& span = *spans[glyph.span_index];
      const float factor = static_cast<float>(span.style.alpha.value) * opacity;
      const scene::OptColor fill =
          glyph.span_index < ranges.size()
              ? colours->glyph_fill(line, ranges[glyph.span_index], span, glyph.text_offset)
              : span.style.fill_color.value;
      // A colour glyph shows its own colours where an outline would be filled, faded like the fill.
      if (glyph.bitmap) {
        if (fill) draw_glyph_bitmap(canvas, *glyph.bitmap, y, n, effective_alpha(checked_color(*fill).a, factor));
        continue;
      }
      // A space has no outline: it is neither filled nor stroked.
      const auto path = render_rules::build_path(glyph.outline, y);
      if (!path) continue;
      if (fill && path->bounds.width() > kMinFillExtent && path->bounds.height() > kMinFillExtent) {
        const scene::Color color = checked_color(*fill);
        fill_path(canvas, *path, color, effective_alpha(color.a, factor), n);
      }
      if (const auto& stroke = span.style.stroke_color.value) {
        const scene::Color color = checked_color(*stroke);
        stroke_path(canvas, *path, color, effective_alpha(color.a, factor),
                    static_cast<float>(span.style.stroke_width.value), n);
      }
    }
    y += laid_out->height;
  }
  return {};
}

base::Status RasterRenderer::render_text_lines(std::span<const scene::TextChild> lines, Pixmap& pixmap,
                                               const renderer_core::transform::AffineTransform& transform,
                                               std::optional<HighlightRequest> highlight, float opacity) {
  auto canvas = Canvas::create(pixmap);
  if (!canvas) return base::fail(std::move(canvas).error());
  auto status = draw_text_lines(lines, *canvas, transform, highlight, opacity);
  cairo_surface_flush(pixmap.impl().get());
  return status;
}

}  // namespace renderer_skia::render
