#pragma once

// Text on PDF pages, each distinct glyph outline written once per document: an outline becomes a form
// XObject (a fill form, or a stroke form of one width) that every place drawing it refers to, with the
// colour and opacity of that place. The writer has no such reuse, so the glyphs of a text drawing go into
// a content stream of our own, and the page draws a small placeholder picture in their place, over their
// bounds; the finished document swaps each placeholder for a form holding that stream (finish_document).

#include "page_surface.hpp"
#include "renderer_core/cached_line.hpp"
#include "renderer_core/cairo_handles.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct z_stream_s;

namespace renderer_pdf {

using renderer_core::path_utils::Point;
using renderer_core::render_rules::Bounds;
using renderer_core::text_layout::GlyphShape;

/// Compresses data for FlateDecode streams, one stream after another, setting its compressor up once
/// (some 256 KiB of state) rather than for each stream.
class Deflater {
 public:
  Deflater();
  [[nodiscard]] std::string compress(std::string_view data);

 private:
  struct End {
    void operator()(z_stream_s* z) const;
  };
  std::unique_ptr<z_stream_s, End> z_;
};

/// The glyphs of one text drawing, in the text node's coordinates, as a content stream that places glyph
/// forms. Every drawing sets its colour and opacity, so nothing depends on the state the stream starts in.
class TextRun {
 public:
  /// Places form `form` with its origin at `origin`, painted with `colour` at opacity state `opacity`
  /// (GlyphForms::opacity_state). `ink` is what it covers, in the node's coordinates.
  void place(std::size_t form, Point origin, bool stroke, Rgb8 colour, std::size_t opacity,
             const Bounds& ink);

  [[nodiscard]] bool empty() const { return content_.empty(); }
  /// What the glyphs cover, widened by a margin for anti-aliasing.
  [[nodiscard]] Bounds bounds() const;
  [[nodiscard]] const std::string& content() const { return content_; }

 private:
  void set_paint(bool stroke, Rgb8 colour, std::size_t opacity);
  void cover(const Bounds& ink);

  std::string content_;
  std::int64_t pen_x_ = 0, pen_y_ = 0;  // the current origin, in grid steps (glyph_forms.cpp)
  std::optional<Rgb8> fill_, stroke_;
  std::optional<std::size_t> opacity_;
  std::optional<Bounds> bounds_;
};

/// What the finished document needs of a text drawing.
struct RunRecord {
  std::string content;  // compressed (FlateDecode)
  Bounds bounds;
};

/// The glyph forms, opacities and text drawings of one document.
class GlyphForms {
 public:
  /// The number of the form that fills `shape` (or strokes it `width` wide), made at its first request:
  /// shapes with the same contours share one form, wherever they are drawn. A stroke is none when its
  /// width is not a number a form can hold (beyond 10^12); a caller then draws no stroke.
  [[nodiscard]] std::size_t fill_form(const std::shared_ptr<const GlyphShape>& shape);
  [[nodiscard]] std::optional<std::size_t> stroke_form(const std::shared_ptr<const GlyphShape>& shape,
                                                       float width);
  /// The number of the graphics state of constant opacity `opacity` (in [0, 1]) for fills and strokes.
  [[nodiscard]] std::size_t opacity_state(float opacity);

  /// Draws `run` onto the page (nothing when it is empty) as a placeholder picture over its bounds, and
  /// keeps its content for the finished document.
  void draw(PageSurface& surface, TextRun run);
  /// The page the placeholders were drawn on is finished: the writer holds what it needs of them.
  void page_done() { placeholders_.clear(); }

  /// The text drawing a placeholder picture stands for, given the picture's decoded samples (8-bit RGB);
  /// null when they are not a placeholder's.
  [[nodiscard]] const RunRecord* run_of_placeholder(std::string_view samples) const;
  [[nodiscard]] bool has_runs() const { return !runs_.empty(); }
  [[nodiscard]] std::size_t form_count() const { return form_count_; }
  /// Every form as a PDF stream object body (dictionary and stream, without "obj" and "endobj"), by
  /// number. The fill and the strokes of one outline are written from one walk over its points.
  [[nodiscard]] std::vector<std::string> form_objects() const;
  /// The graphics states as the entries of an /ExtGState dictionary ("/ta0 << ... >> ...").
  [[nodiscard]] std::string opacity_entries() const;

  /// Resource names: form n is "/g<n>", opacity state n "/ta<n>".
  static constexpr std::string_view kFormPrefix = "/g";
  static constexpr std::string_view kOpacityPrefix = "/ta";
  /// A placeholder picture's size in pixels.
  static constexpr int kPlaceholderWidth = 8;
  static constexpr int kPlaceholderHeight = 1;

 private:
  // One set of contours, wherever and however often it is drawn, and its forms.
  struct Outline {
    std::shared_ptr<const GlyphShape> shape;
    std::optional<std::size_t> fill;                             // the number of its fill form
    std::vector<std::pair<std::uint32_t, std::size_t>> strokes;  // a width's bits, its stroke form
  };
  struct ContoursKey {
    const GlyphShape* shape;
    std::size_t hash;
    friend bool operator==(const ContoursKey& a, const ContoursKey& b) {
      return a.hash == b.hash && a.shape->verbs == b.shape->verbs;
    }
  };
  struct ContoursHash {
    std::size_t operator()(const ContoursKey& k) const { return k.hash; }
  };
  struct Alias {
    std::shared_ptr<const GlyphShape> held;
    std::size_t outline;
  };

  std::size_t outline(const std::shared_ptr<const GlyphShape>& shape);

  std::vector<Outline> outlines_;
  std::size_t form_count_ = 0;
  std::unordered_map<ContoursKey, std::size_t, ContoursHash> by_contours_;
  // The same shape object is asked for again and again: found by its address first.
  std::unordered_map<const GlyphShape*, Alias> by_address_;
  std::vector<float> opacities_;
  std::unordered_map<std::uint32_t, std::size_t> opacity_numbers_;
  std::vector<RunRecord> runs_;
  std::vector<renderer_core::cairo::SurfacePtr> placeholders_;  // of the page being drawn
  Deflater deflater_;                                           // for the runs
};

/// A FlateDecode stream's data decompressed, or nullopt when it is not a whole zlib stream or would
/// exceed `limit` bytes.
[[nodiscard]] std::optional<std::string> inflate_stream(std::string_view data, std::size_t limit);

}  // namespace renderer_pdf
