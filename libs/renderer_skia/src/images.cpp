#include "images.hpp"

#include "base/overloaded.hpp"
#include "base/text.hpp"
#include "pixmap_impl.hpp"
#include "renderer_core/svg_trial.hpp"
#include "svg_raster_cache.hpp"
#include "svg_raster_policy.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

namespace renderer_skia::render {

namespace image_cache = renderer_core::image_cache;
namespace image_placement = renderer_core::image_placement;
namespace render_rules = renderer_core::render_rules;

namespace {

constexpr float kOpaqueTolerance = 1e-6f;

// The picture in the rasteriser's own layout, reduced by 2^level_x across and 2^level_y down (each pixel the
// mean of its block, edge blocks cut short), or nullopt when it has no pixels, is larger than a pixmap may
// be, or its buffer does not match its size.
std::optional<pixmap::Pixmap> to_pixmap(const image_cache::RawPixmap& image, unsigned level_x = 0,
                                        unsigned level_y = 0) {
  if (image.pixels.size() != std::uint64_t{image.width} * image.height * 4) return std::nullopt;
  const auto reduced = [](std::uint32_t side, unsigned level) {
    return static_cast<std::uint32_t>((std::uint64_t{side} + (std::uint64_t{1} << level) - 1) >> level);
  };
  const std::uint32_t width = reduced(image.width, level_x), height = reduced(image.height, level_y);
  auto out = pixmap::Pixmap::create(width, height);
  if (!out) return std::nullopt;
  const auto& impl = out->impl();
  cairo_surface_flush(impl.get());
  const auto word = [](const std::uint8_t* p) {
    return std::uint32_t{p[3]} << 24 | std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
  };
  if (level_x == 0 && level_y == 0) {
    const std::uint8_t* src = image.pixels.data();
    for (std::uint32_t y = 0; y < height; ++y) {
      std::uint32_t* row = impl.row(y);
      for (std::uint32_t x = 0; x < width; ++x, src += 4) row[x] = word(src);
    }
  } else {
    std::vector<std::uint64_t> sums(std::size_t{width} * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
      std::fill(sums.begin(), sums.end(), 0);
      const std::uint32_t first_row = y << level_y;
      const std::uint32_t rows = std::min<std::uint32_t>(image.height - first_row, 1u << level_y);
      for (std::uint32_t r = first_row; r < first_row + rows; ++r) {
        const std::uint8_t* src = image.pixels.data() + std::size_t{r} * image.width * 4;
        for (std::uint32_t x = 0; x < image.width; ++x, src += 4) {
          std::uint64_t* sum = &sums[std::size_t{x >> level_x} * 4];
          for (int c = 0; c < 4; ++c) sum[c] += src[c];
        }
      }
      std::uint32_t* row = impl.row(y);
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint64_t columns =
            std::min<std::uint64_t>(image.width - (std::uint64_t{x} << level_x), std::uint64_t{1} << level_x);
        const std::uint64_t count = columns * rows;
        std::uint8_t mean[4];
        for (int c = 0; c < 4; ++c)
          mean[c] = static_cast<std::uint8_t>((sums[std::size_t{x} * 4 + c] + count / 2) / count);
        row[x] = word(mean);
      }
    }
  }
  cairo_surface_mark_dirty(impl.get());
  return std::move(*out);
}

// The rasteriser samples a source only while the source's extent plus half a target pixel, both in source
// pixels, stays within its 16.16 fixed-point range; past it, it draws nothing at all (a picture 32,767
// pixels wide is not drawn even at one target pixel per pixel). A picture whose extent comes near that is
// drawn from a reduced copy.
constexpr double kSampledExtent = 32000;
constexpr unsigned kMaxLevel = 31;

// log2 of the reduction of a side of `side` pixels drawn at `scale` target pixels per pixel: 0 where the
// rasteriser samples the side as it is (every ordinary picture), else the first level it samples, or the
// level where the copy is drawn at half to full size when that is further: that way the reduction, which
// averages, does the shrinking, and the bilinear sampling skips no pixels.
unsigned reduction_level(std::uint32_t side, double scale) {
  if (!(scale > 0) || !std::isfinite(scale)) return 0;
  const auto fits = [&](unsigned level) {
    const double factor = std::ldexp(1.0, static_cast<int>(level));
    return std::ceil(side / factor) + 1 / (scale * factor) <= kSampledExtent;
  };
  if (fits(0)) return 0;
  unsigned level = 1;
  while (level < kMaxLevel && !fits(level)) ++level;
  while (level < kMaxLevel && scale * std::ldexp(1.0, static_cast<int>(level) + 1) <= 1) ++level;
  return level;
}

// Draws the w × h surface under `m`: the rectangle it covers is filled (edges anti-aliased) with the
// surface sampled by `filter`, padded at its border so edge pixels do not fade into transparency.
void paint_surface(Canvas& canvas, cairo_surface_t* surface, double w, double h, const AffineTransform& m,
                   cairo_filter_t filter, double opacity) {
  if (!render_rules::is_invertible(m) || !render_rules::picture_in_reach(w, h, m, canvas.area())) return;
  cairo_t* cr = canvas.cr();
  renderer_core::cairo::SaveGuard guard(cr);
  set_matrix(cr, m);
  cairo_set_source_surface(cr, surface, 0, 0);
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_pattern_set_filter(cairo_get_source(cr), filter);
  cairo_new_path(cr);
  cairo_rectangle(cr, 0, 0, w, h);
  if (opacity >= 1.0) {
    cairo_fill(cr);
  } else {
    cairo_clip(cr);
    cairo_paint_with_alpha(cr, opacity);
  }
}

std::uint32_t offscreen_extent(float v) {
  const auto pixels = base::text::saturating_cast<std::uint32_t>(std::ceil(static_cast<double>(v)));
  return std::max<std::uint32_t>(pixels, 1);
}

// Where a picture draws, in node units: its box (0, 0)–(ceil w, ceil h), and for an SVG picture what it
// draws beyond the box too.
struct DrawnExtent {
  double left = 0, top = 0, right = 0, bottom = 0;
};

DrawnExtent box_extent(const ImagePlacement& placement) {
  return {0, 0, static_cast<double>(offscreen_extent(placement.width)),
          static_cast<double>(offscreen_extent(placement.height))};
}

// The box and the document's ink under the placement, with a target pixel either way for the anti-aliased
// edges of the ink (N maps node units to target pixels); without bound when the ink is not known.
DrawnExtent svg_extent(const image_cache::SvgDocument& document, const ImagePlacement& placement,
                       const AffineTransform& n) {
  DrawnExtent out = box_extent(placement);
  const svg_raster::InkExtents ink = svg_raster::ink_extents(document);
  if (!(ink.right > ink.left) || !(ink.bottom > ink.top)) return out;
  const AffineTransform to_node = placement.picture_to_node();
  const double x0 = to_node.a * ink.left + to_node.e, x1 = to_node.a * ink.right + to_node.e;
  const double y0 = to_node.d * ink.top + to_node.f, y1 = to_node.d * ink.bottom + to_node.f;
  const double pad_x = std::max(1.0, 1 / std::hypot(double{n.a}, double{n.b}));
  const double pad_y = std::max(1.0, 1 / std::hypot(double{n.c}, double{n.d}));
  out.left = std::min(out.left, std::floor(std::min(x0, x1) - pad_x));
  out.top = std::min(out.top, std::floor(std::min(y0, y1) - pad_y));
  out.right = std::max(out.right, std::ceil(std::max(x0, x1) + pad_x));
  out.bottom = std::max(out.bottom, std::ceil(std::max(y0, y1) + pad_y));
  return out;
}

// The part of a translucent picture's drawn extent that its offscreen holds, in node units: the extent cut
// to what N shows of the target, rounded out to whole units, sampled once per node unit, or once per
// target pixel along an axis that N shrinks. Where N does not shrink and the extent's corner is on the
// target this is the whole extent at one pixel per unit; it is never more than the target can show.
struct OffscreenGrid {
  float left = 0, top = 0;       // whole node units
  float step_x = 1, step_y = 1;  // node units per offscreen pixel
  std::uint32_t width = 1, height = 1;

