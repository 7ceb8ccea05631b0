#include "renderer_skia/png.hpp"

#include "base/fs.hpp"
#include "base/process.hpp"
#include "pixmap_impl.hpp"
#include "renderer_skia/pixmap.hpp"
#include "run_tool.hpp"
#include "support/png_decode.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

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

// Round trips through an independent reader. The pictures are made so that each row filter wins
// somewhere: smooth rows (Sub), repeated rows (Up), noise (None), with every kind of alpha.
using PixelAt = std::function<std::uint32_t(std::uint32_t x, std::uint32_t y)>;  // 0xAARRGGBB, premultiplied

std::uint32_t premultiplied(std::uint32_t a, std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  return a << 24 | (r * a / 255) << 16 | (g * a / 255) << 8 | (b * a / 255);
}

std::uint32_t noise(std::uint32_t x, std::uint32_t y) {
  std::uint32_t h = x * 374761393u + y * 668265263u;
  h = (h ^ (h >> 13)) * 1274126177u;
  return h ^ (h >> 16);
}

std::uint32_t busy(std::uint32_t x, std::uint32_t y) {
  const std::uint32_t n = noise(x, y);
  return premultiplied(n >> 24, n & 0xFF, (n >> 8) & 0xFF, (n >> 16) & 0xFF);
}

Pixmap make_pixmap(std::uint32_t width, std::uint32_t height, const PixelAt& at) {
  auto pixmap = Pixmap::create(width, height);
  EXPECT_TRUE(pixmap);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint32_t* row = pixmap->impl().row(y);
    for (std::uint32_t x = 0; x < width; ++x) row[x] = at(x, y);
  }
  cairo_surface_mark_dirty(pixmap->impl().get());
  return std::move(*pixmap);
}

// The straight channels written out by hand: c * 255 / a rounded to nearest, capped; alpha 0 is all zero.
std::vector<std::uint8_t> expected_rgba(const Pixmap& pixmap) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t y = 0; y < pixmap.height(); ++y) {
    for (std::uint32_t x = 0; x < pixmap.width(); ++x) {
      const Rgba8 p = pixmap.pixel(x, y);
      for (const unsigned c : {p.r, p.g, p.b})
        out.push_back(p.a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255u, (c * 255 + p.a / 2u) / p.a)));
      out.push_back(p.a);
    }
  }
  return out;
}

void expect_round_trip(const std::string& png, const Pixmap& pixmap) {
  const auto decoded = renderer_skia::testing::decode_png(png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, pixmap.width());
  EXPECT_EQ(decoded->height, pixmap.height());
  const auto expected = expected_rgba(pixmap);
  ASSERT_EQ(decoded->rgba.size(), expected.size());
  const auto diff = std::mismatch(decoded->rgba.begin(), decoded->rgba.end(), expected.begin());
  EXPECT_TRUE(diff.first == decoded->rgba.end())
      << "first differing byte " << (diff.first - decoded->rgba.begin());
}

// Discs with antialiased edges, some translucent, on a flat background whose left band is transparent: the
// flat areas, repeated rows and edges of a rendered frame.
std::uint32_t shapes(std::uint32_t x, std::uint32_t y) {
  std::uint32_t pixel = x < 100 ? 0u : premultiplied(255, 240, 236, 220);
  for (std::uint32_t i = 0; i < 6; ++i) {
    const double dx = static_cast<double>(x) - (150.0 + 190.0 * i);
    const double dy = static_cast<double>(y) - (100.0 + 97.0 * i);
    const double cover = std::clamp(60.5 + 13.0 * i - std::sqrt(dx * dx + dy * dy), 0.0, 1.0);
    if (cover > 0)
      pixel = premultiplied(static_cast<std::uint32_t>(cover * (i % 2 ? 255 : 140)), 30 * i, 200, 90);
  }
  return pixel;
}

// The image data of a file of `size` bytes of it: its IDAT chunks joined and inflated.
std::string image_data(const std::string& png, std::size_t size) {
  std::string joined;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const auto byte = [&](std::size_t i) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(png[i]));
    };
    const std::size_t length = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
    if (png.compare(at + 4, 4, "IDAT") == 0) joined += png.substr(at + 8, length);
    at += 12 + length;
  }
  std::string out(size, '\0');
  uLongf inflated = out.size();
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &inflated,
                       reinterpret_cast<const Bytef*>(joined.data()), joined.size()),
            Z_OK);
  EXPECT_EQ(inflated, size);
  return out;
}

