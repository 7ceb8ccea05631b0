// The PDF pages, rendered by an independent reader, must look like the raster renderer's frames of the
// same scenes: the two renderers share their drawing rules, and differ only where the rules say so.

#include "renderer_pdf/pdf.hpp"
#include "renderer_skia/png.hpp"
#include "renderer_skia/render.hpp"
#include "support/pdf_tools.hpp"
#include "support/test_fonts.hpp"
#include "support/test_scenes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace renderer_pdf::testing {
namespace {

struct PixelDiff {
  int max_channel_delta = 0;
  std::size_t differing_pixels = 0;  // pixels whose largest channel difference exceeds kEdgeDelta
};

// Anti-aliasing differs between the two rasterisers along edges; inside shapes the colours agree.
constexpr int kEdgeDelta = 48;

PixelDiff compare(const renderer_skia::pixmap::Pixmap& raster, const PageImage& page) {
  PixelDiff diff;
  for (int y = 0; y < page.height; ++y) {
    for (int x = 0; x < page.width; ++x) {
      // Both pictures are opaque: the scenes have opaque backgrounds.
      const auto px = raster.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
      const auto pdf = page.at(x, y);
      const int delta = std::max({std::abs(px.r - pdf[0]), std::abs(px.g - pdf[1]), std::abs(px.b - pdf[2])});
      diff.max_channel_delta = std::max(diff.max_channel_delta, delta);
      if (delta > kEdgeDelta) ++diff.differing_pixels;
    }
  }
  return diff;
}

// On failure both pictures go into the build tree, for a look.
void write_evidence(const std::string& name, const renderer_skia::pixmap::Pixmap& raster,
                    const PdfFile& pdf) {
  const auto dir = std::filesystem::path(TARNIVOLK_BINARY_DIR) / "renderer_pdf_differential";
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
  };
}

TEST(PdfDifferential, PagesMatchTheRasterFrames) {
  renderer_core::test_fonts::init_with_fixture_fonts();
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
    // Edges may differ by a pixel's worth of coverage; the shapes themselves must coincide.
    const std::size_t allowed = raster->pixel_count() / 500;
    if (diff.differing_pixels > allowed) write_evidence(name, *raster, pdf);
    EXPECT_LE(diff.differing_pixels, allowed)
        << name << " (largest difference " << diff.max_channel_delta << ")";
  }
}

}  // namespace
}  // namespace renderer_pdf::testing
