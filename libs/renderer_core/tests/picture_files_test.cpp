// Pictures as other programs write them: PNG checksums to the end, interlacing, CMYK JPEGs as print
// programs write them, and EXIF orientation.

#include "renderer_core/image_cache.hpp"

#include "support/image_fixtures.hpp"
#include "test_paths.hpp"

#include "base/fs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace renderer_core::image_cache {
namespace {

using Rgb = std::array<int, 3>;

class PictureFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::fs::TempDirGuard::create("tarnivolk-picture-test-");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
  }
  ImageRef load(const std::string& name, std::string_view bytes) const {
    const auto path = dir_->path() / name;
    fixtures::write_file(path, bytes);
    return load_image(path.string());
  }
  static std::string suite_file(const std::string& name) {
    return fixtures::read_file(test_paths::fixtures() + "/images/pngsuite/" + name);
  }

  std::optional<base::fs::TempDirGuard> dir_;
};

const RawPixmap& pixmap_of(const ImageRef& image) {
  return std::get<RawPixmap>(image->content);
}

Rgb rgb_at(const RawPixmap& pixmap, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = pixmap.pixels.data() + (std::size_t{y} * pixmap.width + x) * 4;
  return {p[0], p[1], p[2]};
}

int delta(const Rgb& a, const Rgb& b) {
  return std::max({std::abs(a[0] - b[0]), std::abs(a[1] - b[1]), std::abs(a[2] - b[2])});
}

// The largest difference between the pixmap and `expected(x, y)` over all pixels.
int largest_delta(const RawPixmap& pixmap, const std::function<Rgb(std::uint32_t, std::uint32_t)>& expected) {
  int largest = 0;
  for (std::uint32_t y = 0; y < pixmap.height; ++y)
    for (std::uint32_t x = 0; x < pixmap.width; ++x)
      largest = std::max(largest, delta(rgb_at(pixmap, x, y), expected(x, y)));
  return largest;
}

// ---------------------------------------------------------------------------------------------------
// PNG

