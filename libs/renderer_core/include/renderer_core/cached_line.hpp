#pragma once

// The result of laying out one text line: positioned glyph outlines in line coordinates (scene units at
// scale 1, x to the right from the start edge, y down from the top of the first layout line). Shared,
// immutable values: the glyph line cache and every caller hold the same line by reference count.

#include "renderer_core/image_cache.hpp"
#include "renderer_core/path.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace renderer_core::text_layout {

/// A glyph drawn from a colour bitmap of its font (an emoji) instead of contours: the font's picture and
/// the box, in line coordinates, it is stretched over.
struct GlyphBitmap {
  /// Shared by every occurrence of the glyph that one thread lays out.
  std::shared_ptr<const image_cache::RawPixmap> pixels;
  float x = 0.0f;
  float y = 0.0f;  ///< the top edge
  float width = 0.0f;
  float height = 0.0f;
};

/// A glyph's contours in its own frame: its pen position on the baseline at the origin, y pointing down.
/// One value for every occurrence of one glyph of one font face, variation and size that a thread lays
/// out, so that a writer can store each outline once.
struct GlyphShape {
  std::vector<path_utils::PathVerb> verbs;
};

struct CachedGlyph {
  /// The contours, already placed at the glyph's x and baseline, y pointing down; empty for a space.
  std::vector<path_utils::PathVerb> outline;
  /// The same contours unplaced: `outline` is `shape` moved by `origin`, point for point in single
  /// precision. Null when there are no contours.
  std::shared_ptr<const GlyphShape> shape;
  /// The glyph's pen position on its baseline, in line coordinates.
  path_utils::Point origin;
  /// The span (an index into the span list given to the layout) whose style draws the glyph.
  std::size_t span_index = 0;
  /// The x that was added to every outline point.
  float x = 0.0f;
  /// Byte offset, in the joined line text, of the first byte of the glyph's cluster.
  std::uint32_t text_offset = 0;
  /// For a colour glyph without contours, its picture; else null.
  std::shared_ptr<const GlyphBitmap> bitmap;
};

struct CachedLine {
  /// In layout order: layout lines top to bottom, glyph runs and their glyphs in visual order.
  std::vector<CachedGlyph> glyphs;
  /// The widest layout line without its trailing whitespace.
  float width = 0.0f;
  /// The sum of the layout lines' heights.
  float height = 0.0f;
};

using SharedLine = std::shared_ptr<const CachedLine>;

}  // namespace renderer_core::text_layout
