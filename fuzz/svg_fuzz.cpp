// SVG documents: the layer scan and rewrite of the raw text, parsing (plain and gzip) and drawing into a
// small surface, as the image cache and the renderers use them.
#include "gzip_check.hpp"
#include "renderer_core/image_cache.hpp"
#include "renderer_core/resources.hpp"
#include "svg_layers.hpp"

#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace {

struct SurfaceDestroy {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextDestroy {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};

void parse_and_draw(std::string bytes) {
  using renderer_core::image_cache::SvgDocument;
  auto document = SvgDocument::parse(std::move(bytes));
  if (!document) return;
  const std::unique_ptr<cairo_surface_t, SurfaceDestroy> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 32, 32));
  const std::unique_ptr<cairo_t, ContextDestroy> cr(cairo_create(surface.get()));
  (void)document->render(cr.get(), 32, 32);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  renderer_core::resources::Resources::init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace renderer_core::image_cache;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto names = svg_layer_names(bytes);
  if (names && !names->empty()) {
    const auto rewritten = hide_other_layers(bytes, names->front());
    if (rewritten) parse_and_draw(*rewritten);
  }
  parse_and_draw(bytes);
  return 0;
}