TEST_F(PictureFiles, APngWithAnyDamagedChecksumIsNotDrawn) {
  const std::string intact = fixtures::solid_png(4, 4, {10, 200, 30, 255});
  const std::string text = fixtures::png_chunk("tEXt", std::string("Comment\0after the image", 23));
  const std::string with_text = fixtures::before_iend(intact, text);
  const struct {
    const char* name;
    std::string bytes;
    bool drawn;
  } cases[] = {
      {"intact", intact, true},
      {"a text chunk after the image data", with_text, true},
      {"the last image data chunk", fixtures::bad_crc(intact, "IDAT"), false},
      {"a chunk after the image data", fixtures::bad_crc(with_text, "tEXt"), false},
      {"the end chunk", fixtures::bad_crc(intact, "IEND"), false},
      {"PngSuite's damaged image data", suite_file("xcsn0g01.png"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(load(std::string(c.name) + ".png", c.bytes) != nullptr, c.drawn) << c.name;
  }
}

TEST_F(PictureFiles, AnInterlacedPngDecodesToThePlainOnesPixels) {
  for (const char* picture : {"0g01", "2c08", "3p01"}) {
    const std::string prefix = std::string(picture) == "3p01" ? "s01" : "bas";
    const auto plain = load(std::string(picture) + "n.png", suite_file(prefix + "n" + picture + ".png"));
    const auto interlaced = load(std::string(picture) + "i.png", suite_file(prefix + "i" + picture + ".png"));
    ASSERT_TRUE(plain && interlaced) << picture;
    EXPECT_EQ(pixmap_of(plain).pixels, pixmap_of(interlaced).pixels) << picture;
    EXPECT_EQ(interlaced->size, plain->size) << picture;
  }
}

// ---------------------------------------------------------------------------------------------------
// CMYK JPEGs

// Four 8x8 blocks of flat colour, so that the JPEG's own losses stay far below the tolerance.
Rgb quadrant_colour(std::uint32_t x, std::uint32_t y) {
  static constexpr Rgb kColours[4] = {{200, 40, 90}, {20, 160, 230}, {250, 250, 250}, {30, 30, 30}};
  return kColours[(y >= 8 ? 2 : 0) + (x >= 8 ? 1 : 0)];
}

std::vector<std::uint8_t> quadrants_as_cmyk() {
  std::vector<std::uint8_t> cmyk;
  for (std::uint32_t y = 0; y < 16; ++y)
    for (std::uint32_t x = 0; x < 16; ++x) {
      const Rgb rgb = quadrant_colour(x, y);
      const int k = 255 - std::max({rgb[0], rgb[1], rgb[2]});
      for (const int c : rgb)
        cmyk.push_back(static_cast<std::uint8_t>(std::lround((255.0 - c - k) * 255.0 / (255 - k))));
      cmyk.push_back(static_cast<std::uint8_t>(k));
    }
  return cmyk;
}

TEST_F(PictureFiles, CmykJpegsAreDrawnInTheirRgbColours) {
  for (const auto& [name, form] : {std::pair{"plain", fixtures::CmykForm::plain},
                                   std::pair{"adobe_cmyk", fixtures::CmykForm::adobe_cmyk},
                                   std::pair{"adobe_ycck", fixtures::CmykForm::adobe_ycck}}) {
    const auto image =
        load(std::string(name) + ".jpg", fixtures::cmyk_jpeg(16, 16, quadrants_as_cmyk(), form));
    ASSERT_TRUE(image) << name;
    EXPECT_EQ(image->size, (ImageSize{16, 16})) << name;
    EXPECT_LE(largest_delta(pixmap_of(image), quadrant_colour), 3) << name;
    // A document reader would draw the file's inks its own way: the pixels are embedded instead.
    EXPECT_EQ(pixmap_of(image).jpeg, nullptr) << name;
  }
}

// ---------------------------------------------------------------------------------------------------
// EXIF orientation

// The upright picture: 32 x 16, four flat 16x8 blocks.
Rgb upright_colour(std::uint32_t x, std::uint32_t y) {
  static constexpr Rgb kColours[4] = {{220, 30, 30}, {30, 200, 40}, {40, 60, 220}, {240, 240, 240}};
  return kColours[(y >= 8 ? 2 : 0) + (x >= 16 ? 1 : 0)];
}

enum class Side { top, bottom, left, right };

// The pixels as a camera stores them for EXIF's "the 0th row is the visual `row` side, the 0th column the
// visual `column` side": each stored pixel taken from where it shows in the upright picture.
std::string stored_as(Side row, Side column, std::uint32_t* width, std::uint32_t* height) {
  constexpr std::uint32_t kW = 32, kH = 16;
  const bool exchanged = row == Side::left || row == Side::right;
  *width = exchanged ? kH : kW;
  *height = exchanged ? kW : kH;
  std::vector<std::uint8_t> rgb;
  for (std::uint32_t sy = 0; sy < *height; ++sy)
    for (std::uint32_t sx = 0; sx < *width; ++sx) {
      std::uint32_t ux = 0, uy = 0;
      const auto place = [&](Side side, std::uint32_t along) {
        if (side == Side::top) uy = along;
        if (side == Side::bottom) uy = kH - 1 - along;
        if (side == Side::left) ux = along;
        if (side == Side::right) ux = kW - 1 - along;
      };
      place(row, sy);
      place(column, sx);
      for (const int c : upright_colour(ux, uy)) rgb.push_back(static_cast<std::uint8_t>(c));
    }
  return fixtures::encode_jpeg(static_cast<int>(*width), static_cast<int>(*height), rgb, 100);
}

TEST_F(PictureFiles, EachExifOrientationIsDrawnAndMeasuredUpright) {
  const struct {
    std::uint16_t orientation;
    Side row, column;
  } cases[] = {
      {1, Side::top, Side::left},     {2, Side::top, Side::right},   {3, Side::bottom, Side::right},
      {4, Side::bottom, Side::left},  {5, Side::left, Side::top},    {6, Side::right, Side::top},
      {7, Side::right, Side::bottom}, {8, Side::left, Side::bottom},
  };
  for (const auto& c : cases) {
    for (const bool little_endian : {true, false}) {
      std::uint32_t w = 0, h = 0;
      const std::string jpeg = fixtures::with_exif(stored_as(c.row, c.column, &w, &h),
                                                   fixtures::exif_tiff(c.orientation, little_endian));
      const std::string name = std::to_string(c.orientation) + (little_endian ? "II" : "MM") + ".jpg";
      const auto image = load(name, jpeg);
      ASSERT_TRUE(image) << name;
      EXPECT_EQ(image->size, (ImageSize{32, 16})) << name;
      EXPECT_EQ(measure_image((dir_->path() / name).string()), (ImageSize{32, 16})) << name;
      const RawPixmap& pixmap = pixmap_of(image);
      ASSERT_EQ(pixmap.width, 32u) << name;
      EXPECT_LE(largest_delta(pixmap, upright_colour), 3) << name;
      // Only a file stored upright can stand for its pixels in a document.
      EXPECT_EQ(pixmap.jpeg != nullptr, c.orientation == 1) << name;
    }
  }
}

TEST_F(PictureFiles, MalformedExifLeavesThePictureAsStored) {
  std::uint32_t w = 0, h = 0;
  const std::string stored = stored_as(Side::top, Side::left, &w, &h);
  std::string past_end = fixtures::exif_tiff(6);
  past_end[4] = '\x7f';  // the first directory's offset points past the data
  std::string cut = fixtures::exif_tiff(6);
  cut.resize(cut.size() - 10);  // the orientation entry is cut off
  std::string long_type = fixtures::exif_tiff(6);
  long_type[8 + 2 + 12 + 2] = 4;  // the orientation as a 32-bit value: not the tag's form
  const struct {
    const char* name;
    std::string tiff;
  } cases[] = {
      {"value9", fixtures::exif_tiff(9)},
      {"value0", fixtures::exif_tiff(0)},
      {"directory_past_end", past_end},
      {"directory_cut", cut},
      {"wrong_type", long_type},
      {"no_byte_order", "XX" + fixtures::exif_tiff(6).substr(2)},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    const auto image = load(std::string(c.name) + ".jpg", fixtures::with_exif(stored, c.tiff));
    ASSERT_TRUE(image) << c.name;
    EXPECT_EQ(image->size, (ImageSize{32, 16})) << c.name;
    EXPECT_LE(largest_delta(pixmap_of(image), upright_colour), 3) << c.name;
  }
}

TEST_F(PictureFiles, APngExifChunkTurnsThePictureUpright) {
  // Stored 1 x 2, red above blue; orientation 6 makes the stored top row the right-hand side.
  const std::string stored = fixtures::encode_png(1, 2, {255, 0, 0, 255, 0, 0, 255, 255});
  const std::string png = fixtures::before_iend(stored, fixtures::png_chunk("eXIf", fixtures::exif_tiff(6)));
  const auto image = load("turned.png", png);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->size, (ImageSize{2, 1}));
  EXPECT_EQ(rgb_at(pixmap_of(image), 0, 0), (Rgb{0, 0, 255}));
  EXPECT_EQ(rgb_at(pixmap_of(image), 1, 0), (Rgb{255, 0, 0}));
}

}  // namespace
}  // namespace renderer_core::image_cache