  // Node units to offscreen pixels, and back.
  [[nodiscard]] AffineTransform from_node() const {
    return render_rules::translation(-left, -top).concat({1 / step_x, 0, 0, 1 / step_y, 0, 0});
  }
  [[nodiscard]] AffineTransform to_node() const {
    return AffineTransform{step_x, 0, 0, step_y, 0, 0}.concat(render_rules::translation(left, top));
  }
};

std::optional<OffscreenGrid> offscreen_grid(const DrawnExtent& drawn, const AffineTransform& n,
                                            const renderer_core::render_rules::DeviceArea& target) {
  const double det = double{n.a} * n.d - double{n.b} * n.c;
  const double l = target.left, t = target.top, r = target.right, b = target.bottom;
  double min_x = INFINITY, min_y = INFINITY, max_x = -INFINITY, max_y = -INFINITY;
  const std::pair<double, double> corners[] = {{l, t}, {r, t}, {l, b}, {r, b}};
  for (const auto& [px, py] : corners) {
    const double dx = px - n.e, dy = py - n.f;
    const double x = (n.d * dx - n.c * dy) / det, y = (n.a * dy - n.b * dx) / det;
    min_x = std::min(min_x, x);
    max_x = std::max(max_x, x);
    min_y = std::min(min_y, y);
    max_y = std::max(max_y, y);
  }
  const double left = std::max(drawn.left, std::floor(min_x)), top = std::max(drawn.top, std::floor(min_y));
  const double right = std::min(drawn.right, std::ceil(max_x));
  const double bottom = std::min(drawn.bottom, std::ceil(max_y));
  if (!(right > left) || !(bottom > top)) return std::nullopt;  // nothing of the box is on the target
  OffscreenGrid grid;
  grid.left = static_cast<float>(left);
  grid.top = static_cast<float>(top);
  const double sx = std::hypot(double{n.a}, double{n.b}), sy = std::hypot(double{n.c}, double{n.d});
  grid.step_x = sx < 1 ? static_cast<float>(1 / sx) : 1.0f;
  grid.step_y = sy < 1 ? static_cast<float>(1 / sy) : 1.0f;
  grid.width = offscreen_extent(static_cast<float>((right - left) / grid.step_x));
  grid.height = offscreen_extent(static_cast<float>((bottom - top) / grid.step_y));
  return grid;
}

// The direct or the offscreen way of drawing a placed picture; `draw(canvas, m)` draws the picture onto
// `canvas` with picture units mapped by `m`.
// `extent()` gives the picture's DrawnExtent, asked for only when the picture is translucent.
template <class Extent, class DrawPicture>
void draw_placed(const ImagePlacement& placement, Extent&& extent, const AffineTransform& n, Canvas& target,
                 float alpha, DrawPicture&& draw) {
  if (std::fabs(alpha - 1.0f) < kOpaqueTolerance) {
    draw(target, placement.picture_to_node().concat(n));
    return;
  }
  const float opacity = std::isnan(alpha) ? 0.0f : std::clamp(alpha, 0.0f, 1.0f);
  if (opacity <= 0.0f || !render_rules::is_invertible(n)) return;
  const auto grid = offscreen_grid(extent(), n, target.picture());
  if (!grid) return;
  auto offscreen = pixmap::Pixmap::create(grid->width, grid->height);
  if (!offscreen) return;
  {
    auto canvas = Canvas::create(*offscreen);
    if (!canvas) return;
    draw(*canvas, placement.picture_to_node().concat(grid->from_node()));
  }
  paint_surface(target, offscreen->impl().get(), offscreen->width(), offscreen->height(),
                grid->to_node().concat(n), CAIRO_FILTER_NEAREST, opacity);
}

}  // namespace

