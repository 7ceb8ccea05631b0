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

// Positions and outlines are written in thousandths of a unit (a point at scale 1), far finer than any
// device resolves; beyond this size a coordinate would not fit that grid.
constexpr double kGrid = 1000.0;
constexpr double kLargestCoordinate = 1e12;
// Fills reach their outline's bounds; strokes reach half their width beyond it, and a miter join up to
// the miter limit (10) times that.
constexpr float kInkMargin = 1.0f;
constexpr float kMiterReach = 5.0f;

// A placeholder picture: these 16 bytes, then the run's number (8 bytes, least significant first). The
// first pixel is not grey, so the writer keeps the picture in RGB.
constexpr std::array<std::uint8_t, 16> kPlaceholderMagic = {0x12, 0x9a, 0xf3, 0x5e, 0xc1, 0x07, 0x8d, 0x64,
                                                            0x3b, 0xe2, 0x90, 0x4f, 0x76, 0xd8, 0x25, 0xab};

bool on_grid(double v) {
  return std::isfinite(v) && std::fabs(v) < kLargestCoordinate;
}

std::int64_t to_grid(double v) {
  return std::llround(v * kGrid);
}

// A grid value as a PDF number: "12.345", "-0.05", "3".
void append_grid(std::string& out, std::int64_t v) {
  if (v < 0) {
    out += '-';
    v = -v;
  }
  out += std::to_string(v / 1000);
  if (std::int64_t frac = v % 1000; frac != 0) {
    char digits[4] = {char('0' + frac / 100), char('0' + frac / 10 % 10), char('0' + frac % 10), 0};
    std::size_t n = 3;
    while (digits[n - 1] == '0') --n;
    out += '.';
    out.append(digits, n);
  }
}

void append_point(std::string& out, Point p) {
  append_grid(out, to_grid(p.x));
  out += ' ';
  append_grid(out, to_grid(p.y));
  out += ' ';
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
  char digits[5] = {char('0' + q / 1000), char('0' + q / 100 % 10), char('0' + q / 10 % 10), char('0' + q % 10), 0};
  std::size_t n = 4;
  while (digits[n - 1] == '0') --n;
  out += "0.";
  out.append(digits, n);
}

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

// The path's operators; false when a point is off the grid. Quadratic segments are raised to the cubic of
// the same curve, as the writer does.
bool append_path(std::string& out, const DrawablePath& path) {
  bool on = true;
  const auto check = [&](Point p) { on = on && on_grid(p.x) && on_grid(p.y); };
  for (const auto& verb : path.verbs)
    std::visit(base::Overloaded{[&](const path_utils::QuadVerb& v) {
                                  check(v.control);
                                  check(v.to);
                                },
                                [&](const path_utils::CubicVerb& v) {
                                  check(v.control1);
                                  check(v.control2);
                                  check(v.to);
                                },
                                [](const path_utils::CloseVerb&) {}, [&](const auto& v) { check(v.to); }},
               verb);
  if (!on) return false;
  Point current;
  for (const auto& verb : path.verbs) {
    std::visit(base::Overloaded{[&](const path_utils::MoveVerb& v) {
                                  append_point(out, v.to);
                                  out += "m\n";
                                  current = v.to;
                                },
                                [&](const path_utils::LineVerb& v) {
                                  append_point(out, v.to);
                                  out += "l\n";
                                  current = v.to;
                                },
                                [&](const path_utils::QuadVerb& v) {
                                  const Point c1{current.x + 2.0f / 3.0f * (v.control.x - current.x),
                                                 current.y + 2.0f / 3.0f * (v.control.y - current.y)};
                                  const Point c2{v.to.x + 2.0f / 3.0f * (v.control.x - v.to.x),
                                                 v.to.y + 2.0f / 3.0f * (v.control.y - v.to.y)};
                                  append_point(out, c1);
                                  append_point(out, c2);
                                  append_point(out, v.to);
                                  out += "c\n";
                                  current = v.to;
                                },
                                [&](const path_utils::CubicVerb& v) {
                                  append_point(out, v.control1);
                                  append_point(out, v.control2);
                                  append_point(out, v.to);
                                  out += "c\n";
                                  current = v.to;
                                },
                                [&](const path_utils::CloseVerb&) { out += "h\n"; }},
               verb);
  }
  return true;
}

// Stroke settings as the PDF renderer draws every stroke: miter limit 10, butt caps, miter joins, no dash.
// A width of 0 is the thinnest line a device can show.
void append_stroke_style(std::string& out, float width) {
  append_grid(out, to_grid(width));
  out += " w 10 M 0 J 0 j [] 0 d\n";
}

Bounds widened(const Bounds& b, float margin) {
  return {b.left - margin, b.top - margin, b.right + margin, b.bottom + margin};
}

std::size_t hash_contours(const std::vector<path_utils::PathVerb>& verbs, std::optional<float> width) {
  std::uint64_t h = 1469598103934665603ull;
  const auto mix = [&](std::uint64_t v) { h = (h ^ v) * 1099511628211ull; };
  const auto point = [&](Point p) { mix(std::uint64_t{std::bit_cast<std::uint32_t>(p.x)} << 32 | std::bit_cast<std::uint32_t>(p.y)); };
  mix(width ? std::bit_cast<std::uint32_t>(*width) : 0xffffffffull << 32);
  for (const auto& verb : verbs) {
    mix(verb.index());
    std::visit(base::Overloaded{[&](const path_utils::QuadVerb& v) {
                                  point(v.control);
                                  point(v.to);
                                },
                                [&](const path_utils::CubicVerb& v) {
                                  point(v.control1);
                                  point(v.control2);
                                  point(v.to);
                                },
                                [](const path_utils::CloseVerb&) {}, [&](const auto& v) { point(v.to); }},
               verb);
  }
  return static_cast<std::size_t>(h);
}

}  // namespace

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
  if (!on_grid(origin.x) || !on_grid(origin.y)) return;
  set_paint(stroke, colour, opacity);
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

