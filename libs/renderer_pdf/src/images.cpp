#include "base/log.hpp"
#include "base/overloaded.hpp"
#include "pdf_renderer.hpp"
#include "renderer_core/image_placement.hpp"
#include "renderer_core/render_rules.hpp"
#include "renderer_core/svg_links.hpp"
#include "renderer_core/svg_trial.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace renderer_pdf {

namespace image_cache = renderer_core::image_cache;
namespace image_placement = renderer_core::image_placement;
namespace render_rules = renderer_core::render_rules;

namespace {

constexpr std::string_view kTarget = "renderer_pdf";
// The writer's image surfaces have at most this many pixels a side.
constexpr std::uint32_t kMaxImageSide = 32767;

// The writer embeds the file's own JPEG data in place of the pixels (which are its exact decoding, so a
// viewer draws the same). The surface holds a reference to the data for as long as it lives.
void keep_jpeg_data(cairo_surface_t* image, const std::shared_ptr<const std::string>& jpeg) {
  auto* held = new std::shared_ptr<const std::string>(jpeg);
  const auto release = [](void* data) { delete static_cast<std::shared_ptr<const std::string>*>(data); };
  if (cairo_surface_set_mime_data(image, CAIRO_MIME_TYPE_JPEG,
                                  reinterpret_cast<const unsigned char*>((*held)->data()), (*held)->size(),
                                  release, held) != CAIRO_STATUS_SUCCESS)
    release(held);
}

bool drawable_size(image_cache::ImageSize drawn) {
  return std::isfinite(drawn.width) && std::isfinite(drawn.height) && drawn.width > 0 && drawn.height > 0;
}

// Draws under N ∘ T(offset), inside a transparency group unless the opacity is within the tolerance of 1
// (a NaN opacity draws fully opaque).
template <class Draw>
void draw_placed(PageSurface& surface, const ImagePlacement& placement, const AffineTransform& transform,
                 float opacity, Draw&& draw) {
  const auto pushed = push_transform_guarded(
      surface, render_rules::translation(placement.offset_x, placement.offset_y).concat(transform));
  if (!pushed) return;
  if (std::fabs(opacity - 1.0f) > kOpaqueTolerance) {
    surface.push_opacity(std::clamp(opacity, 0.0f, 1.0f));
    const PopGuard group(surface);
    draw();
  } else {
    draw();
  }
}

// How far the page may stretch an SVG picture with text for the font engine still to take the fonts it
// asks for: beyond it (a picture 10 wide and 5000 high, or one enlarged 60 times) the engine fails, and
// the writer's error ends the whole document.
constexpr double kMaxTextStretch = 16;

// Draws an SVG picture under the context's matrix. A picture with text under a stretch beyond
// kMaxTextStretch is drawn into a recording at the stretch's uniform part, limited to it, and the recording
// painted under the rest (its text becomes outlines there). A drawing that fails leaves nothing behind.
base::Status draw_svg_isolated(cairo_t* cr, const image_cache::SvgDocument& document,
                               image_cache::ImageSize own) {
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  const double sum = m.xx * m.xx + m.yx * m.yx + m.xy * m.xy + m.yy * m.yy;
  const double det = std::fabs(m.xx * m.yy - m.xy * m.yx);
  const double root = std::sqrt(std::max(sum * sum - 4 * det * det, 0.0));
  const double largest = std::sqrt((sum + root) / 2), smallest = std::sqrt(std::max((sum - root) / 2, 0.0));
  const bool text = document.bytes().find("<text") != std::string_view::npos;
  if (!text || (largest <= kMaxTextStretch && largest <= kMaxTextStretch * smallest)) {
    return document.render(cr, own.width, own.height);
  }
  const double uniform = std::clamp(std::sqrt(det), 1 / kMaxTextStretch, kMaxTextStretch);
  renderer_core::cairo::SurfacePtr recording{
      cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, nullptr)};
  renderer_core::cairo::ContextPtr record{cairo_create(recording.get())};
  cairo_scale(record.get(), uniform, uniform);
  const auto drawn = document.render(record.get(), own.width, own.height);
  cairo_status_t status = cairo_status(record.get());
  record.reset();
  if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(recording.get());
  if (!drawn) return drawn;
  if (status != CAIRO_STATUS_SUCCESS) return base::fail(cairo_status_to_string(status));
  cairo_save(cr);
  cairo_scale(cr, 1 / uniform, 1 / uniform);
  cairo_set_source_surface(cr, recording.get(), 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  return {};
}

std::string layer_key(std::string_view path, std::string_view layer) {
  std::string key(path);
  key += '\0';
  key += "ora";
  key += '\0';
  key += layer;
  return key;
}

}  // namespace

