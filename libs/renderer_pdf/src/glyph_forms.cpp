/*
 * Builds PDF content streams that place reusable glyph forms, and the form and opacity objects
 * those streams refer to. A caller asks GlyphForms for form and opacity numbers, passes them to
 * TextRun::place, then gives the run to draw, which stores its compressed content and puts a tiny
 * picture on the page that carries the run's index. The picture's samples later lead back to that
 * run through run_of_placeholder. Numbers are handed out in order and double as indices, so
 * form_objects and opacity_entries have to run after the last request to cover every number in
 * use.
 */
#include "glyph_forms.hpp"

#include "base/overloaded.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace renderer_pdf {

namespace path_utils = renderer_core::path_utils;
namespace render_rules = renderer_core::render_rules;

namespace {

// Positions and outlines are written in hundredths of a unit (a point at scale 1), off by half a hundredth
// of a pixel at most on a page drawn at its size; append_grid writes that many decimals. Beyond this size
// a coordinate would not fit the grid.
constexpr std::int64_t kGrid = 100;
constexpr double kLargestCoordinate = 1e12;
// Fills reach their outline's bounds; strokes reach half their width beyond it, and a miter join up to
// the miter limit (10) times that.
constexpr float kInkMargin = 1.0f;
// Half the width times the miter limit: a stroke 2 wide can reach 10 beyond its outline.
constexpr float kMiterReach = 5.0f;

// A placeholder picture: these 16 bytes, then the run's number (8 bytes, least significant first). The
// first pixel is not grey, so the writer keeps the picture in RGB.
constexpr std::array<std::uint8_t, 16> kPlaceholderMagic = {0x12, 0x9a, 0xf3, 0x5e, 0xc1, 0x07, 0x8d, 0x64,
                                                            0x3b, 0xe2, 0x90, 0x4f, 0x76, 0xd8, 0x25, 0xab};

// False for NaN and infinities too. Below the limit a scaled value stays under 10^14, well inside
// 64 bits, so callers test this before to_grid.
bool on_grid(double v) {
  return std::isfinite(v) && std::fabs(v) < kLargestCoordinate;
}

// Halves round away from zero: 0.125 becomes 13 steps. The value must have passed on_grid, as
// llround has no defined result for one that does not fit.
std::int64_t to_grid(double v) {
  return std::llround(v * static_cast<double>(kGrid));
}

// A grid value as the shortest PDF number: "12.34", "-.05", "3".
void append_grid(std::string& out, std::int64_t v) {
  // The sign is written apart because the whole part of a small negative value is 0 and would lose
  // it: -5 becomes "-" and then ".05".
  if (v < 0) {
    out += '-';
    v = -v;
  }
  // A zero whole part is left out unless the value itself is 0, which still needs one digit.
  if (v >= kGrid || v == 0) out += std::to_string(v / kGrid);
  if (const std::int64_t frac = v % kGrid; frac != 0) {
    out += '.';
    // Tens come first, so 5 steps give ".05"; a zero in the last place is dropped, so 1250 gives
    // "12.5".
    out += static_cast<char>('0' + frac / 10);
    if (frac % 10 != 0) out += static_cast<char>('0' + frac % 10);
  }
}

// A value in [0, 1] with four decimals.
void append_unit(std::string& out, double v) {
  const auto q = static_cast<std::int64_t>(std::lround(std::clamp(v, 0.0, 1.0) * 10000));
  if (q == 10000) {
    out += '1';
    return;
  }
  if (q == 0) {
    out += '0';
    return;
  }
  char digits[5] = {char('0' + q / 1000), char('0' + q / 100 % 10), char('0' + q / 10 % 10),
                    char('0' + q % 10), 0};
  // Here q lies between 1 and 9999, so some digit is not 0 and the loop that drops trailing zeros
  // stops before n reaches 0. For 0.5, q is 5000, n ends at 1 and the result is "0.5".
  std::size_t n = 4;
  while (digits[n - 1] == '0') --n;
  out += "0.";
  out.append(digits, n);
}

// Bytes are scaled to [0, 1]: 128 is written as "0.502". The operator decides whether the colour
// applies to fills or strokes.
void append_colour(std::string& out, Rgb8 c, std::string_view op) {
  append_unit(out, c.r / 255.0);
  out += ' ';
  append_unit(out, c.g / 255.0);
  out += ' ';
  append_unit(out, c.b / 255.0);
  out += ' ';
  out += op;
  out += '\n';
}

// Calls `f` with each point of `verb`, in order.
template <class F>
void for_each_point(const path_utils::PathVerb& verb, F&& f) {
  std::visit(base::Overloaded{[&](const path_utils::QuadVerb& v) {
                                f(v.control);
                                f(v.to);
                              },
                              [&](const path_utils::CubicVerb& v) {
                                f(v.control1);
                                f(v.control2);
                                f(v.to);
                              },
                              [](const path_utils::CloseVerb&) {}, [&](const auto& v) { f(v.to); }},
             verb);
}

// The path's operators, or nullopt when a point is off the grid. Quadratic segments are raised to the
// cubic of the same curve, as the writer does.
std::optional<std::string> path_operators(const DrawablePath& path) {
  std::string out;
  // Once one point is off the grid this stays false, and the later points of the same verb add
  // nothing. The text gathered so far is then dropped as a whole, so no partial outline is
  // returned.
  bool on = true;
  const auto point = [&](Point p) {
    on = on && on_grid(p.x) && on_grid(p.y);
    if (!on) return;
    append_grid(out, to_grid(p.x));
    out += ' ';
    append_grid(out, to_grid(p.y));
    out += ' ';
  };
  Point current;
  for (const auto& verb : path.verbs) {
    std::visit(base::Overloaded{[&](const path_utils::MoveVerb& v) {
                                  point(v.to);
                                  out += "m\n";
                                  current = v.to;
                                },
                                [&](const path_utils::LineVerb& v) {
                                  point(v.to);
                                  out += "l\n";
                                  current = v.to;
                                },
                                [&](const path_utils::QuadVerb& v) {
                                  // Each cubic control lies two thirds of the way from an end
                                  // point to the quadratic control. From 0 through 3 to 6, the
                                  // controls are 2 and 4. This needs the end of the previous verb,
                                  // which is why the drawing verbs update `current`.
                                  point({current.x + 2.0f / 3.0f * (v.control.x - current.x),
                                         current.y + 2.0f / 3.0f * (v.control.y - current.y)});
                                  point({v.to.x + 2.0f / 3.0f * (v.control.x - v.to.x),
                                         v.to.y + 2.0f / 3.0f * (v.control.y - v.to.y)});
                                  point(v.to);
                                  out += "c\n";
                                  current = v.to;
                                },
                                [&](const path_utils::CubicVerb& v) {
                                  point(v.control1);
                                  point(v.control2);
                                  point(v.to);
                                  out += "c\n";
                                  current = v.to;
                                },
                                [&](const path_utils::CloseVerb&) { out += "h\n"; }},
               verb);
    if (!on) return std::nullopt;
  }
  return out;
}

// Stroke settings as the PDF renderer draws every stroke: miter limit 10, butt caps, miter joins, no dash.
// A width of 0 is the thinnest line a device can show.
void append_stroke_style(std::string& out, float width) {
  // The width is rounded to the same grid as the points, so it must pass on_grid first;
  // stroke_form refuses one that does not.
  append_grid(out, to_grid(width));
  out += " w 10 M 0 J 0 j [] 0 d\n";
}

Bounds widened(const Bounds& b, float margin) {
  return {b.left - margin, b.top - margin, b.right + margin, b.bottom + margin};
}

// Works on the bits of the coordinates, so contours that differ only in 0 against -0 hash
// differently and get forms of their own.
std::size_t hash_contours(const std::vector<path_utils::PathVerb>& verbs) {
  std::uint64_t h = 1469598103934665603ull;
  const auto mix = [&](std::uint64_t v) { h = (h ^ v) * 1099511628211ull; };
  for (const auto& verb : verbs) {
    // The kind of verb counts as well: a move and a line to the same point must not look alike.
    mix(verb.index());
    for_each_point(verb, [&](Point p) {
      mix(std::uint64_t{std::bit_cast<std::uint32_t>(p.x)} << 32 | std::bit_cast<std::uint32_t>(p.y));
    });
  }
  return static_cast<std::size_t>(h);
}

// A glyph form: its box and its compressed content. A document holds one per glyph it shows, so the
// dictionary is written in its shortest form: no optional /Type, no blanks beside delimiters, the box in
// whole units (rounded outwards, as it only has to hold the ink).
std::string form_body(const Bounds& box, const std::string& data) {
  std::string out = "<</Subtype/Form/BBox[";
  const double edges[] = {std::floor(box.left), std::floor(box.top), std::ceil(box.right),
                          std::ceil(box.bottom)};
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) out += ' ';
    append_grid(out, on_grid(edges[i]) ? to_grid(edges[i]) : 0);
  }
  // The length covers the compressed bytes alone; the line break before "endstream" is not part of
  // the data.
  out += "]/Filter/FlateDecode/Length " + std::to_string(data.size()) + ">>\nstream\n";
  out += data;
  out += "\nendstream\n";
  return out;
}

}  // namespace

