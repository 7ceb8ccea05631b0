// The PDF pages, rendered by an independent reader, must look like the raster renderer's frames of the
// same scenes: the two renderers share their drawing rules, and differ only where the rules say so.

#include "renderer_core/image_cache.hpp"
#include "renderer_pdf/pdf.hpp"
#include "renderer_skia/png.hpp"
#include "renderer_skia/render.hpp"
#include "support/pdf_tools.hpp"
#include "support/test_fonts.hpp"
#include "support/test_scenes.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace renderer_pdf::testing {
namespace {

struct PixelDiff {
  int max_channel_delta = 0;
  std::size_t differing_pixels = 0;  // pixels whose difference exceeds kEdgeDelta
};

// The readers' rasterisers differ along edges: in anti-aliasing, and in which pixel row or column an image
// edge covers. So each page pixel is compared with the raster frame's pixels around it (one pixel either
// way) and counts as matching when one of them agrees within kEdgeDelta.
constexpr int kEdgeDelta = 48;

PixelDiff compare(const renderer_skia::pixmap::Pixmap& raster, const PageImage& page) {
  const auto delta_at = [&](int x, int y, const std::array<int, 3>& pdf) {
    // Both pictures are opaque: the scenes have opaque backgrounds.
    const auto px = raster.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
    return std::max({std::abs(px.r - pdf[0]), std::abs(px.g - pdf[1]), std::abs(px.b - pdf[2])});
  };
  PixelDiff diff;
  for (int y = 0; y < page.height; ++y) {
    for (int x = 0; x < page.width; ++x) {
      const auto pdf = page.at(x, y);
      int best = delta_at(x, y, pdf);
      diff.max_channel_delta = std::max(diff.max_channel_delta, best);
      for (int ny = std::max(y - 1, 0); ny <= std::min(y + 1, page.height - 1); ++ny)
        for (int nx = std::max(x - 1, 0); nx <= std::min(x + 1, page.width - 1); ++nx)
          best = std::min(best, delta_at(nx, ny, pdf));
      if (best > kEdgeDelta) ++diff.differing_pixels;
    }
  }
  return diff;
}

// On failure both pictures go into the build tree, for a look.
void write_evidence(const std::string& name, const renderer_skia::pixmap::Pixmap& raster,
                    const PdfFile& pdf) {
  const auto dir = std::filesystem::path(test_paths::binary_dir()) / "renderer_pdf_differential";
  std::filesystem::create_directories(dir);
  if (auto png = renderer_skia::png::encode_png(raster))
    std::ofstream(dir / (name + "_raster.png"), std::ios::binary) << *png;
  std::filesystem::copy_file(pdf.path(), dir / (name + ".pdf"),
                             std::filesystem::copy_options::overwrite_existing);
}

scene::Style fill_and_stroke(scene::Color fill, scene::Color stroke, double width, double alpha = 1) {
  scene::Style style = filled(fill);
  style.stroke_color = stroke;
  style.stroke_width = width;
  style.alpha = alpha;
  return style;
}

scene::Node curve_path() {
  scene::Path path;
  path.style = fill_and_stroke({0.9f, 0.6f, 0.1f, 1}, {0.1f, 0.1f, 0.4f, 1}, 3);
  path.children = {scene::MoveCommand{0, 20, 150}, scene::CubicCommand{0, 120, 150, 30, -60, -30, -60},
                   scene::LineCommand{0, 70, 190}, scene::CloseCommand{}};
  return {0, path};
}

scene::Node cropped_path() {
  scene::Path path;
  path.style = stroked({0.2f, 0.6f, 0.2f, 1}, 4);
  path.crop_start = 0.25;
  path.crop_end = 0.9;
  path.children = {scene::MoveCommand{0, 140, 110}, scene::LineCommand{0, 190, 110},
                   scene::LineCommand{0, 190, 190}, scene::LineCommand{0, 140, 190}};
  return {0, path};
}

scene::Node faded(scene::Node node, double alpha) {
  image_of(node).alpha = alpha;
  return node;
}

scene::Node kept_aspect(scene::Node node) {
  image_of(node).keep_aspect = true;
  return node;
}

// Pictures of solid blocks, so that the two readers' sampling can differ only along block edges.
void store_pictures() {
  namespace image_cache = renderer_core::image_cache;
  const auto blocks = [](std::uint32_t w, std::uint32_t h, std::uint32_t split,
                         std::array<std::uint8_t, 4> left, std::array<std::uint8_t, 4> right) {
    image_cache::RawPixmap out{{}, w, h, nullptr};
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        const auto& c = x < split ? left : right;
        out.pixels.insert(out.pixels.end(), c.begin(), c.end());
      }
    return out;
  };
  image_cache::cache_store(image_cache::ImageKey::whole("pdf-diff/halves.png"),
                           {blocks(40, 20, 20, {200, 30, 30, 255}, {0, 0, 128, 128}), nullptr, {40, 20}});
  image_cache::OraLayers layers;
  layers.push_back({"back", 0, 0, blocks(16, 16, 16, {20, 120, 20, 255}, {})});
  layers.push_back({"front", 4, 4, blocks(8, 8, 8, {250, 250, 250, 255}, {})});
  auto names = std::make_shared<std::vector<scene::SharedStr>>();
  names->emplace_back("back");
  names->emplace_back("front");
  image_cache::cache_store(image_cache::ImageKey::whole("pdf-diff/stack.ora"),
                           {std::move(layers), names, {16, 16}});
}