void render_raster_pixmap(const image_cache::RawPixmap& image, const ImagePlacement& placement,
                          const AffineTransform& n, Canvas& target, float alpha) {
  const auto extent = [&] { return box_extent(placement); };
  draw_placed(placement, extent, n, target, alpha, [&](Canvas& canvas, const AffineTransform& m) {
    const unsigned level_x = reduction_level(image.width, std::hypot(double{m.a}, double{m.b}));
    const unsigned level_y = reduction_level(image.height, std::hypot(double{m.c}, double{m.d}));
    const auto picture = to_pixmap(image, level_x, level_y);
    if (!picture) return;
    // A reduced copy covers what the whole picture covers.
    const AffineTransform to_picture{
        static_cast<float>(image.width) / static_cast<float>(picture->width()),   0, 0,
        static_cast<float>(image.height) / static_cast<float>(picture->height()), 0, 0};
    paint_surface(canvas, picture->impl().get(), picture->width(), picture->height(),
                  level_x == 0 && level_y == 0 ? m : to_picture.concat(m), CAIRO_FILTER_BILINEAR, 1.0);
  });
}

base::Status render_svg_tree(const image_cache::SvgDocument& document, const ImagePlacement& placement,
                             const AffineTransform& n, Canvas& target, float alpha) {
  const auto natural = document.size();
  base::Status drawn;
  const auto extent = [&] { return svg_extent(document, placement, n); };
  draw_placed(placement, extent, n, target, alpha, [&](Canvas& canvas, AffineTransform m) {
    if (!render_rules::is_invertible(m) ||
        !render_rules::picture_in_reach(natural.width, natural.height, m, canvas.area()))
      return;
    if (auto cached = svg_raster::draw(document, canvas, m); !cached || *cached) {
      if (!cached) drawn = tl::make_unexpected(std::move(cached).error());
      return;
    }
    set_matrix(canvas.cr(), m);
    // The viewport is the natural size, so the document's own aspect handling changes nothing and the
    // placement's scale alone decides the stretch.
    drawn = document.render(canvas.cr(), natural.width, natural.height);
  });
  return drawn;
}