// The first ink becomes the bounds as it is. Merging it with a default box would stretch the run
// over an area no glyph covers.
void TextRun::cover(const Bounds& ink) {
  if (!bounds_) {
    bounds_ = ink;
    return;
  }
  bounds_ = Bounds{std::min(bounds_->left, ink.left), std::min(bounds_->top, ink.top),
                   std::max(bounds_->right, ink.right), std::max(bounds_->bottom, ink.bottom)};
}

Bounds TextRun::bounds() const {
  return bounds_ ? widened(*bounds_, kInkMargin) : Bounds{};
}

// Writes only what changed since the last glyph, as the settings stay in force along the stream.
// Fill and stroke colours are tracked apart because PDF keeps them apart, while one opacity state
// sets both. All three start unset, so the first use is written out.
void TextRun::set_paint(bool stroke, Rgb8 colour, std::size_t opacity) {
  std::optional<Rgb8>& current = stroke ? stroke_ : fill_;
  if (current != colour) {
    append_colour(content_, colour, stroke ? "RG" : "rg");
    current = colour;
  }
  if (opacity_ != opacity) {
    content_ += GlyphForms::kOpacityPrefix;
    content_ += std::to_string(opacity);
    content_ += " gs\n";
    opacity_ = opacity;
  }
}

void TextRun::place(std::size_t form, Point origin, bool stroke, Rgb8 colour, std::size_t opacity,
                    const Bounds& ink) {
  // Checked before anything is written, so a skipped glyph changes neither the stream, the pen nor
  // the bounds.
  if (!on_grid(origin.x) || !on_grid(origin.y)) return;
  set_paint(stroke, colour, opacity);
  // Moves are differences of rounded positions, not rounded differences, so errors do not add up.
  // Origins at 0.333, 0.666 and 0.999 fall on 33, 67 and 100, giving moves of .33, .34 and .33.
  // Each "cm" adds to the matrix left by the one before, so the pen has to follow every move
  // written.
  const std::int64_t x = to_grid(origin.x), y = to_grid(origin.y);
  if (x != pen_x_ || y != pen_y_) {
    // Relative moves: text advances by small steps, which compress well.
    content_ += "1 0 0 1 ";
    append_grid(content_, x - pen_x_);
    content_ += ' ';
    append_grid(content_, y - pen_y_);
    content_ += " cm\n";
    pen_x_ = x;
    pen_y_ = y;
  }
  content_ += GlyphForms::kFormPrefix;
  content_ += std::to_string(form);
  content_ += " Do\n";
  cover(ink);
}

