#pragma once

// Text on PDF pages, each distinct glyph outline written once per document: an outline becomes a form
// XObject (a fill form, or a stroke form of one width) that every place drawing it refers to, with the
// colour and opacity of that place. The writer has no such reuse, so the glyphs of a text drawing go into
// a content stream of our own, and the page draws a small placeholder picture in their place, over their
// bounds; the finished document swaps each placeholder for a form holding that stream (document_pass).

#include "cairo_handles.hpp"
#include "page_surface.hpp"
#include "renderer_core/cached_line.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace renderer_pdf {

using renderer_core::path_utils::Point;
using renderer_core::render_rules::Bounds;
using renderer_core::text_layout::GlyphShape;

/// The glyphs of one text drawing, in the text node's coordinates, as a content stream that places glyph
/// forms. Every drawing sets its colour and opacity, so nothing depends on the state the stream starts in.
class TextRun {
 public:
  /// Places form `form` with its origin at `origin`, painted with `colour` at opacity state `opacity`
  /// (GlyphForms::opacity_state). `ink` is what it covers, in the node's coordinates.
  void place(std::size_t form, Point origin, bool stroke, Rgb8 colour, std::size_t opacity, const Bounds& ink);

  [[nodiscard]] bool empty() const { return content_.empty(); }
  /// What the glyphs cover, widened by a margin for anti-aliasing.
  [[nodiscard]] Bounds bounds() const;
  [[nodiscard]] const std::string& content() const { return content_; }

 private:
  void set_paint(bool stroke, Rgb8 colour, std::size_t opacity);
  void cover(const Bounds& ink);

  std::string content_;
  std::int64_t pen_x_ = 0, pen_y_ = 0;  // the current origin, in thousandths of a unit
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
  /// shapes with the same contours share one form, wherever they are drawn.
  [[nodiscard]] std::size_t fill_form(const std::shared_ptr<const GlyphShape>& shape);
  [[nodiscard]] std::size_t stroke_form(const std::shared_ptr<const GlyphShape>& shape, float width);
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
  [[nodiscard]] std::size_t form_count() const { return forms_.size(); }
  /// Form `index` as a PDF stream object body (dictionary and stream, without "obj" and "endobj").
  [[nodiscard]] std::string form_object(std::size_t index) const;
  /// The graphics states as the entries of an /ExtGState dictionary ("/ta0 << ... >> ...").
  [[nodiscard]] std::string opacity_entries() const;

  /// Resource names: form n is "/g<n>", opacity state n "/ta<n>".
  static constexpr std::string_view kFormPrefix = "/g";
  static constexpr std::string_view kOpacityPrefix = "/ta";
  /// A placeholder picture's size in pixels.
  static constexpr int kPlaceholderWidth = 8;
  static constexpr int kPlaceholderHeight = 1;

 private:
  struct Form {
    std::shared_ptr<const GlyphShape> shape;  // held, so no other shape takes its address meanwhile
    std::optional<float> stroke_width;        // none: a fill
    std::size_t hash = 0;
  };
  struct FormKey {
    const Form* form;
    friend bool operator==(const FormKey& a, const FormKey& b) {
      const auto bits = [](std::optional<float> w) {
        return w ? std::optional(std::bit_cast<std::uint32_t>(*w)) : std::nullopt;
      };
      return a.form->hash == b.form->hash && bits(a.form->stroke_width) == bits(b.form->stroke_width) &&
             a.form->shape->verbs == b.form->shape->verbs;
    }
  };
  struct FormKeyHash {
    std::size_t operator()(const FormKey& k) const { return k.form->hash; }
  };

  std::size_t form(const std::shared_ptr<const GlyphShape>& shape, std::optional<float> width);

  std::vector<std::unique_ptr<Form>> forms_;
  std::unordered_map<FormKey, std::size_t, FormKeyHash> by_contours_;
  // The same shape object is asked for again and again: found by its address first.
  std::unordered_map<const GlyphShape*, std::size_t> fills_by_address_;
  std::vector<float> opacities_;
  std::unordered_map<std::uint32_t, std::size_t> opacity_numbers_;
  std::vector<RunRecord> runs_;
  std::vector<detail::SurfacePtr> placeholders_;  // of the page being drawn
};

/// `data` compressed for a FlateDecode stream.
[[nodiscard]] std::string deflate_stream(std::string_view data);
/// A FlateDecode stream's data decompressed, or nullopt when it is not a whole zlib stream or would
/// exceed `limit` bytes.
[[nodiscard]] std::optional<std::string> inflate_stream(std::string_view data, std::size_t limit);

}  // namespace renderer_pdf