struct RoundTripCase {
  std::string name;
  std::uint32_t width, height;
  PixelAt at;
  friend void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }
};
class PngRoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(PngRoundTripTest, DecodesToTheStraightPixels) {
  const auto& c = GetParam();
  const Pixmap pixmap = make_pixmap(c.width, c.height, c.at);
  const auto png = renderer_skia::png::encode_png(pixmap);
  ASSERT_TRUE(png);
  expect_round_trip(*png, pixmap);
}

INSTANTIATE_TEST_SUITE_P(
    Png, PngRoundTripTest,
    ::testing::Values(
        RoundTripCase{"one_pixel_partly_transparent", 1, 1,
                      [](auto, auto) { return premultiplied(77, 200, 10, 255); }},
        RoundTripCase{
            "odd_width_horizontal_gradient", 37, 5,
            [](std::uint32_t x, std::uint32_t y) { return premultiplied(255, x * 6, 255 - x * 5, y * 40); }},
        RoundTripCase{"repeated_translucent_rows", 33, 9,
                      [](std::uint32_t x, std::uint32_t) {
                        const std::uint32_t n = noise(x, 0);
                        return premultiplied(n >> 24, n & 0xFF, (n >> 8) & 0xFF, (n >> 16) & 0xFF);
                      }},
        RoundTripCase{"noise_of_every_alpha", 61, 7,
                      [](std::uint32_t x, std::uint32_t y) {
                        const std::uint32_t n = noise(x, y);
                        const std::uint32_t a = x % 5 == 0 ? 0 : x % 5 == 1 ? 255 : n >> 24;
                        return premultiplied(a, n & 0xFF, (n >> 8) & 0xFF, (n >> 16) & 0xFF);
                      }},
        RoundTripCase{"transparent_with_stale_colour_bits", 129, 2,
                      [](std::uint32_t x, std::uint32_t) { return x % 2 ? 0x00000000u : 0x00FFFFFFu; }},
        RoundTripCase{
            "translucent_vertical_gradient", 16, 40,
            [](std::uint32_t x, std::uint32_t y) { return premultiplied(128 + y, 3 * y, x * 9, 90); }},
        // Runs far longer than a match, within a row and across rows.
        RoundTripCase{"one_flat_row", 1000, 1, [](auto, auto) { return premultiplied(255, 1, 2, 3); }},
        RoundTripCase{"flat_frame_of_odd_width", 641, 480,
                      [](auto, auto) { return premultiplied(200, 50, 60, 70); }},
        // Larger than the window and than a block of symbols.
        RoundTripCase{"shapes", 1201, 700, shapes},
        RoundTripCase{"noise_larger_than_a_block", 300, 300, busy},
        RoundTripCase{"rows_wider_than_the_window", 9001, 3, shapes}),
    [](const auto& info) { return info.param.name; });

TEST(PngEncoder, ReusedEncodersFollowChangingSizes) {
  renderer_skia::png::PngEncoder encoder;
  std::string png = "stale bytes";
  // Smaller after larger reads no leftovers of the larger image; larger after smaller grows the buffers.
  for (const auto& [w, h] : {std::pair{300u, 40u}, std::pair{7u, 3u}, std::pair{301u, 41u}}) {
    const Pixmap pixmap = make_pixmap(w, h, busy);
    ASSERT_TRUE(encoder.encode(pixmap, png));
    expect_round_trip(png, pixmap);
    ASSERT_TRUE(encoder.encode_in_strips(pixmap, png, 2000));
    expect_round_trip(png, pixmap);
  }
}