// Finds the outline's index by the shape's address, and only for a new address hashes and compares
// the contours. `shape` must not be null, as its verbs are read.
std::size_t GlyphForms::outline(const std::shared_ptr<const GlyphShape>& shape) {
  if (const auto found = by_address_.find(shape.get()); found != by_address_.end())
    return found->second.outline;
  const ContoursKey key{shape.get(), hash_contours(shape->verbs)};
  // The size before the push is the index the new outline will get. When equal contours are
  // already known, their index comes back and the map keeps its first key.
  const auto [at, made] = by_contours_.try_emplace(key, outlines_.size());
  // The outline keeps its shape alive, which the raw pointer in the map's key relies on.
  if (made) outlines_.push_back(Outline{shape, std::nullopt, {}});
  // Held, so that no other shape takes its address while the document is written.
  by_address_.emplace(shape.get(), Alias{shape, at->second});
  return at->second;
}

// Fills and strokes draw numbers from one counter, so a number alone identifies a form. Asking
// again for the same contours returns the same number.
std::size_t GlyphForms::fill_form(const std::shared_ptr<const GlyphShape>& shape) {
  Outline& o = outlines_[outline(shape)];
  if (!o.fill) o.fill = form_count_++;
  return *o.fill;
}

std::optional<std::size_t> GlyphForms::stroke_form(const std::shared_ptr<const GlyphShape>& shape,
                                                   float width) {
  // Refused before the outline is looked up, so a bad width registers nothing.
  if (!on_grid(width)) return std::nullopt;
  Outline& o = outlines_[outline(shape)];
  // Widths match by their bits, which is exact and lets form_objects turn them back into the same
  // float.
  const auto bits = std::bit_cast<std::uint32_t>(width);
  for (const auto& [b, form] : o.strokes)
    if (b == bits) return form;
  o.strokes.emplace_back(bits, form_count_);
  return form_count_++;
}

