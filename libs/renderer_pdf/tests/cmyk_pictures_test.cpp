// CMYK JPEGs, as print programs write them, drawn in their RGB colours on PDF pages and in frames alike.

#include "renderer_core/image_cache.hpp"
#include "renderer_pdf/pdf.hpp"
#include "renderer_skia/render.hpp"
#include "support/image_fixtures.hpp"
#include "support/pdf_tools.hpp"
#include "support/test_fonts.hpp"
#include "support/test_scenes.hpp"

#include "base/fs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <span>

namespace renderer_pdf::testing {
namespace {

using Rgb = std::array<int, 3>;

// In block order: top left, top right, bottom left, bottom right. Each colour needs a channel
// above 0, because blocks_in_cmyk() divides by the largest one.
constexpr Rgb kColours[4] = {{200, 40, 90}, {20, 160, 230}, {250, 250, 250}, {30, 30, 30}};

// 16 x 16 pixels of four flat 8x8 blocks, in CMYK as a print program converts them.
std::vector<std::uint8_t> blocks_in_cmyk() {
  std::vector<std::uint8_t> cmyk;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      const Rgb& rgb = kColours[(y >= 8 ? 2 : 0) + (x >= 8 ? 1 : 0)];
      // Black takes the grey share common to all three inks: {200, 40, 90} gives k = 55, and the
      // inks are then scaled by 255 / 200 to 0, 204 and 140. Multiplying back, (255 - 204) * 200 /
      // 255 is 40 again.
      const int k = 255 - std::max({rgb[0], rgb[1], rgb[2]});
      for (const int c : rgb)
        cmyk.push_back(static_cast<std::uint8_t>(std::lround((255.0 - c - k) * 255.0 / (255 - k))));
      cmyk.push_back(static_cast<std::uint8_t>(k));
    }
  return cmyk;
}

// The largest difference in a single channel, so a limit on it holds for each channel: {200, 40,
// 90} against {198, 43, 90} gives 3.
int delta(const Rgb& a, const Rgb& b) {
  return std::max({std::abs(a[0] - b[0]), std::abs(a[1] - b[1]), std::abs(a[2] - b[2])});
}

TEST(CmykPictures, MatchTheirRgbColoursInFramesAndOnPages) {
  renderer_core::test_fonts::init_with_fixture_fonts();
  auto dir = base::fs::TempDirGuard::create("tarnivolk-cmyk-");
  ASSERT_TRUE(dir);
  for (const auto& [name, form] : {std::pair{"plain", fixtures::CmykForm::plain},
                                   std::pair{"adobe_cmyk", fixtures::CmykForm::adobe_cmyk},
                                   std::pair{"adobe_ycck", fixtures::CmykForm::adobe_ycck}}) {
    // A path for each form, so that a picture cached by path cannot stand in for another form's.
    const auto path = dir->path() / (std::string(name) + ".jpg");
    fixtures::write_file(path, fixtures::cmyk_jpeg(16, 16, blocks_in_cmyk(), form));
    // Drawn four times as large, so each block's middle is far from where the blocks blend.
    const auto scene = make_scene(64, 64, {image_node(path.string(), 0, 0, 64, 64)});

    auto frame = renderer_skia::render::RasterRenderer::render_scene(scene, 1.0f);
    ASSERT_TRUE(frame) << frame.error().message;
    auto pdf_bytes = render_to_pdf(std::span(&scene, 1));
    ASSERT_TRUE(pdf_bytes) << pdf_bytes.error().message;
    const PageImage page = PdfFile(*pdf_bytes).render(1);
    // At this width page and frame pixels coincide, so the same x and y serve both below.
    ASSERT_EQ(page.width, 64) << name;

    for (int block = 0; block < 4; ++block) {
      // A block covers 32 pixels here, with its middle at 16 or 48. The 16 x 16 pixels checked
      // around it stay 8 pixels, two of the JPEG's, from the neighbouring blocks.
      const int cx = block % 2 == 0 ? 16 : 48, cy = block < 2 ? 16 : 48;
      for (int y = cy - 8; y < cy + 8; ++y)
        for (int x = cx - 8; x < cx + 8; ++x) {
          const auto px = frame->pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
          // The 3 leaves room for rounding and JPEG loss.
          ASSERT_LE(delta({px.r, px.g, px.b}, kColours[block]), 3) << name << " frame at " << x << "," << y;
          ASSERT_LE(delta(page.at(x, y), kColours[block]), 3) << name << " page at " << x << "," << y;
        }
    }
  }
}

}  // namespace
}  // namespace renderer_pdf::testing