// Rows that repeat the row above are written as copies of it, and must come out right after a row of every
// filter (the copy under Up is zeros), after the first row, and when the row above differs only in its
// last pixel. Groups of 8 rows: 3 rows of one kind, 3 copies, a copy but for its last pixel, a copy of that;
// the kinds come in the order that has the filter choice change from None to Up to Sub.
TEST(PngEncoder, RowsRepeatingTheRowAboveAfterEveryFilter) {
  constexpr std::uint32_t kWidth = 67;
  const auto kind = [](std::uint32_t x, std::uint32_t seed, std::uint32_t which) {
    const std::uint32_t n = noise(x, which == 2 ? 0 : seed);
    if (which == 0) return premultiplied(x % 3 == 0 ? 0 : n >> 24, n & 0xFF, (n >> 8) & 0xFF, n >> 16 & 0xFF);
    if (which == 1) return premultiplied(255, x * 3 + seed, x * 2, 7 * seed);  // smooth: Sub
    return premultiplied(255, (n + 5 * seed) & 0xFF, (n >> 8) & 0xFF, 40);     // the row above plus 5: Up
  };
  const Pixmap pixmap = make_pixmap(kWidth, 48, [&](std::uint32_t x, std::uint32_t y) {
    const std::uint32_t r = y % 8;
    if (r >= 6 && x == kWidth - 1) return premultiplied(255, 1, 2, 3);
    return kind(x, r < 3 ? y : y - r + 2, std::array{0u, 2u, 1u}[(y / 8) % 3]);
  });
  std::string png;
  renderer_skia::png::PngEncoder encoder;
  ASSERT_TRUE(encoder.encode(pixmap, png));
  expect_round_trip(png, pixmap);
  const std::size_t row_bytes = kWidth * 4 + 1;
  const std::string data = image_data(png, row_bytes * pixmap.height());
  std::vector<bool> repeated_after(3);
  for (std::uint32_t y = 3; y < pixmap.height(); y += 8) repeated_after.at(data[y * row_bytes]) = true;
  EXPECT_EQ(repeated_after, std::vector<bool>(3, true)) << "rows repeated after None, Sub and Up";
  ASSERT_TRUE(encoder.encode_in_strips(pixmap, png, 1000));
  expect_round_trip(png, pixmap);
}

// Incompressible image data must cost little more than it takes raw (stored blocks, not Huffman codes).
TEST(PngEncoder, NoiseStaysNearItsRawSize) {
  const Pixmap pixmap =
      make_pixmap(400, 300, [](std::uint32_t x, std::uint32_t y) { return noise(x, y) | 0xFF000000u; });
  std::string png;
  ASSERT_TRUE(renderer_skia::png::PngEncoder().encode(pixmap, png));
  expect_round_trip(png, pixmap);
  const std::size_t raw = (400 * 4 + 1) * 300;
  EXPECT_LE(png.size(), raw + raw / 500 + 100);
}

// The file read as a strict reader reads it: the signature, then chunk after chunk, each checksum
// recomputed with zlib's CRC (not the writer's libdeflate), up to IEND and nothing after it.
std::vector<std::string> checked_chunk_types(const std::string& png) {
  std::vector<std::string> types;
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  const auto u32 = [&](std::size_t i) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = v << 8 | static_cast<unsigned char>(png[i + k]);
    return v;
  };
  std::size_t at = 8;
  while (at + 12 <= png.size()) {
    const std::size_t length = u32(at);
    if (at + 12 + length > png.size()) break;
    const std::string type = png.substr(at + 4, 4);
    const auto* bytes = reinterpret_cast<const Bytef*>(png.data() + at + 4);
    const auto crc = crc32(0, bytes, static_cast<uInt>(4 + length));
    EXPECT_EQ(u32(at + 8 + length), crc) << "CRC of chunk " << types.size() << " (" << type << ")";
    types.push_back(type);
    at += 12 + length;
    if (type == "IEND") break;
  }
  EXPECT_EQ(at, png.size()) << "the file must end with its IEND chunk";
  return types;
}

struct StrictCase {
  std::string name;
  std::uint32_t width, height;
  PixelAt at;
  bool strips;
  bool several_idat;  // the image data passes the chunk size limit
  bool decode;        // the pixels read back by ImageMagick too (seconds for the largest image)
  friend void PrintTo(const StrictCase& c, std::ostream* os) { *os << c.name; }
};
class PngStrictReaderTest : public ::testing::TestWithParam<StrictCase> {};