// Numbers opacities by first use: requests for 1, 0.5 and 1 return 0, 1 and 0. The number is the
// index into opacities_, from which opacity_entries makes the resource name.
std::size_t GlyphForms::opacity_state(float opacity) {
  const auto [at, made] =
      opacity_numbers_.try_emplace(std::bit_cast<std::uint32_t>(opacity), opacities_.size());
  if (made) opacities_.push_back(opacity);
  return at->second;
}

void GlyphForms::draw(PageSurface& surface, TextRun run) {
  if (run.empty()) return;
  const Bounds b = run.bounds();
  // Taken before the push, so it is the index of the record added next.
  const std::uint64_t id = runs_.size();
  runs_.push_back(RunRecord{deflater_.compress(run.content()), b});

  renderer_core::cairo::SurfacePtr image{
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, kPlaceholderWidth, kPlaceholderHeight)};
  if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS) return;
  // Eight pixels of three samples make 24 bytes: 16 for the marker and 8 for the number.
  std::array<std::uint8_t, kPlaceholderWidth * 3> samples{};
  std::copy(kPlaceholderMagic.begin(), kPlaceholderMagic.end(), samples.begin());
  for (int i = 0; i < 8; ++i)
    samples[kPlaceholderMagic.size() + i] = static_cast<std::uint8_t>(id >> (8 * i));
  // Cairo asks for a flush before its pixels are touched directly and for mark_dirty afterwards.
  cairo_surface_flush(image.get());
  // With a single row, the stride plays no part. Each pixel is one 32-bit word with red in bits 16
  // to 23, so the first three samples make 0xff129af3.
  auto* row = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(image.get()));
  for (int x = 0; x < kPlaceholderWidth; ++x)
    row[x] = 0xff000000u | std::uint32_t{samples[3 * x]} << 16 | std::uint32_t{samples[3 * x + 1]} << 8 |
             samples[3 * x + 2];
  cairo_surface_mark_dirty(image.get());

  // Moves the origin to the corner of the run's bounds, where the picture is then stretched to
  // their size.
  const auto placed = push_transform_guarded(surface, render_rules::translation(b.left, b.top));
  if (placed) surface.draw_image(image.get(), b.width(), b.height());
  placeholders_.push_back(std::move(image));
}

// Reverses the packing done in draw. The size is tested first, which keeps the comparison and the
// reads of the number inside the samples. The pointer returned stays valid only until another draw
// adds to runs_.
const RunRecord* GlyphForms::run_of_placeholder(std::string_view samples) const {
  if (samples.size() != kPlaceholderWidth * kPlaceholderHeight * 3 ||
      std::memcmp(samples.data(), kPlaceholderMagic.data(), kPlaceholderMagic.size()) != 0)
    return nullptr;
  std::uint64_t id = 0;
  for (int i = 0; i < 8; ++i)
    id |= std::uint64_t{static_cast<std::uint8_t>(samples[kPlaceholderMagic.size() + i])} << (8 * i);
  // A picture may begin with the marker and still hold a number no run has, so the range is
  // checked.
  return id < runs_.size() ? &runs_[id] : nullptr;
}

