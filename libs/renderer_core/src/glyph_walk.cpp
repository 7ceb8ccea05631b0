/*
 * Walks the glyphs of a text block line by line and hands each to a visitor with its vertical
 * offset, colours and opacity. Highlighting is prepared once for the whole block, then each line
 * comes from the layout engine and its glyphs go out as bitmap, kept shape or outline.
 */
#include "renderer_core/glyph_walk.hpp"

#include "renderer_core/highlight.hpp"
#include "renderer_core/resources.hpp"
#include "renderer_core/text_layout.hpp"
#include "renderer_core/text_spans.hpp"

#include <vector>

namespace renderer_core::glyph_walk {

base::Status walk_glyphs(std::span<const scene::TextChild> lines, std::optional<std::string_view> language,
                         std::optional<std::string_view> theme, float opacity, GlyphVisitor& visitor) {
  // The layout engine and the highlighter both need them; checked here so that a missing start-up step is
  // an error value rather than an exception from deep inside the layout.
  if (!Resources::is_initialized())
    return base::fail("renderer_core::Resources::init() must be called before rendering");
  // Done before the first visitor call, so a highlighting error leaves nothing half drawn.
  auto colours = highlight::TextHighlight::prepare(lines, language, theme);
  if (!colours) return base::fail(std::move(colours).error());

  float y = 0.0f;
  std::vector<const scene::TextSpanData*> spans;
  std::vector<text_layout::SpanRange> ranges;
  for (std::size_t line = 0; line < lines.size(); ++line) {
    spans.clear();
    text_layout::collect_spans(lines[line], spans);
    // A child without spans adds no height, but its index still counts, because the highlighter
    // holds an entry for every child.
    if (spans.empty()) continue;
    const text_layout::SharedLine laid_out = text_layout::LAYOUT_ENGINE->get_or_build_line(spans);
    ranges.clear();
    // Left empty without highlighting, which makes the fill below fall back to the span's own
    // colour.
    if (colours->active()) ranges = text_layout::build_span_text(spans).ranges;

    for (const text_layout::CachedGlyph& glyph : laid_out->glyphs) {
      if (glyph.span_index >= spans.size()) continue;
      const scene::TextSpanData& span = *spans[glyph.span_index];
      const GlyphDraw draw{glyph,
                           y,
                           glyph.span_index < ranges.size()
                               ? colours->glyph_fill(line, ranges[glyph.span_index], span, glyph.text_offset)
                               : span.style.fill_color.value,
                           span.style.stroke_color.value,
                           static_cast<float>(span.style.stroke_width.value),
                           render_rules::alpha_factor(span.style.alpha.value) * opacity};
      // A bitmap glyph needs a fill to be drawn, and never reaches the outline path.
      if (glyph.bitmap) {
        if (draw.fill) visitor.draw_bitmap(draw, *glyph.bitmap);
        continue;
      }
      // When the visitor returns false for a kept shape, the glyph is drawn from its outline
      // instead.
      if (glyph.shape && visitor.draw_kept(draw)) continue;
      // A space has no outline: it is neither filled nor stroked.
      if (const auto path = render_rules::build_path(glyph.outline, y)) visitor.draw_outline(draw, *path);
    }
    // Advances only after the line's glyphs: with heights 20 and 30, the lines start at 0 and 20.
    y += laid_out->height;
  }
  return {};
}

}  // namespace renderer_core::glyph_walk