void draw_glyph_bitmap(Canvas& canvas, const renderer_core::text_layout::GlyphBitmap& bitmap, float y,
                       const AffineTransform& n, float alpha) {
  if (!bitmap.pixels || alpha <= 0.0f) return;
  const auto picture = to_pixmap(*bitmap.pixels);
  if (!picture) return;
  const AffineTransform to_line{
      bitmap.width / static_cast<float>(picture->width()),   0,        0,
      bitmap.height / static_cast<float>(picture->height()), bitmap.x, bitmap.y + y};
  paint_surface(canvas, picture->impl().get(), picture->width(), picture->height(), to_line.concat(n),
                CAIRO_FILTER_BILINEAR, alpha);
}

void draw_image(const renderer_core::scene::Image& image, Canvas& canvas, const AffineTransform& n,
                float opacity) {
  const auto plan = image_placement::plan_image(image, opacity);
  for (const auto& draw : plan.draws) {
    std::visit(base::Overloaded{[&](const image_placement::RasterDraw& d) {
                                  render_raster_pixmap(*d.pixmap, d.placement, n, canvas, d.alpha);
                                },
                                [&](const image_placement::SvgDraw& d) {
                                  // The frame goes on without the picture.
                                  if (auto drawn = render_svg_tree(*d.document, d.placement, d.transform(n),
                                                                   canvas, d.alpha);
                                      !drawn)
                                    renderer_core::svg_trial::warn_skipped("renderer_skia", image.path.view(),
                                                                           drawn.error());
                                }},
               draw);
  }
}

}  // namespace renderer_skia::render
