#include "text.hpp"

#include "renderer_core/highlight.hpp"
#include "renderer_core/render_rules.hpp"
#include "renderer_core/resources.hpp"
#include "renderer_core/text_layout.hpp"
#include "renderer_core/text_spans.hpp"
#include "pdf_renderer.hpp"
#include "shapes.hpp"

#include <vector>

namespace renderer_pdf {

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

}  // namespace

base::Status render_text_lines(PageSurface& surface, std::span<const scene::TextChild> lines,
                               std::optional<std::string_view> language,
                               std::optional<std::string_view> theme, float opacity,
                               GlyphImages& glyph_images) {
  // The layout engine and the highlighter both need them; checked here so that a missing start-up step is
  // an error value, as in the raster renderer, rather than an exception from deep inside the layout.
  if (!renderer_core::Resources::is_initialized())
    return base::fail("renderer_core::Resources::init() must be called before rendering");
  // Once per node and page: the highlighter sees all lines joined, as they stand in the node.
  auto highlight = renderer_core::highlight::TextHighlight::prepare(lines, language, theme);
  if (!highlight) return base::fail(std::move(highlight).error());

  float y = 0.0f;
  std::vector<const scene::TextSpanData*> spans;
  for (std::size_t line_index = 0; line_index < lines.size(); ++line_index) {
    spans.clear();
    text_layout::collect_spans(lines[line_index], spans);
    if (spans.empty()) continue;
    const text_layout::SharedLine line = text_layout::LAYOUT_ENGINE->get_or_build_line(spans);
    std::vector<text_layout::SpanRange> ranges;
    if (highlight->active()) ranges = text_layout::build_span_text(spans).ranges;

    for (const text_layout::CachedGlyph& glyph : line->glyphs) {
      if (glyph.span_index >= spans.size()) continue;
      const scene::TextSpanData& span = *spans[glyph.span_index];
      const float f = static_cast<float>(span.style.alpha.value) * opacity;
      const text_layout::SpanRange range =
          glyph.span_index < ranges.size() ? ranges[glyph.span_index] : text_layout::SpanRange{};
      const scene::OptColor fill = highlight->glyph_fill(line_index, range, span, glyph.text_offset);
      if (glyph.bitmap) {
        if (fill) draw_glyph_bitmap(surface, glyph_images, *glyph.bitmap, y, clamp_opacity(fill->a * f));
        continue;
      }
      const auto path = renderer_core::render_rules::build_path(glyph.outline, y);
      if (!path) continue;  // a space, or an outline that is not finite
      if (fill) surface.fill_path(*path, colour_bytes(*fill), clamp_opacity(fill->a * f));
      if (const scene::OptColor& stroke = span.style.stroke_color.value)
        surface.stroke_path(*path, colour_bytes(*stroke), clamp_opacity(stroke->a * f),
                            static_cast<float>(span.style.stroke_width.value));
    }
    y += line->height;
  }
  return {};
}

}  // namespace renderer_pdf