std::vector<scene::Scene> scenes() {
  scene::Group turned = box(150, 20, 60, 40);
  turned.rotation = 30;
  turned.pivot_x = turned.pivot_y = 0.5;
  turned.scale_x = 1.2;
  turned.alpha = 0.6;
  scene::Group clipped = box(20, 20, 100, 80);
  clipped.clip_x = 0.1;
  clipped.clip_y = 0.2;
  clipped.clip_w = 0.6;
  clipped.clip_h = 0.5;
  scene::Group nested = box(10, 10, 40, 40);
  nested.alpha = 0.5;
  nested.scale_y = 0.5;
  return {
      make_scene(
          240, 200,
          {
              rect_node(10, 10, 80, 50, fill_and_stroke({0.2f, 0.4f, 0.8f, 1}, {0, 0, 0, 1}, 2)),
              ellipse_node(100, 60, 120, 50, fill_and_stroke({0.8f, 0.2f, 0.3f, 0.7f}, {0, 0.3f, 0, 1}, 5)),
              group_node(turned, {rect_node(0, 0, 60, 40, filled({0.1f, 0.7f, 0.5f, 1})),
                                  rect_node(20, 10, 40, 40, filled({0.9f, 0.9f, 0.1f, 1}))}),
              curve_path(),
              cropped_path(),
          },
          {0.95f, 0.95f, 0.9f, 1}),
      make_scene(
          150, 120,
          {
              group_node(clipped, {ellipse_node(0, 0, 100, 80, filled({0.5f, 0.1f, 0.6f, 1})),
                                   group_node(nested, {rect_node(0, 0, 40, 40, filled({1, 1, 1, 1}))})}),
              rect_node(100, 90, 40, 20, fill_and_stroke({0, 0, 0, 1}, {1, 0, 0, 1}, 2, 0.5)),
          },
          {0.2f, 0.2f, 0.25f, 1}),
      make_scene(
          160, 120,
          {
              text_node(5, 5,
                        {text_line({text_span("Tarni", scene::Color{0.1f, 0.1f, 0.5f, 1})}),
                         scene::TextGroup{}, text_line({text_span("int x", scene::Color{0, 0, 0, 1}, true)})},
                        "cpp"),
              faded(image_node("pdf-diff/halves.png", 80, 5, 40, 20), 0.6),
              kept_aspect(image_node("pdf-diff/halves.png", 80, 30, 60, 30)),
              image_node("pdf-diff/stack.ora", 130, 60, 16, 16),
              image_node(test_paths::fixtures() + "/images/layers.svg", 0, 90, 90, 30),
          },
          {0.9f, 0.9f, 0.9f, 1}),
  };
}

TEST(PdfDifferential, PagesMatchTheRasterFrames) {
  renderer_core::test_fonts::init_with_fixture_fonts();
  store_pictures();
  const auto all = scenes();
  auto bytes = render_to_pdf(all);
  ASSERT_TRUE(bytes) << bytes.error().message;
  const PdfFile pdf(*bytes);
  ASSERT_EQ(pdf.page_count(), static_cast<int>(all.size()));
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string name = "scene" + std::to_string(i);
    auto raster = renderer_skia::render::RasterRenderer::render_scene(all[i], 1.0f);
    ASSERT_TRUE(raster) << raster.error().message;
    const PageImage page = pdf.render(static_cast<int>(i) + 1);
    ASSERT_EQ(page.width, static_cast<int>(raster->width())) << name;
    ASSERT_EQ(page.height, static_cast<int>(raster->height())) << name;
    const PixelDiff diff = compare(*raster, page);
    // Beyond that slack the pictures must coincide.
    const std::size_t allowed = raster->pixel_count() / 1000;
    if (diff.differing_pixels > allowed) write_evidence(name, *raster, pdf);
    EXPECT_LE(diff.differing_pixels, allowed)
        << name << " (largest difference " << diff.max_channel_delta << ")";
  }
}

}  // namespace
}  // namespace renderer_pdf::testing