std::vector<std::string> GlyphForms::form_objects() const {
  // Outlines are not visited in order of form number, so each body goes straight into its slot.
  // Every number was given to exactly one fill or stroke, so no slot stays empty.
  std::vector<std::string> objects(form_count_);
  // A local compressor, because this method is const and compressing changes the compressor's
  // state.
  Deflater deflater;
  std::string content;
  for (const Outline& outline : outlines_) {
    const auto path = render_rules::build_path(outline.shape->verbs);
    const std::optional<std::string> ops = path ? path_operators(*path) : std::nullopt;
    // A form whose outline is off the grid draws nothing.
    const auto write = [&](std::size_t form, std::optional<float> width) {
      content.clear();
      Bounds box{};
      if (ops) {
        if (width) append_stroke_style(content, *width);
        content += *ops;
        content += width ? "S\n" : "f\n";
        // A fill gets a margin of 1, a stroke 2 wide one of 1 + 2 * 5 = 11.
        box = widened(path->bounds, kInkMargin + (width ? *width * kMiterReach : 0.0f));
      }
      // Written even without content, so that a run naming this form still finds an object.
      objects[form] = form_body(box, deflater.compress(content));
    };
    if (outline.fill) write(*outline.fill, std::nullopt);
    for (const auto& [bits, form] : outline.strokes) write(form, std::bit_cast<float>(bits));
  }
  return objects;
}

// Stroke (/CA) and fill (/ca) opacity get the same value, which lets TextRun follow a single
// number for both.
std::string GlyphForms::opacity_entries() const {
  std::string out;
  for (std::size_t i = 0; i < opacities_.size(); ++i) {
    out += kOpacityPrefix;
    out += std::to_string(i);
    out += " << /CA ";
    append_unit(out, opacities_[i]);
    out += " /ca ";
    append_unit(out, opacities_[i]);
    out += " >> ";
  }
  return out;
}

// deflateEnd frees what zlib allocated and needs the struct for it, so the struct is deleted last.
void Deflater::End::operator()(z_stream_s* z) const {
  deflateEnd(z);
  delete z;
}

Deflater::Deflater() {
  // Value-initialised, so the allocator fields are null and zlib uses its own. The plain pointer
  // holds the struct until deflateInit succeeds; on failure it is deleted without a deflateEnd.
  auto z = std::make_unique<z_stream>();
  if (deflateInit(z.get(), Z_DEFAULT_COMPRESSION) != Z_OK) throw std::bad_alloc();
  z_.reset(z.release());
}

std::string Deflater::compress(std::string_view data) {
  z_stream& z = *z_;
  // Starts a new stream while keeping the memory already allocated.
  if (deflateReset(&z) != Z_OK) throw std::bad_alloc();
  // An upper limit for the compressed size, so the loop never has to grow the buffer.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  // zlib counts in 32 bits: larger data goes in by parts.
  constexpr std::size_t kPart = std::numeric_limits<uInt>::max();
  std::size_t in_left = data.size(), out_left = out.size();
  int status = Z_OK;
  while (status == Z_OK) {
    // zlib moves next_in and next_out on by itself; only the counts are set anew for each pass.
    const std::size_t in_part = std::min(in_left, kPart), out_part = std::min(out_left, kPart);
    z.avail_in = static_cast<uInt>(in_part);
    z.avail_out = static_cast<uInt>(out_part);
    // Only the last part may finish the stream. With 5 GiB of input, the first pass offers 4 GiB
    // less one byte without finishing, and the rest follows with Z_FINISH.
    status = deflate(&z, in_part == in_left ? Z_FINISH : Z_NO_FLUSH);
    // What zlib left over is taken off the part offered, so input it did not consume is offered
    // again.
    in_left -= in_part - z.avail_in;
    out_left -= out_part - z.avail_out;
  }
  if (status != Z_STREAM_END) throw std::bad_alloc();
  out.resize(out.size() - out_left);
  return out;
}

std::optional<std::string> inflate_stream(std::string_view data, std::size_t limit) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  // Starts small and doubles up to the limit: with a limit of 10000 the sizes are 4096, 8192 and
  // 10000.
  std::string out(std::min<std::size_t>(limit, 4096), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int status = Z_OK;
  while (status == Z_OK) {
    if (z.total_out == out.size()) {
      if (out.size() >= limit) break;
      out.resize(std::min(limit, out.size() * 2));
    }
    // Worked out afresh in each pass, since a resize may have moved the buffer.
    z.next_out = reinterpret_cast<Bytef*>(out.data() + z.total_out);
    z.avail_out = static_cast<uInt>(out.size() - z.total_out);
    status = inflate(&z, Z_NO_FLUSH);
  }
  const std::size_t produced = z.total_out;
  inflateEnd(&z);
  // Data cut short makes inflate run out of progress and return an error, and reaching the limit
  // leaves the loop with Z_OK; both end here. Bytes after the end of the stream are ignored.
  if (status != Z_STREAM_END) return std::nullopt;
  out.resize(produced);
  return out;
}

}  // namespace renderer_pdf