// Every chunk's CRC, and two readers that go through IEND and refuse a bad checksum anywhere: pngcheck
// and ImageMagick, whose pixels must be libspng's (the round trips above hold those to the image).
TEST_P(PngStrictReaderTest, EveryChunkChecksAndStrictReadersAcceptTheFile) {
  const auto& c = GetParam();
  const Pixmap pixmap = make_pixmap(c.width, c.height, c.at);
  renderer_skia::png::PngEncoder encoder;
  std::string png;
  ASSERT_TRUE(c.strips ? encoder.encode_in_strips(pixmap, png) : encoder.encode(pixmap, png));
  const auto types = checked_chunk_types(png);
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types.front(), "IHDR");
  EXPECT_EQ(types.back(), "IEND");
  EXPECT_EQ(std::count(types.begin(), types.end(), "IDAT"), static_cast<long>(types.size() - 2));
  EXPECT_EQ(types.size() > 3, c.several_idat) << types.size() - 2 << " IDAT chunks";

  auto dir = base::fs::TempDirGuard::create("tarnivolk-png-test-");
  ASSERT_TRUE(dir);
  const auto file = dir->path() / "frame.png";
  std::ofstream(file, std::ios::binary) << png;
  EXPECT_NE(test_support::run_tool({"pngcheck", file.string()}).find("OK: "), std::string::npos);
  if (!c.decode) return;
  const std::string pixels =
      test_support::run_tool({"convert", "png:" + file.string(), "-depth", "8", "rgba:-"});
  const auto decoded = renderer_skia::testing::decode_png(png);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(pixels.size() == decoded->rgba.size() &&
              std::equal(decoded->rgba.begin(), decoded->rgba.end(),
                         reinterpret_cast<const std::uint8_t*>(pixels.data())))
      << "ImageMagick reads other pixels than libspng";
}

std::uint32_t one_translucent(std::uint32_t, std::uint32_t) {
  return premultiplied(77, 200, 10, 255);
}

// Several IDAT chunks need image data past the chunk size limit (16 MiB): noise of 4.9 million pixels.
INSTANTIATE_TEST_SUITE_P(
    Png, PngStrictReaderTest,
    ::testing::Values(StrictCase{"one_pixel", 1, 1, one_translucent, false, false, true},
                      StrictCase{"empty_alpha", 64, 48, [](auto, auto) { return 0u; }, false, false, true},
                      StrictCase{"busy_1080p", 1920, 1080, busy, false, false, true},
                      StrictCase{"busy_several_idat", 2560, 1920, busy, false, true, false},
                      StrictCase{"strips_one_pixel", 1, 1, one_translucent, true, false, true},
                      StrictCase{"strips_busy_1080p", 1920, 1080, busy, true, false, true},
                      StrictCase{"strips_busy_several_idat", 2560, 1920, busy, true, true, false}),
    [](const auto& info) { return info.param.name; });

struct StripCase {
  std::string name;
  std::uint32_t width, height;
  std::size_t strip_bytes;
  friend void PrintTo(const StripCase& c, std::ostream* os) { *os << c.name; }
};
class PngStripsTest : public ::testing::TestWithParam<StripCase> {};

// The strips must join into one valid stream (checksum included, which the reader verifies) holding
// exactly the rows the serial writer filters; the file is the same on every encode.
TEST_P(PngStripsTest, HoldTheImageDataOfTheSerialWriter) {
  const auto& c = GetParam();
  // Noise on the left, flat colour on the right: matches inside strips and across their boundaries.
  const Pixmap pixmap = make_pixmap(c.width, c.height, [](std::uint32_t x, std::uint32_t y) {
    return x % 97 < 40 ? busy(x, y) : premultiplied(200, 10, 20 + y % 3, 30);
  });
  renderer_skia::png::PngEncoder encoder;
  std::string png;
  ASSERT_TRUE(encoder.encode_in_strips(pixmap, png, c.strip_bytes));
  expect_round_trip(png, pixmap);
  const auto serial = renderer_skia::png::encode_png(pixmap);
  ASSERT_TRUE(serial);
  const std::size_t size = (std::size_t{c.width} * 4 + 1) * c.height;
  EXPECT_TRUE(image_data(png, size) == image_data(*serial, size));
  std::string again;
  ASSERT_TRUE(encoder.encode_in_strips(pixmap, again, c.strip_bytes));
  EXPECT_TRUE(again == png);
}

INSTANTIATE_TEST_SUITE_P(
    Png, PngStripsTest,
    ::testing::Values(StripCase{"one_pixel", 1, 1, renderer_skia::png::PngEncoder::kStripBytes},
                      StripCase{"one_row_wider_than_a_strip", 257, 1, 64},
                      StripCase{"a_strip_per_row", 33, 9, 1},
                      StripCase{"uneven_last_strip", 61, 37, 1000},                 // 5 rows a strip, 2 left
                      StripCase{"strips_smaller_than_the_window", 300, 200, 4096},  // 50 strips of 4 rows
                      StripCase{"strips_larger_than_the_window", 1000, 301, 100000}),  // 25 rows, 1 left
    [](const auto& info) { return info.param.name; });

}  // namespace