// The writer takes premultiplied pixels and divides the alpha out itself when it embeds them; a colour
// above its alpha (not a premultiplied value) is limited to it, so that division cannot overflow.
renderer_core::cairo::SurfacePtr to_writer_image(const image_cache::RawPixmap& pixmap) {
  if (pixmap.width == 0 || pixmap.height == 0 || pixmap.width > kMaxImageSide ||
      pixmap.height > kMaxImageSide || pixmap.pixels.size() != std::size_t{pixmap.width} * pixmap.height * 4)
    return nullptr;
  // A JPEG is opaque: without an alpha channel the writer adds no soft mask to its data.
  const cairo_format_t format = pixmap.jpeg ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32;
  renderer_core::cairo::SurfacePtr image{
      cairo_image_surface_create(format, static_cast<int>(pixmap.width), static_cast<int>(pixmap.height))};
  if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  cairo_surface_flush(image.get());
  unsigned char* data = cairo_image_surface_get_data(image.get());
  const int stride = cairo_image_surface_get_stride(image.get());
  const std::uint8_t* src = pixmap.pixels.data();
  for (std::uint32_t y = 0; y < pixmap.height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (std::uint32_t x = 0; x < pixmap.width; ++x, src += 4) {
      const std::uint8_t a = src[3];
      row[x] = std::uint32_t{a} << 24 | std::uint32_t{std::min(src[0], a)} << 16 |
               std::uint32_t{std::min(src[1], a)} << 8 | std::min(src[2], a);
    }
  }
  cairo_surface_mark_dirty(image.get());
  if (pixmap.jpeg) keep_jpeg_data(image.get(), pixmap.jpeg);
  return image;
}

void PdfRenderer::draw_raster_pixmap(PageSurface& surface, const std::string& key,
                                     const image_cache::RawPixmap& pixmap, const ImagePlacement& placement,
                                     float opacity, const AffineTransform& transform) {
  auto found = images.find(key);
  if (found == images.end()) {
    renderer_core::cairo::SurfacePtr image = to_writer_image(pixmap);
    if (!image) return;
    found = images.emplace(key, std::move(image)).first;
  }
  // The drawn size of the picture, not the node's box: drawn stretched, nothing of it is cut off.
  const image_cache::ImageSize drawn =
      placement.drawn_size({static_cast<float>(pixmap.width), static_cast<float>(pixmap.height)});
  if (!drawable_size(drawn)) return;
  cairo_surface_t* image = found->second.get();
  draw_placed(surface, placement, transform, opacity,
              [&] { surface.draw_image(image, drawn.width, drawn.height); });
}

