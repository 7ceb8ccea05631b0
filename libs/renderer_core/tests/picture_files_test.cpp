// Pictures as other programs write them: PNG checksums to the end, interlacing, CMYK JPEGs as print
// programs write them, EXIF orientation, JPEG samplings and codings, colour profiles; and the warning
// for each picture that cannot be drawn.

#include "renderer_core/image_cache.hpp"

#include "run_tool.hpp"
#include "support/image_cache_reset.hpp"
#include "support/image_fixtures.hpp"
#include "test_paths.hpp"

#include "base/fs.hpp"
#include "base/log.hpp"
#include "renderer_core/picture_warnings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace renderer_core::image_cache {
namespace {

namespace fs = std::filesystem;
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

TEST_F(PictureFiles, APngExifChunkTurnsThePictureOnlyBeforeTheImageData) {
  // Stored 1 x 2, red above blue; orientation 6 makes the stored top row the right-hand side.
  const std::string stored = fixtures::encode_png(1, 2, {255, 0, 0, 255, 0, 0, 255, 255});
  const std::string exif = fixtures::png_chunk("eXIf", fixtures::exif_tiff(6));
  std::string before = stored;
  before.insert(before.find("IDAT") - 4, exif);
  const struct {
    const char* name;
    std::string png;
    ImageSize size;
    Rgb left, right;
  } cases[] = {
      {"before.png", before, {2, 1}, {0, 0, 255}, {255, 0, 0}},
      // Read as browsers read it: a chunk after the data leaves the picture as stored.
      {"after.png", fixtures::before_iend(stored, exif), {1, 2}, {255, 0, 0}, {255, 0, 0}},
  };
  for (const auto& c : cases) {
    const auto image = load(c.name, c.png);
    ASSERT_TRUE(image) << c.name;
    EXPECT_EQ(image->size, c.size) << c.name;
    EXPECT_EQ(rgb_at(pixmap_of(image), 0, 0), c.left) << c.name;
    EXPECT_EQ(rgb_at(pixmap_of(image), static_cast<std::uint32_t>(c.size.width) - 1, 0), c.right) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------------
// JPEG codings and samplings, written by cjpeg and read back by djpeg as the reference

using test_support::run_tool;

// A 24 x 16 PPM with smooth ramps and a sharp-edged block, so chroma sampling shows.
std::string gradient_ppm() {
  std::string ppm = "P6\n24 16\n255\n";
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 24; ++x) {
      const bool block = x >= 8 && x < 14 && y >= 4 && y < 11;
      ppm.push_back(static_cast<char>(block ? 250 : x * 10));
      ppm.push_back(static_cast<char>(block ? 20 : y * 15));
      ppm.push_back(static_cast<char>(block ? 60 : 255 - x * 5));
    }
  return ppm;
}

class JpegCodings : public PictureFiles {
 protected:
  std::string cjpeg(const std::string& name, std::vector<std::string> options) const {
    const auto ppm = dir_->path() / "source.ppm";
    fixtures::write_file(ppm, gradient_ppm());
    const auto out = (dir_->path() / name).string();
    std::vector<std::string> argv = {"cjpeg", "-quality", "90"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-outfile", out, ppm.string()});
    (void)run_tool(argv);
    return out;
  }
};

// The RGB pixels of a PPM (P6, maxval 255) as one Rgb per pixel.
std::vector<Rgb> ppm_pixels(const std::string& ppm, int* width) {
  int w = 0, h = 0, max = 0, consumed = 0;
  if (std::sscanf(ppm.c_str(), "P6 %d %d %d%n", &w, &h, &max, &consumed) != 3) return {};
  *width = w;
  std::vector<Rgb> pixels;
  for (std::size_t at = static_cast<std::size_t>(consumed) + 1; at + 3 <= ppm.size(); at += 3)
    pixels.push_back({static_cast<unsigned char>(ppm[at]), static_cast<unsigned char>(ppm[at + 1]),
                      static_cast<unsigned char>(ppm[at + 2])});
  return pixels;
}

TEST_F(JpegCodings, SamplingsWithoutATurboJpegTypeAreDrawnAsLibjpegDecodesThem) {
  for (const std::string sampling :
       {"4x2", "1x4", "2x4", "3x1", "3x2", "1x3", "2x2,1x2,2x1", "1x2,2x1,1x1"}) {
    const std::string path = cjpeg("sampled.jpg", {"-sample", sampling});
    const auto image = load_image(path);
    ASSERT_TRUE(image) << sampling;
    int width = 0;
    const auto reference = ppm_pixels(run_tool({"djpeg", "-ppm", path}), &width);
    ASSERT_EQ(reference.size(), 24u * 16u) << sampling;
    EXPECT_EQ(image->size, (ImageSize{24, 16})) << sampling;
    EXPECT_LE(largest_delta(pixmap_of(image),
                            [&](std::uint32_t x, std::uint32_t y) { return reference[y * 24 + x]; }),
              2)
        << sampling;
    clear_image_cache();
  }
}

TEST_F(JpegCodings, OnlyHuffmanCodedEightBitJpegsStandForTheirPixels) {
  const struct {
    const char* name;
    std::vector<std::string> options;
    bool embeddable;
  } cases[] = {
      {"baseline.jpg", {}, true},
      {"progressive.jpg", {"-progressive"}, true},
      {"unusual-sampling.jpg", {"-sample", "4x2"}, true},
      {"arithmetic.jpg", {"-arithmetic"}, false},
      {"arithmetic-progressive.jpg", {"-arithmetic", "-progressive"}, false},
  };
  for (const auto& c : cases) {
    const auto image = load_image(cjpeg(c.name, c.options));
    ASSERT_TRUE(image) << c.name;
    EXPECT_EQ(pixmap_of(image).jpeg != nullptr, c.embeddable) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------------
// Pictures that cannot be drawn

TEST_F(PictureFiles, EachPictureThatCannotBeDrawnIsNamedOnceAJobWithItsReason) {
  const std::string jpeg = fixtures::solid_jpeg(8, 8, {200, 30, 30});
  const auto sof = jpeg.find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  std::string twelve_bit = jpeg, lossless = jpeg;
  twelve_bit[sof + 4] = 12;
  lossless[sof + 1] = '\xc3';
  std::string huge = fixtures::solid_png(1, 1, {0, 0, 0, 255});
  std::string ihdr;
  fixtures::put_u32_be(ihdr, 100000);
  fixtures::put_u32_be(ihdr, 100000);
  ihdr.append("\x08\x06\x00\x00\x00", 5);
  huge.replace(8, 25, fixtures::png_chunk("IHDR", ihdr));
  const std::string png = fixtures::solid_png(16, 16, {0, 0, 255, 255});
  fs::create_directory(dir_->path() / "folder.png");

  const struct {
    std::string name;
    std::optional<std::string> bytes;  // none: no file written
    std::string reason;
  } cases[] = {
      {"missing.png", std::nullopt, "not found"},
      {"folder.png", std::nullopt, "unreadable"},
      {"cut.png", png.substr(0, png.size() / 2), "damaged"},
      {"twelve-bit.jpg", twelve_bit, "unsupported"},
      {"lossless.jpg", lossless, "unsupported"},
      {"notes.jpg", std::string("just some text\n"), "unsupported"},
      {"huge.png", huge, "refused size"},
      {"picture.gif", std::string("GIF89a"), "unsupported"},
  };
  for (const auto& c : cases)
    if (c.bytes) fixtures::write_file(dir_->path() / c.name, *c.bytes);
  fixtures::write_file(dir_->path() / "fine.png", png);

  base::log::Capture capture;
  const auto job = [&] {
    const PictureWarningScope scope(std::make_shared<PictureWarnings>());
    for (int use = 0; use < 3; ++use) {
      for (const auto& c : cases) EXPECT_FALSE(measure_image((dir_->path() / c.name).string())) << c.name;
      EXPECT_TRUE(load_image((dir_->path() / "fine.png").string()));
    }
  };
  for (int round = 0; round < 2; ++round) {
    revalidate_image_cache();
    capture.clear();
    job();
    const auto events = capture.events();
    std::vector<std::string> warnings;
    for (const auto& event : events)
      if (event.level == base::log::Level::warn) warnings.push_back(event.message);
    ASSERT_EQ(warnings.size(), std::size(cases)) << "job " << round;
    for (const auto& c : cases) {
      const std::string start =
          "failed to load picture " + (dir_->path() / c.name).string() + ": " + c.reason;
      EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                              [&](const std::string& w) { return w.starts_with(start); }),
                1)
          << c.name << " in job " << round << "; warnings: " << ::testing::PrintToString(warnings);
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// Colour profiles. The expected colours are Chromium's drawing of the same files (patch centres read back
// from a canvas), within a few levels.

std::string colour_file(const std::string& name) {
  return fixtures::read_file(test_paths::fixtures() + "/images/colour/" + name);
}

// The JPEG with its one APP2 profile segment split into two chunks, as writers split large profiles.
std::string with_split_profile(const std::string& jpeg) {
  const auto at = jpeg.find("ICC_PROFILE");
  EXPECT_NE(at, std::string::npos);
  const std::size_t length =
      static_cast<std::uint8_t>(jpeg[at - 2]) << 8 | static_cast<std::uint8_t>(jpeg[at - 1]);
  const std::string profile = jpeg.substr(at + 14, length - 16);
  const auto segment = [](std::string_view part, int number) {
    std::string out("\xff\xe2", 2);
    const std::size_t size = 2 + 14 + part.size();
    out.push_back(static_cast<char>(size >> 8));
    out.push_back(static_cast<char>(size & 0xff));
    out.append("ICC_PROFILE\0", 12).push_back(static_cast<char>(number));
    out.push_back(2);
    return out.append(part);
  };
  const std::size_t half = profile.size() / 2;
  // The second chunk first: the numbers, not the order, put them together.
  return jpeg.substr(0, at - 4) + segment(std::string_view(profile).substr(half), 2) +
         segment(std::string_view(profile).substr(0, half), 1) + jpeg.substr(at - 4 + 2 + length);
}

std::string with_broken_profile(std::string jpeg) {
  const auto at = jpeg.find("ICC_PROFILE");
  EXPECT_NE(at, std::string::npos);
  for (std::size_t i = at + 14; i < at + 14 + 128; ++i) jpeg[i] = 'x';  // no profile header
  return jpeg;
}

TEST_F(PictureFiles, ACmykJpegIsDrawnThroughItsProfile) {
  // Paper, cyan, magenta, yellow, black and a mixture, 8 x 8 pixels each, stored inverted as Adobe does.
  // Chromium draws the paper and the three colour inks of its made-up profile as below; the patches with
  // black ink it draws darker than the profile's table says (Little CMS and ImageMagick agree with the
  // table), so they are held to the table's colours.
  const std::vector<Rgb> drawn_as = {{247, 245, 237}, {22, 152, 209}, {218, 29, 118},
                                     {247, 227, 21},  {40, 37, 38},   {119, 145, 164}};
  const std::vector<Rgb> without_profile = {{255, 255, 255}, {0, 255, 255}, {255, 0, 255},
                                            {255, 255, 0},   {0, 0, 0},     {119, 179, 209}};
  const std::string jpeg = colour_file("cmyk-profile.jpg");
  const struct {
    const char* name;
    std::string bytes;
    const std::vector<Rgb>& expected;
  } cases[] = {
      {"profile.jpg", jpeg, drawn_as},
      {"split.jpg", with_split_profile(jpeg), drawn_as},
      {"broken.jpg", with_broken_profile(jpeg), without_profile},
  };
  for (const auto& c : cases) {
    const auto image = load(c.name, c.bytes);
    ASSERT_TRUE(image) << c.name;
    for (std::uint32_t patch = 0; patch < c.expected.size(); ++patch) {
      const Rgb drawn = rgb_at(pixmap_of(image), 4 + 8 * patch, 4);
      EXPECT_LE(delta(drawn, c.expected[patch]), 3)
          << c.name << " patch " << patch << ": " << ::testing::PrintToString(drawn);
    }
  }
}

TEST_F(PictureFiles, ADisplayP3PngIsDrawnInItsColours) {
  const std::vector<Rgb> chromium = {{215, 93, 31}, {83, 152, 205}, {0, 204, 86}, {128, 128, 128}};
  const auto image = load("p3.png", colour_file("display-p3.png"));
  ASSERT_TRUE(image);
  for (std::uint32_t patch = 0; patch < chromium.size(); ++patch) {
    const Rgb drawn = rgb_at(pixmap_of(image), 2 + 4 * patch, 2);
    EXPECT_LE(delta(drawn, chromium[patch]), 3)
        << "patch " << patch << ": " << ::testing::PrintToString(drawn);
  }
}

}  // namespace
}  // namespace renderer_core::image_cache
