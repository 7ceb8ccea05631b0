#pragma once

// Text line layout: the spans of one line become positioned glyph outlines in line coordinates, kept in
// the process-wide glyph line cache; whole text nodes are measured line by line. Each thread lays out
// with its own engine (`LAYOUT_ENGINE`), bound to the shared font collection of `Resources`.

#include "renderer_core/cached_line.hpp"
#include "renderer_core/path.hpp"
#include "renderer_core/scene.hpp"
#include "renderer_core/text_spans.hpp"

#include <memory>
#include <span>
#include <vector>

namespace renderer_core::text_layout {

/// Receives one glyph's outline from the font reader, in the glyph's own coordinates (origin at the
/// glyph origin, y up, already scaled to the font size), and appends it as absolute verbs in line
/// coordinates (origin added, y flipped to point down). Single-precision arithmetic throughout.
struct GlyphPen {
  std::vector<path_utils::PathVerb> verbs;
  float origin_x = 0.0f;
  float origin_y = 0.0f;

  void move_to(float x, float y);
  void line_to(float x, float y);
  void quad_to(float cx, float cy, float x, float y);
  void curve_to(float cx0, float cy0, float cx1, float cy1, float x, float y);
  void close();
};

/// A thread's text layout engine: its copy of the font collection and reusable layout state. Never
/// shared between threads; reach it through `LAYOUT_ENGINE`.
class TextLayoutEngine {
 public:
  ~TextLayoutEngine();
  TextLayoutEngine(const TextLayoutEngine&) = delete;
  TextLayoutEngine& operator=(const TextLayoutEngine&) = delete;

  /// The laid-out line of `spans` (at least one; none gives an empty line), from the glyph line cache
  /// when an equal line (same texts, families, sizes, weights and italics) was laid out before with the
  /// current fonts. Colours, strokes, alphas and ids do not matter: read them from your own spans
  /// through `CachedGlyph::span_index`. A line whose joined text is empty is not cached.
  [[nodiscard]] SharedLine get_or_build_line(std::span<const scene::TextSpanData* const> spans);

 private:
  friend struct ThreadLayoutEngine;
  TextLayoutEngine();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// `LAYOUT_ENGINE->get_or_build_line(spans)`: the calling thread's engine, created at its first use (it
/// then takes the font-context lock to copy the collection). Throws std::logic_error when
/// `Resources::init` has not run. Hold it for one operation; never hand it to another thread.
struct ThreadLayoutEngine {
  [[nodiscard]] TextLayoutEngine& get() const;
  [[nodiscard]] TextLayoutEngine* operator->() const { return &get(); }
};
inline constexpr ThreadLayoutEngine LAYOUT_ENGINE{};

/// The size of a text node in scene units at scale 1.
struct TextSize {
  float width = 0.0f;   ///< the widest line
  float height = 0.0f;  ///< the sum of the line heights
};

/// Measures the lines (top-level children) of a text node with the calling thread's engine. A line
/// without spans adds nothing; every other line goes through the glyph line cache.
[[nodiscard]] TextSize measure_text(std::span<const scene::TextChild> lines);

}  // namespace renderer_core::text_layout
