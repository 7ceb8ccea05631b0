#include "renderer_pdf/pdf.hpp"

#include "cairo_handles.hpp"
#include "page_surface.hpp"
#include "pdf_renderer.hpp"
#include "renderer_core/render_rules.hpp"
#include "shapes.hpp"

#include <cairo-pdf.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>
#include <vector>

namespace renderer_pdf {

namespace render_rules = renderer_core::render_rules;
namespace scene = renderer_core::scene;

namespace {

// The page size of a document without scenes, the writer's default (A4).
constexpr double kDefaultPageWidth = 595.0;
constexpr double kDefaultPageHeight = 842.0;

// The writer declares the oldest version whose features it uses; the files are valid PDF 1.7 too.
constexpr std::string_view kWrittenHeader = "%PDF-1.5";
constexpr std::string_view kDeclaredHeader = "%PDF-1.7";

struct Sink {
  std::string bytes;
};

cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
  try {
    static_cast<Sink*>(closure)->bytes.append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
  } catch (const std::bad_alloc&) {
    return CAIRO_STATUS_NO_MEMORY;
  }
}

base::Error serialization_error(cairo_status_t status) {
  return base::Error{std::string("PDF serialization error: ") + cairo_status_to_string(status)};
}

bool valid_page_extent(float v) {
  return std::isfinite(v) && v > 0 && v < std::numeric_limits<float>::max();
}

base::Status draw_page(PdfRenderer& renderer, PageSurface& surface, const scene::Scene& s, float w, float h) {
  if (const auto background = render_rules::rect_path(w, h))
    surface.fill_path(*background, colour_bytes(s.fill_color), clamp_opacity(s.fill_color.a));
  return renderer.render_children(surface, s.children, AffineTransform::identity(), 1.0f);
}

bool pdf_space(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0';
}

bool pdf_delimiter(char c) {
  return pdf_space(c) || std::strchr("/<>[]()%{}", c) != nullptr;
}

// Blanks the repeated entries of one resource dictionary that starts at `at` ("<<"), when every entry is a
// reference ("/x6 6 0 R") or a flat dictionary. Anything else is left as it is.
void blank_repeats_in(std::string& pdf, std::size_t at) {
  const std::size_t n = pdf.size();
  auto skip_space = [&](std::size_t i) {
    while (i < n && pdf_space(pdf[i])) ++i;
    return i;
  };
  auto skip_token = [&](std::size_t i) {
    while (i < n && !pdf_delimiter(pdf[i])) ++i;
    return i;
  };
  std::vector<std::string_view> seen;
  std::size_t i = skip_space(at + 2);
  while (i < n && pdf[i] == '/') {
    const std::size_t entry = i;
    const std::size_t name_end = skip_token(i + 1);
    std::size_t value = skip_space(name_end);
    std::size_t value_end;
    if (pdf.compare(value, 2, "<<") == 0) {
      const std::size_t close = pdf.find(">>", value + 2);
      if (close == std::string::npos || pdf.find("<<", value + 2) < close) return;
      value_end = close + 2;
    } else {
      value_end = value;
      for (const char* expected : {"", "", "R"}) {  // object number, generation, R
        value_end = skip_space(value_end);
        const std::size_t token_end = skip_token(value_end);
        if (token_end == value_end) return;
        if (*expected && pdf.compare(value_end, token_end - value_end, expected) != 0) return;
        value_end = token_end;
      }
    }
    const std::string_view text(pdf.data() + entry, value_end - entry);
    if (std::find(seen.begin(), seen.end(), text) != seen.end()) {
      std::fill(pdf.begin() + static_cast<std::ptrdiff_t>(entry), pdf.begin() + static_cast<std::ptrdiff_t>(value_end),
                ' ');
    } else {
      seen.push_back(text);
    }
    i = skip_space(value_end);
  }
}

// cairo names a resource again each time it is drawn in one scope (a picture drawn twice on a page, an SVG
// that uses one image twice), and strict readers refuse a dictionary with a repeated key. The finished file
// is mended here: a repeat of an identical entry becomes spaces of the same length, which keeps every offset
// of the cross-reference table. Stream data is skipped.
void blank_repeated_resource_names(std::string& pdf) {
  static constexpr std::string_view kKinds[] = {"/XObject", "/Pattern", "/Shading", "/ExtGState", "/Font"};
  std::size_t i = 0;
  while (i < pdf.size()) {
    std::size_t stream = pdf.find("stream", i);
    while (stream != std::string::npos && stream >= 3 && pdf.compare(stream - 3, 3, "end") == 0)
      stream = pdf.find("stream", stream + 6);
    const std::size_t region_end = stream == std::string::npos ? pdf.size() : stream;
    const std::string_view region(pdf.data() + i, region_end - i);
    for (const std::string_view kind : kKinds) {
      for (std::size_t k = region.find(kind); k != std::string_view::npos; k = region.find(kind, k + kind.size())) {
        std::size_t open = i + k + kind.size();
        while (open < region_end && pdf_space(pdf[open])) ++open;
        if (pdf.compare(open, 2, "<<") == 0) blank_repeats_in(pdf, open);
      }
    }
    if (stream == std::string::npos) break;
    const std::size_t end = pdf.find("endstream", stream + 6);
    if (end == std::string::npos) break;
    i = end + 9;
  }
}

}  // namespace

base::Result<std::string> render_to_pdf(std::span<const scene::Scene* const> scenes) {
  Sink sink;  // outlives the writer, which may still write into it while being destroyed
  detail::SurfacePtr document{
      cairo_pdf_surface_create_for_stream(append_bytes, &sink, kDefaultPageWidth, kDefaultPageHeight)};
  if (const auto status = cairo_surface_status(document.get()); status != CAIRO_STATUS_SUCCESS)
    return base::fail(serialization_error(status));
  PdfRenderer renderer;

  for (const scene::Scene* s : scenes) {
    const float w = static_cast<float>(s->width);
    const float h = static_cast<float>(s->height);
    if (!valid_page_extent(w) || !valid_page_extent(h)) return base::fail("invalid scene dimensions");
    cairo_pdf_surface_set_size(document.get(), w, h);
    detail::ContextPtr cr{cairo_create(document.get())};
    PageSurface surface(cr.get());
    TV_TRY_STATUS(draw_page(renderer, surface, *s, w, h));
    cairo_show_page(cr.get());
    if (const auto status = cairo_status(cr.get()); status != CAIRO_STATUS_SUCCESS)
      return base::fail(serialization_error(status));
  }

  cairo_surface_finish(document.get());
  if (const auto status = cairo_surface_status(document.get()); status != CAIRO_STATUS_SUCCESS)
    return base::fail(serialization_error(status));
  document.reset();
  // Edited in the sink itself: g++ 12 at -O2 takes a string moved out of it for uninitialised.
  if (sink.bytes.starts_with(kWrittenHeader)) sink.bytes.replace(0, kDeclaredHeader.size(), kDeclaredHeader);
  blank_repeated_resource_names(sink.bytes);
  return std::move(sink.bytes);
}

base::Result<std::string> render_to_pdf(std::span<const scene::Scene> scenes) {
  std::vector<const scene::Scene*> refs;
  refs.reserve(scenes.size());
  for (const scene::Scene& s : scenes) refs.push_back(&s);
  return render_to_pdf(refs);
}

}  // namespace renderer_pdf
