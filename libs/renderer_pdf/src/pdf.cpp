/*
 * Turns scenes into the bytes of one PDF, one page per scene in the order given. Cairo streams its
 * output into a string through append_bytes, while a single PdfRenderer shared by the pages
 * gathers the images and glyph forms that later pages can reuse. Once the cairo surface is
 * finished and destroyed, finish_document edits those bytes with the gathered forms. The first
 * failure ends the run with an error instead of a partial document.
 */
#include "renderer_pdf/pdf.hpp"

#include "finish_document.hpp"
#include "page_surface.hpp"
#include "pdf_renderer.hpp"
#include "renderer_core/cairo_handles.hpp"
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

struct Sink {
  std::string bytes;
};

// An exception must not unwind through cairo's C code, so running out of memory becomes a status,
// which the checks in render_to_pdf then turn into an error.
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

// The bounds are strict: zero, negative sizes, NaN, infinity and the largest float itself are
// refused.
bool valid_page_extent(float v) {
  return std::isfinite(v) && v > 0 && v < std::numeric_limits<float>::max();
}

base::Status draw_page(PdfRenderer& renderer, PageSurface& surface, const scene::Scene& s, float w, float h) {
  if (const auto background = render_rules::rect_path(w, h))
    surface.fill_path(*background, colour_bytes(s.fill_color), clamp_opacity(s.fill_color.a));
  return renderer.render_children(surface, s.children, AffineTransform::identity(), 1.0f);
}

}  // namespace

base::Result<std::string> render_to_pdf(std::span<const scene::Scene* const> scenes) {
  Sink sink;  // outlives the writer, which may still write into it while being destroyed
  renderer_core::cairo::SurfacePtr document{
      cairo_pdf_surface_create_for_stream(append_bytes, &sink, kDefaultPageWidth, kDefaultPageHeight)};
  if (const auto status = cairo_surface_status(document.get()); status != CAIRO_STATUS_SUCCESS)
    return base::fail(serialization_error(status));
  PdfRenderer renderer;

  for (const scene::Scene* s : scenes) {
    const float w = static_cast<float>(s->width);
    const float h = static_cast<float>(s->height);
    if (!valid_page_extent(w) || !valid_page_extent(h)) return base::fail("invalid scene dimensions");
    // The size applies to the page about to be drawn, so it must be set before anything is drawn
    // on it.
    cairo_pdf_surface_set_size(document.get(), w, h);
    renderer_core::cairo::ContextPtr cr{cairo_create(document.get())};
    PageSurface surface(cr.get(), {0, 0, w, h});
    TV_TRY_STATUS(draw_page(renderer, surface, *s, w, h));
    cairo_show_page(cr.get());
    renderer.text.forms.page_done();
    // A cairo context keeps its first error and ignores later drawing, so one check per page
    // catches a failure in any of its calls.
    if (const auto status = cairo_status(cr.get()); status != CAIRO_STATUS_SUCCESS)
      return base::fail(serialization_error(status));
  }

  cairo_surface_finish(document.get());
  if (const auto status = cairo_surface_status(document.get()); status != CAIRO_STATUS_SUCCESS)
    return base::fail(serialization_error(status));
  // Destroying the surface here ends the writer's use of the sink before its bytes are edited.
  document.reset();
  // Edited in the sink itself: g++ 12 at -O2 takes a string moved out of it for uninitialised.
  TV_TRY_STATUS(finish_document(sink.bytes, renderer.text.forms));
  return std::move(sink.bytes);
}

base::Result<std::string> render_to_pdf(std::span<const scene::Scene> scenes) {
  std::vector<const scene::Scene*> refs;
  refs.reserve(scenes.size());
  for (const scene::Scene& s : scenes) refs.push_back(&s);
  return render_to_pdf(refs);
}

}  // namespace renderer_pdf
