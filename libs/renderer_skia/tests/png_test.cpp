#include "renderer_skia/png.hpp"

#include "renderer_skia/pixmap.hpp"
#include "support/png_decode.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using renderer_skia::pixmap::Pixmap;
using renderer_skia::pixmap::Rgba8;

struct SizeCase {
  std::string name;
  std::uint32_t width, height;
  bool ok;
  friend void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }
};
class PixmapSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(PixmapSizeTest, CreatesOnlyWithinLimits) {
  const auto& c = GetParam();
  auto pixmap = Pixmap::create(c.width, c.height);
  ASSERT_EQ(pixmap.has_value(), c.ok) << (pixmap ? "" : pixmap.error().message);
  if (c.ok) {
    EXPECT_EQ(pixmap->width(), c.width);
    EXPECT_EQ(pixmap->pixel(c.width - 1, c.height - 1), Rgba8{});  // starts transparent
  }
}

INSTANTIATE_TEST_SUITE_P(Pixmap, PixmapSizeTest,
                         ::testing::Values(SizeCase{"one_pixel", 1, 1, true},
                                           SizeCase{"zero_width", 0, 5, false},
                                           SizeCase{"zero_height", 5, 0, false},
                                           SizeCase{"widest_side", 32767, 1, true},
                                           SizeCase{"side_over_limit", 32768, 1, false},
                                           SizeCase{"pixel_count_over_cap", 16385, 16385, false}),
                         [](const auto& info) { return info.param.name; });

// Premultiplied pixel in, straight pixel out.
struct StraightCase {
  std::string name;
  Rgba8 premultiplied, straight;
  friend void PrintTo(const StraightCase& c, std::ostream* os) { *os << c.name; }
};
class StraightAlphaTest : public ::testing::TestWithParam<StraightCase> {};

TEST_P(StraightAlphaTest, PngHoldsRoundedStraightChannels) {
  const auto& c = GetParam();
  auto pixmap = Pixmap::create(3, 2);
  ASSERT_TRUE(pixmap);
  pixmap->fill(c.premultiplied);
  const auto png = renderer_skia::png::encode_png(*pixmap);
  ASSERT_TRUE(png);
  const auto decoded = renderer_skia::testing::decode_png(*png);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->rgba.size(), 3u * 2u * 4u);
  for (std::size_t i = 0; i < decoded->rgba.size(); i += 4) {
    const Rgba8 got{decoded->rgba[i], decoded->rgba[i + 1], decoded->rgba[i + 2], decoded->rgba[i + 3]};
    ASSERT_EQ(got, c.straight) << "pixel " << i / 4;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Png, StraightAlphaTest,
    ::testing::Values(StraightCase{"opaque_unchanged", {12, 200, 255, 255}, {12, 200, 255, 255}},
                      StraightCase{"half_white", {128, 128, 128, 128}, {255, 255, 255, 128}},
                      StraightCase{"rounds_half_up", {64, 1, 0, 128}, {128, 2, 0, 128}},
                      StraightCase{"rounds_to_nearest", {1, 2, 0, 7}, {36, 73, 0, 7}},
                      StraightCase{"caps_at_255", {100, 50, 2, 50}, {255, 255, 10, 50}},
                      StraightCase{"transparent_is_zero", {10, 20, 30, 0}, {0, 0, 0, 0}}),
    [](const auto& info) { return info.param.name; });

TEST(Png, HeaderAndPixelsOfALargerImage) {
  auto pixmap = Pixmap::create(700, 3);
  ASSERT_TRUE(pixmap);
  pixmap->fill({0, 0, 255, 255});
  const auto png = renderer_skia::png::encode_png(*pixmap);
  ASSERT_TRUE(png);
  ASSERT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png->substr(png->size() - 8, 4), "IEND");
  const auto decoded = renderer_skia::testing::decode_png(*png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 700u);
  EXPECT_EQ(decoded->height, 3u);
  EXPECT_EQ(decoded->bit_depth, 8);
  EXPECT_EQ(decoded->color_type, 6);  // truecolour with alpha
  EXPECT_EQ(decoded->interlace, 0);
  EXPECT_EQ(decoded->rgba[699 * 4 + 2], 255);
}

}  // namespace