std::size_t GlyphForms::form(const std::shared_ptr<const GlyphShape>& shape, std::optional<float> width) {
  if (!width) {
    if (const auto found = fills_by_address_.find(shape.get()); found != fills_by_address_.end())
      return found->second;
  }
  auto candidate = std::make_unique<Form>(Form{shape, width, hash_contours(shape->verbs, width)});
  const auto [at, made] = by_contours_.try_emplace(FormKey{candidate.get()}, forms_.size());
  if (made) forms_.push_back(std::move(candidate));
  if (!width) fills_by_address_.emplace(shape.get(), at->second);
  return at->second;
}

std::size_t GlyphForms::fill_form(const std::shared_ptr<const GlyphShape>& shape) {
  return form(shape, std::nullopt);
}

std::size_t GlyphForms::stroke_form(const std::shared_ptr<const GlyphShape>& shape, float width) {
  return form(shape, width);
}

std::size_t GlyphForms::opacity_state(float opacity) {
  const auto [at, made] = opacity_numbers_.try_emplace(std::bit_cast<std::uint32_t>(opacity), opacities_.size());
  if (made) opacities_.push_back(opacity);
  return at->second;
}

void GlyphForms::draw(PageSurface& surface, TextRun run) {
  if (run.empty()) return;
  const Bounds b = run.bounds();
  const std::uint64_t id = runs_.size();
  runs_.push_back(RunRecord{deflate_stream(run.content()), b});

  detail::SurfacePtr image{cairo_image_surface_create(CAIRO_FORMAT_RGB24, kPlaceholderWidth, kPlaceholderHeight)};
  if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS) return;
  std::array<std::uint8_t, kPlaceholderWidth * 3> samples{};
  std::copy(kPlaceholderMagic.begin(), kPlaceholderMagic.end(), samples.begin());
  for (int i = 0; i < 8; ++i) samples[kPlaceholderMagic.size() + i] = static_cast<std::uint8_t>(id >> (8 * i));
  cairo_surface_flush(image.get());
  auto* row = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(image.get()));
  for (int x = 0; x < kPlaceholderWidth; ++x)
    row[x] = 0xff000000u | std::uint32_t{samples[3 * x]} << 16 | std::uint32_t{samples[3 * x + 1]} << 8 |
             samples[3 * x + 2];
  cairo_surface_mark_dirty(image.get());

  const auto placed = push_transform_guarded(surface, render_rules::translation(b.left, b.top));
  if (placed) surface.draw_image(image.get(), b.width(), b.height());
  placeholders_.push_back(std::move(image));
}

const RunRecord* GlyphForms::run_of_placeholder(std::string_view samples) const {
  if (samples.size() != kPlaceholderWidth * kPlaceholderHeight * 3 ||
      std::memcmp(samples.data(), kPlaceholderMagic.data(), kPlaceholderMagic.size()) != 0)
    return nullptr;
  std::uint64_t id = 0;
  for (int i = 0; i < 8; ++i)
    id |= std::uint64_t{static_cast<std::uint8_t>(samples[kPlaceholderMagic.size() + i])} << (8 * i);
  return id < runs_.size() ? &runs_[id] : nullptr;
}

std::string GlyphForms::form_object(std::size_t index) const {
  const Form& form = *forms_[index];
  std::string content;
  const auto path = render_rules::build_path(form.shape->verbs);
  Bounds box{};
  if (path) {
    if (form.stroke_width) append_stroke_style(content, *form.stroke_width);
    if (append_path(content, *path)) {
      content += form.stroke_width ? "S\n" : "f\n";
      box = widened(path->bounds, kInkMargin + (form.stroke_width ? *form.stroke_width * kMiterReach : 0.0f));
    } else {
      content.clear();
    }
  }
  const std::string data = deflate_stream(content);
  std::string out = "<< /Type /XObject /Subtype /Form /BBox [ ";
  for (float v : {box.left, box.top, box.right, box.bottom}) {
    append_grid(out, on_grid(v) ? to_grid(v) : 0);
    out += ' ';
  }
  out += "] /Filter /FlateDecode /Length " + std::to_string(data.size()) + " >>\nstream\n";
  out += data;
  out += "\nendstream\n";
  return out;
}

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

std::string deflate_stream(std::string_view data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
    throw std::bad_alloc();
  out.resize(size);
  return out;
}

std::optional<std::string> inflate_stream(std::string_view data, std::size_t limit) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  std::string out(std::min<std::size_t>(limit, 4096), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int status = Z_OK;
  while (status == Z_OK) {
    if (z.total_out == out.size()) {
      if (out.size() >= limit) break;
      out.resize(std::min(limit, out.size() * 2));
    }
    z.next_out = reinterpret_cast<Bytef*>(out.data() + z.total_out);
    z.avail_out = static_cast<uInt>(out.size() - z.total_out);
    status = inflate(&z, Z_NO_FLUSH);
  }
  const std::size_t produced = z.total_out;
  inflateEnd(&z);
  if (status != Z_STREAM_END) return std::nullopt;
  out.resize(produced);
  return out;
}

}  // namespace renderer_pdf