void PdfRenderer::draw_svg_bytes(PageSurface& surface, std::string_view bytes,
                                 const ImagePlacement& placement, const AffineTransform& transform,
                                 float opacity, std::string_view path) {
  // Inside a transparency group (a faded picture, or a faded node above it) the writer cannot hold a
  // link's tags (it crashes on them at a later page), so the picture is drawn there as it looks, without
  // its links.
  cairo_t* cr = surface.context();
  const bool grouped =
      std::fabs(opacity - 1.0f) > kOpaqueTolerance || cairo_get_group_target(cr) != cairo_get_target(cr);
  const bool compressed = bytes.size() >= 2 && bytes[0] == '\x1f' && bytes[1] == '\x8b';
  const bool may_link = compressed || bytes.find("href") != std::string_view::npos;
  const std::optional<std::string> unlinked =
      may_link ? renderer_core::svg_links::without_links(bytes) : std::nullopt;
  // Outside a group a picture keeps its links, inside a figure of the document's structure: without one
  // the writer refers to a structure element it never writes, and the file is damaged.
  const bool linked = unlinked && !grouped;
  auto document = image_cache::SvgDocument::parse(unlinked && grouped ? *unlinked : std::string(bytes));
  if (!document) {
    TV_WARN(kTarget, fmt::format("SVG re-parse for PDF failed: {}", document.error().message));
    return;
  }
  const image_cache::ImageSize own = document->size();
  const image_cache::ImageSize drawn = placement.drawn_size(own);
  if (!drawable_size(drawn)) return;
  const auto placed = push_transform_guarded(
      surface, render_rules::translation(placement.offset_x, placement.offset_y).concat(transform));
  if (!placed) return;
  // Drawn at its own size into a viewport of that size, so only this stretch decides the shape.
  const auto stretched = push_transform_guarded(
      surface, AffineTransform{drawn.width / own.width, 0, 0, drawn.height / own.height, 0, 0});
  if (!stretched) return;
  cairo_t* page = surface.prepared_context();
  cairo_matrix_t m;
  cairo_get_matrix(page, &m);
  if (!render_rules::picture_in_reach(
          own.width, own.height,
          {static_cast<float>(m.xx), static_cast<float>(m.yx), static_cast<float>(m.xy),
           static_cast<float>(m.yy), static_cast<float>(m.x0), static_cast<float>(m.y0)},
          surface.page()))
    return;
  if (!(std::fabs(opacity - 1.0f) > kOpaqueTolerance)) {
    if (linked) cairo_tag_begin(page, "Figure", "");
    auto made = draw_svg_isolated(page, *document, own);
    if (linked) cairo_tag_end(page, "Figure");
    if (!made) renderer_core::svg_trial::warn_skipped(kTarget, path, made.error());
    return;
  }
  // Faded, it is drawn into a recording of its own and the recording painted faded: the SVG library
  // leaves a turned picture's groups unbalanced inside a group of the page's, which ends the document.
  renderer_core::cairo::SurfacePtr recording{
      cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, nullptr)};
  renderer_core::cairo::ContextPtr record{cairo_create(recording.get())};
  cairo_set_matrix(record.get(), &m);
  auto made = draw_svg_isolated(record.get(), *document, own);
  cairo_status_t status = cairo_status(record.get());
  record.reset();
  if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(recording.get());
  if (made && status != CAIRO_STATUS_SUCCESS) made = base::fail(cairo_status_to_string(status));
  if (!made) {
    renderer_core::svg_trial::warn_skipped(kTarget, path, made.error());
    return;
  }
  cairo_save(page);
  cairo_identity_matrix(page);
  cairo_set_source_surface(page, recording.get(), 0, 0);
  cairo_paint_with_alpha(page, std::clamp(opacity, 0.0f, 1.0f));
  cairo_restore(page);
}

void PdfRenderer::draw_image(PageSurface& surface, const renderer_core::scene::Image& image,
                             const AffineTransform& n, float opacity) {
  const image_placement::ImagePlan plan = image_placement::plan_image(image, opacity);
  for (const image_placement::ImageDraw& draw : plan.draws) {
    std::visit(
        base::Overloaded{[&](const image_placement::RasterDraw& d) {
                           const std::string key =
                               d.layer ? layer_key(image.path.view(), d.layer->name) : image.path.str();
                           draw_raster_pixmap(surface, key, *d.pixmap, d.placement, d.alpha, n);
                         },
                         [&](const image_placement::SvgDraw& d) {
                           draw_svg_bytes(surface, d.document->bytes(), d.placement, d.transform(n), d.alpha,
                                          image.path.view());
                         }},
        draw);
  }
}

}  // namespace renderer_pdf
