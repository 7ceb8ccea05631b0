#pragma once

// The walk over the glyphs of one text node that both renderers share: the lines stacked downwards by
// their heights (a line without spans takes no room), each glyph with the colours of its span or, for
// code text, of its syntax token, and the glyphs that draw nothing (spaces) left out. A renderer answers
// two calls and keeps its own colour and size rules.

#include "base/result.hpp"
#include "renderer_core/cached_line.hpp"
#include "renderer_core/render_rules.hpp"
#include "renderer_core/scene.hpp"

#include <optional>
#include <span>
#include <string_view>

namespace renderer_core::glyph_walk {

/// One glyph that draws, as the text's style colours it. Colours are the scene's, unchecked.
struct GlyphDraw {
  const text_layout::CachedGlyph& glyph;
  /// The offset of the glyph's line below the node's top, added to every y of its outline.
  float line_y = 0.0f;
  /// The span's fill, or the colour of the glyph's syntax token when the text is highlighted and the
  /// span's fill is inherited; none: the glyph is not filled.
  scene::OptColor fill;
  /// The span's stroke colour, set or inherited; none: the glyph is not stroked.
  scene::OptColor stroke;
  float stroke_width = 0.0f;
  /// single(span alpha) × the inherited opacity: the factor of the colours' own alphas.
  float alpha = 1.0f;
};

class GlyphVisitor {
 public:
  virtual ~GlyphVisitor() = default;
  /// A glyph with an outline: `path` is the outline moved down onto its line, with at least two elements
  /// and finite points. The fill comes before the stroke.
  virtual void draw_outline(const GlyphDraw& glyph, const render_rules::DrawablePath& path) = 0;
  /// A glyph with contours (`glyph.glyph.shape` is set), offered before its path is built: true when the
  /// visitor has drawn it as `draw_outline` would (from what it keeps of earlier drawings), false to have
  /// the path built and `draw_outline` called.
  virtual bool draw_kept(const GlyphDraw& /*glyph*/) { return false; }
  /// A colour glyph with a fill: its picture shows where an outline would be filled, faded by the fill's
  /// alpha and the factor.
  virtual void draw_bitmap(const GlyphDraw& glyph, const text_layout::GlyphBitmap& bitmap) = 0;
};

/// Walks the lines of a text node (its top-level children) in order, and their glyphs in layout order,
/// laid out by the calling thread's layout engine through the shared line cache. `language` turns
/// highlighting on, with `theme` or "InspiredGitHub"; the highlighter runs once for the whole node. Fails
/// with "renderer_core::Resources::init() must be called before rendering" when the process resources
/// are missing (nothing is drawn then), and as the highlighter does.
[[nodiscard]] base::Status walk_glyphs(std::span<const scene::TextChild> lines,
                                       std::optional<std::string_view> language,
                                       std::optional<std::string_view> theme, float opacity,
                                       GlyphVisitor& visitor);

}  // namespace renderer_core::glyph_walk
