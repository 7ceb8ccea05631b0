/*
 * Tests loading pictures from files through a process-wide cache: the extension and the content
 * pick a decoder, the result is a premultiplied pixmap or an SVG document, and later calls for the
 * same path share one object. SVG files also get an entry per layer, made by hiding the other
 * labelled groups and drawn here with cairo to check the pixels. Entries, failed loads included,
 * stay until the cache is revalidated or cleared, so tests that change a file call one of these in
 * between. SVG needs the font resources to be initialised first. Other tests set limits on picture
 * size, entity expansion and embedded images.
 */
#include "renderer_core/image_cache.hpp"

#include "gzip_check.hpp"
#include "support/image_cache_reset.hpp"
#include "support/image_fixtures.hpp"
#include "svg_embedded.hpp"
#include "svg_layers.hpp"

#include "base/fs.hpp"
#include "base/log.hpp"
#include "renderer_core/resources.hpp"
#include "support/test_fonts.hpp"

#include <cairo.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <pugixml.hpp>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

namespace renderer_core::image_cache {
namespace {

namespace fs = std::filesystem;

class ImageCacheTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the helpers below can use dir_
  // without checking it.
  void SetUp() override {
    test_fonts::init_with_fixture_fonts();
    auto dir = base::fs::TempDirGuard::create("tarnivolk-image-test-");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
  }
  // Writes the file and returns its path as the string that load_image takes; writing the same
  // name again replaces the content but leaves any cache entry alone.
  std::string file(std::string_view name, std::string_view bytes) const {
    const auto path = dir_->path() / name;
    fixtures::write_file(path, bytes);
    return path.string();
  }
  // Only builds the path; nothing is created, so it also serves for files that must be missing.
  std::string path(std::string_view name) const { return (dir_->path() / name).string(); }

  // Optional because the guard can only be made in SetUp, where a failure can be reported.
  std::optional<base::fs::TempDirGuard> dir_;
};

// An SVG drawn at its natural size onto white: one 0xRRGGBB value per pixel, row by row.
std::vector<std::uint32_t> draw_on_white(const SvgDocument& svg) {
  // The size is cut to whole pixels, so documents drawn here should have a whole-numbered size.
  const int w = static_cast<int>(svg.size().width), h = static_cast<int>(svg.size().height);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(surface);
  // A new image surface starts out black, which would make a hidden layer look like the black
  // strip. Painting white first makes unpainted pixels 0xffffff.
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  EXPECT_TRUE(svg.render(cr, w, h));
  // Drawing may still be pending in cairo; the surface must be flushed before its memory is read
  // directly.
  cairo_surface_flush(surface);
  std::vector<std::uint32_t> pixels;
  for (int y = 0; y < h; ++y) {
    // Rows are found by the stride, since cairo may pad a row beyond its width times four bytes.
    const auto* row = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(surface) +
                                                             y * cairo_image_surface_get_stride(surface));
    // RGB24 keeps each pixel in 32 bits with the top byte unused, so that byte is masked off
    // before comparing.
    for (int x = 0; x < w; ++x) pixels.push_back(row[x] & 0xffffff);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return pixels;
}

// Draws the whole document again for each call. The point must lie inside it: in a picture 40
// wide, (15, 5) is element 5 * 40 + 15 = 215.
std::uint32_t pixel_of(const SvgDocument& svg, int x, int y) {
  return draw_on_white(svg)[static_cast<std::size_t>(y * static_cast<int>(svg.size().width) + x)];
}

// The reference points into the cached image, so the caller must keep its ImageRef while using it.
// std::get throws if the image is a pixmap.
const SvgDocument& svg_of(const ImageRef& image) {
  return std::get<SvgDocument>(image->content);
}

// Three 10-pixel-wide layers side by side (A red, B green, A blue) and an unlabelled black strip.
constexpr std::string_view kLayeredSvg = R"(<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" xmlns:inkscape="http://www.inkscape.org/namespaces/inkscape"
     width="40" height="10">
  <g inkscape:label="A"><rect x="0" width="10" height="10" fill="#ff0000"/></g>
  <g inkscape:label="B" style="fill:red;; display : inline ;opacity:1"><rect x="10" width="10" height="10" fill="#00ff00"/></g>
  <g label="A"><rect x="20" width="10" height="10" fill="#0000ff"/>
    <g inkscape:label="nested"><rect x="20" width="1" height="1" fill="#0000ff"/></g></g>
  <g><rect x="30" width="10" height="10" fill="#000000"/></g>
  <rect inkscape:label="not a group" width="0" height="0"/>
</svg>)";

// ---------------------------------------------------------------------------------------------------
// Choosing the decoder

struct LoadCase {
  std::string name;
  std::string file_name;
  std::string content;  // "png", "jpeg", "svg" or literal bytes
  bool loads;
  friend void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }
};

class ImageKindTest : public ImageCacheTest, public ::testing::WithParamInterface<LoadCase> {};

// The extension decides whether the file is tried at all and whether it is an SVG or a pixel
// picture. For a pixel picture the first bytes then choose PNG or JPEG, whatever the extension
// says.
TEST_P(ImageKindTest, ExtensionSelectsTheFormAndTheSignatureTheDecoder) {
  const auto& c = GetParam();
  // Three words stand for generated content; anything else in the field is written to the file as
  // it is.
  std::string bytes = c.content == "png"    ? fixtures::solid_png(3, 2, {1, 2, 3, 255})
                      : c.content == "jpeg" ? fixtures::solid_jpeg(3, 2, {200, 100, 50})
                      : c.content == "svg"  ? std::string(kLayeredSvg)
                                            : c.content;
  const auto image = load_image(file(c.file_name, bytes));
  ASSERT_EQ(image != nullptr, c.loads);
  if (c.loads && c.content != "svg") {
    ASSERT_TRUE(std::holds_alternative<RawPixmap>(image->content));
    EXPECT_EQ(image->size, (ImageSize{3, 2}));
    // A null list marks a picture that cannot have layers, unlike the empty list of an SVG without
    // any.
    EXPECT_EQ(image->layer_names, nullptr);
  }
}

// The extension is compared without regard to case and runs from the last dot: "image.svg.txt" is
// a .txt file, and ".svg" is a name without an extension. NoExtension and UnsupportedExtension
// hold good PNG data and are still refused, so content alone never makes a file load.
INSTANTIATE_TEST_SUITE_P(Files, ImageKindTest,
                         ::testing::Values(LoadCase{"UpperCasePng", "a.PNG", "png", true},
                                           LoadCase{"PngHoldingJpeg", "b.png", "jpeg", true},
                                           LoadCase{"JpegExtension", "c.JpEg", "jpeg", true},
                                           LoadCase{"JpgHoldingPng", "d.jpg", "png", true},
                                           LoadCase{"SvgUpperCase", "e.SVG", "svg", true},
                                           LoadCase{"DotFileHasNoExtension", ".svg", "svg", false},
                                           LoadCase{"LastExtensionCounts", "image.svg.txt", "svg", false},
                                           LoadCase{"NoExtension", "image", "png", false},
                                           LoadCase{"UnsupportedExtension", "f.gif", "png", false},
                                           LoadCase{"UnknownSignature", "g.png", "GIF89a....", false},
                                           LoadCase{"TruncatedPng", "h.png", "\x89PNG\r\n\x1a\n\0\0", false},
                                           LoadCase{"NotAnSvg", "i.svg", "<html/>", false}),
                         [](const auto& info) { return info.param.name; });

// One path goes through the states an entry can have: failed, loaded, out of date and cleared. The
// failure is stored like a success, which is why writing the file does not help until the cache is
// revalidated.
TEST_F(ImageCacheTest, AMissingFileIsRememberedUntilItAppearsAndALoadedOneIsServedUntilCleared) {
  const auto p = path("late.png");
  EXPECT_EQ(load_image(p), nullptr);
  fixtures::write_file(p, fixtures::solid_png(2, 2, {0, 0, 0, 255}));
  EXPECT_EQ(load_image(p), nullptr);  // the failure holds until the files are looked at again
  revalidate_image_cache();
  const auto first = load_image(p);
  ASSERT_NE(first, nullptr);

  fixtures::write_file(p, fixtures::solid_png(5, 5, {0, 0, 0, 255}));
  EXPECT_EQ(load_image(p), first);  // no modification check within a job
  // Measuring answers from the cached picture, 2 x 2, although the file now holds one of 5 x 5; a
  // caller thus never gets a size that differs from the picture it draws.
  EXPECT_EQ(measure_image(p), (ImageSize{2, 2}));

  clear_image_cache();
  EXPECT_EQ(measure_image(p), (ImageSize{5, 5}));
  EXPECT_EQ(first->size, (ImageSize{2, 2}));  // a holder's image stays valid
}

// The file's type has to be known before it is opened for reading, and the check must follow
// symbolic links: zero.png is a link whose target is a device.
TEST_F(ImageCacheTest, OnlyRegularFilesAreRead) {
  const auto fifo = path("pipe.png");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(load_image(fifo), nullptr);  // would block forever if opened for a plain read
  fs::create_symlink("/dev/zero", path("zero.png"));
  EXPECT_EQ(load_image(path("zero.png")), nullptr);  // would never end
  fs::create_directory(path("dir.png"));
  EXPECT_EQ(load_image(path("dir.png")), nullptr);
}

TEST_F(ImageCacheTest, OversizedDimensionsAreRefusedBeforeDecoding) {
  // Headers that claim 100000 x 100000 (PNG) and 65500 x 65500 (JPEG) pixels: tens of gigabytes.
  std::string png = fixtures::solid_png(1, 1, {0, 0, 0, 255});
  // In a PNG the four letters of a chunk's type come right before its data. IHDR's data starts
  // with the width and then the height, at 4 and 8 bytes from here, four bytes each with the
  // highest first.
  const std::size_t ihdr = png.find("IHDR");
  for (std::size_t i : {ihdr + 4, ihdr + 8}) {
    // 00 01 86 a0 is 0x186a0 = 100000.
    png[i] = 0, png[i + 1] = 0x01, png[i + 2] = static_cast<char>(0x86), png[i + 3] = static_cast<char>(0xa0);
  }
  // A chunk's checksum covers its type and data, here 4 + 13 = 17 bytes, and is stored right after
  // them. Without a new one the file could be refused for its checksum, and the size limit would
  // not be tested.
  const auto crc = crc32(0L, reinterpret_cast<const Bytef*>(png.data() + ihdr), 17);
  // Shifts of 24, 16, 8 and 0 store the checksum with its highest byte first.
  for (int i = 0; i < 4; ++i) png[ihdr + 17 + i] = static_cast<char>((crc >> (24 - 8 * i)) & 0xff);

  std::string jpeg = fixtures::solid_jpeg(1, 1, {0, 0, 0});
  // Finds the marker of a baseline frame header. After the marker's two bytes come a length of two
  // bytes and one byte of precision, so the height is at 5 and the width at 7.
  const std::size_t sof = jpeg.find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  // ff dc is 65500.
  for (std::size_t i : {sof + 5, sof + 7})
    jpeg[i] = static_cast<char>(0xff), jpeg[i + 1] = static_cast<char>(0xdc);

  EXPECT_EQ(load_image(file("big.png", png)), nullptr);
  EXPECT_EQ(load_image(file("big.jpg", jpeg)), nullptr);
}

TEST_F(ImageCacheTest, PathWithNulNeverReachesAnotherFileOrALayerEntry) {
  const auto svg = file("x.svg", kLayeredSvg);
  // Puts a layer entry in the map first. If a layer's key were just the path, a NUL and the layer
  // name joined together, the plain path below would find it.
  ASSERT_NE(load_svg_layer(svg, "A"), nullptr);
  const auto png = file("y.png", fixtures::solid_png(1, 1, {0, 0, 0, 255}));
  // The length is passed explicitly because a string built from the bare literal would end at the
  // NUL.
  EXPECT_EQ(load_image(svg + std::string("\0A", 2)), nullptr);
  // The whole string ends in ".png", so a check of the extension alone lets it through, while a C
  // call to open the file would stop at the NUL and read y.png.
  EXPECT_EQ(load_image(png + std::string("\0.png", 5)), nullptr);
}

// ---------------------------------------------------------------------------------------------------
// Pixels

struct PremultiplyCase {
  std::string name;
  PixelFormat format;
  // The bytes of one pixel as the format has them: four for rgba, three for rgb, two for
  // gray_alpha and one for gray. The result has four in all cases.
  std::vector<std::uint8_t> in;
  std::vector<std::uint8_t> out;
  friend void PrintTo(const PremultiplyCase& c, std::ostream* os) { *os << c.name; }
};

class PremultiplyTest : public ::testing::TestWithParam<PremultiplyCase> {};

TEST_P(PremultiplyTest, ConvertsToPremultipliedRgbaWithTruncation) {
  const auto& c = GetParam();
  const auto pixmap = image_to_raw_pixmap(DecodedImage{c.in, 1, 1, c.format});
  ASSERT_TRUE(pixmap);
  EXPECT_EQ(pixmap->pixels, c.out);
}

// Each colour becomes colour * alpha / 255 with the fraction dropped, and alpha stays. 128 at
// alpha 128 gives 64.25, so 64; 1 at alpha 254 gives 0.996, so 0, where rounding would give 1.
// Grey is copied to all three channels, and formats without alpha get 255.
INSTANTIATE_TEST_SUITE_P(
    Pixels, PremultiplyTest,
    ::testing::Values(
        PremultiplyCase{"TransparentBecomesZero", PixelFormat::rgba, {10, 20, 30, 0}, {0, 0, 0, 0}},
        PremultiplyCase{"OpaqueWhiteStays", PixelFormat::rgba, {255, 255, 255, 255}, {255, 255, 255, 255}},
        PremultiplyCase{"NearlyOpaqueTruncates", PixelFormat::rgba, {1, 1, 1, 254}, {0, 0, 0, 254}},
        PremultiplyCase{"HalfAlpha", PixelFormat::rgba, {255, 128, 0, 128}, {128, 64, 0, 128}},
        PremultiplyCase{"RgbIsOpaque", PixelFormat::rgb, {7, 8, 9}, {7, 8, 9, 255}},
        PremultiplyCase{"GrayIsOpaque", PixelFormat::gray, {40}, {40, 40, 40, 255}},
        PremultiplyCase{"GrayAlpha", PixelFormat::gray_alpha, {200, 51}, {40, 40, 40, 51}}),
    [](const auto& info) { return info.param.name; });

TEST(RawPixmapTest, BufferThatDoesNotMatchTheSizeIsRefused) {
  // One RGBA pixel needs four bytes and two need eight. Both buffers are shorter than their size
  // claims, so converting them would read past the end.
  EXPECT_FALSE(image_to_raw_pixmap(DecodedImage{{1, 2, 3}, 1, 1, PixelFormat::rgba}));
  EXPECT_FALSE(image_to_raw_pixmap(DecodedImage{{1, 2, 3, 4}, 2, 1, PixelFormat::rgba}));
}

TEST_F(ImageCacheTest, DecodedFilesArePremultiplied) {
  // The first pixel is half transparent; the second is fully transparent and loses its colour.
  const auto png = load_image(file("p.png", fixtures::encode_png(2, 1, {255, 128, 0, 128, 10, 20, 30, 0})));
  ASSERT_NE(png, nullptr);
  EXPECT_EQ(std::get<RawPixmap>(png->content).pixels,
            (std::vector<std::uint8_t>{128, 64, 0, 128, 0, 0, 0, 0}));

  // One colour component instead of three makes a grey JPEG, which still has to come out as four
  // channels: 2 * 2 * 4 = 16 bytes.
  const auto gray = load_image(file("g.jpg", fixtures::solid_jpeg(2, 2, {90})));
  ASSERT_NE(gray, nullptr);
  const auto& pixels = std::get<RawPixmap>(gray->content).pixels;
  ASSERT_EQ(pixels.size(), 16u);
  // JPEG is lossy, so the value may be off by a little, but a grey picture must have equal
  // channels.
  EXPECT_NEAR(pixels[0], 90, 2);
  EXPECT_EQ(pixels[0], pixels[2]);
  EXPECT_EQ(pixels[3], 255);
}

// ---------------------------------------------------------------------------------------------------
// SVG

TEST_F(ImageCacheTest, SvgLayerNamesComeFromLabelledTopLevelGroups) {
  const auto svg = file("layers.svg", kLayeredSvg);
  const auto image = load_image(svg);
  ASSERT_NE(image, nullptr);
  ASSERT_NE(image->layer_names, nullptr);
  // Names come in document order and repeats are kept. The nested group, the group without a label
  // and the labelled rect are left out; the prefix does not matter, as the third group's plain
  // label counts.
  EXPECT_EQ(fixtures::strings(image->layer_names), (std::vector<std::string>{"A", "B", "A"}));
  // Compares the pointers: asking for the layers does not build a second list.
  EXPECT_EQ(svg_image_layers(svg), image->layer_names);  // the stored list itself
  EXPECT_EQ(image->size, (ImageSize{40, 10}));
  // The document keeps the file's text unchanged.
  EXPECT_EQ(svg_of(image).bytes(), kLayeredSvg);

  EXPECT_EQ(svg_layer_names(R"(<svg><g a:label="x" label=" y "/><g label=""/></svg>)").value(),
            (std::vector<std::string>{" y ", ""}));  // last label attribute counts, values kept as they are
}

TEST(SvgStyleTest, DisplayDeclarationsGiveWayToDisplayNone) {
  // Empty declarations and the spaces around the others go, "display : inline" is dropped, and
  // display:none is added at the end.
  EXPECT_EQ(hidden_style("fill:red;; display : inline ;opacity:.5"), "fill:red;opacity:.5;display:none");
  EXPECT_EQ(hidden_style(""), "display:none");
  // A declaration is dropped when its trimmed text starts with lower-case "display", so
  // "displayed:x" goes while "Display:block" stays. That one has no effect, because in CSS a later
  // declaration of the same property wins. Trimming includes U+00A0 and U+2003.
  EXPECT_EQ(hidden_style("displayed:x;Display:block;\u00a0stroke:blue\u2003"),
            "Display:block;stroke:blue;display:none");
}

TEST_F(ImageCacheTest, LayerImageHidesTheOtherLabelledGroups) {
  const auto svg = file("layers.svg", kLayeredSvg);
  const auto layer_a = load_svg_layer(svg, "A");
  ASSERT_NE(layer_a, nullptr);
  // A layer's image offers no layers of its own.
  EXPECT_EQ(layer_a->layer_names, nullptr);
  // The layer is cached under its own key: asking again gives the same object, and the whole
  // picture is a different one.
  EXPECT_EQ(load_svg_layer(svg, "A"), layer_a);
  EXPECT_NE(load_image(svg), layer_a);

  const auto& doc = svg_of(layer_a);
  EXPECT_EQ(pixel_of(doc, 5, 5), 0xff0000u);   // A
  EXPECT_EQ(pixel_of(doc, 15, 5), 0xffffffu);  // B hidden
  EXPECT_EQ(pixel_of(doc, 25, 5), 0x0000ffu);  // the second A
  EXPECT_EQ(pixel_of(doc, 35, 5), 0x000000u);  // unlabelled content shows in every layer

  // The kept bytes are the rewritten document, for renderers that parse them again.
  pugi::xml_document xml;
  ASSERT_TRUE(xml.load_string(doc.bytes().c_str()));
  // Rewriting keeps the XML declaration at the front.
  EXPECT_TRUE(doc.bytes().starts_with("<?xml"));
  auto group = xml.document_element().child("g").next_sibling("g");
  // The second group is B. Its old "display : inline" and the empty declaration are gone, and its
  // other styles are kept.
  EXPECT_STREQ(group.attribute("style").value(), "fill:red;opacity:1;display:none");

  const auto layer_b = load_svg_layer(svg, "B");
  ASSERT_NE(layer_b, nullptr);
  EXPECT_EQ(pixel_of(svg_of(layer_b), 5, 5), 0xffffffu);
  EXPECT_EQ(pixel_of(svg_of(layer_b), 15, 5), 0x00ff00u);

  // An unknown name is not an error: no label matches, so all labelled groups are hidden and only
  // the black strip is left.
  const auto none = load_svg_layer(svg, "no such layer");
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(pixel_of(svg_of(none), 5, 5), 0xffffffu);
  EXPECT_EQ(pixel_of(svg_of(none), 35, 5), 0x000000u);
}

TEST_F(ImageCacheTest, CompressedSvgLoadsWithoutLayers) {
  const auto svgz = file("layers.svgz", fixtures::gzip(kLayeredSvg));
  const auto image = load_image(svgz);
  ASSERT_NE(image, nullptr);
  ASSERT_NE(image->layer_names, nullptr);
  // The list exists, since this is an SVG, but it is empty: layer names are not read from
  // compressed data.
  EXPECT_TRUE(image->layer_names->empty());
  EXPECT_EQ(image->size, (ImageSize{40, 10}));

  const auto layer = load_svg_layer(svgz, "B");
  ASSERT_NE(layer, nullptr);
  // Nothing is rewritten in compressed data either, so a request for a layer gets the whole
  // document back.
  EXPECT_EQ(svg_of(layer).bytes(), svg_of(image).bytes());
  EXPECT_EQ(pixel_of(svg_of(layer), 5, 5), 0xff0000u);  // the whole image
}

TEST(GzipCapTest, InflatedSizeIsMeasuredAgainstTheCap) {
  const std::string plain(100000, 'x');
  const auto packed = fixtures::gzip(plain);
  // The cap itself is still allowed: 100000 bytes pass a cap of 100000 and fail one of 99999.
  EXPECT_TRUE(gzip_within_cap(packed, 100000));
  EXPECT_FALSE(gzip_within_cap(packed, 99999));
  // Each member inflates to 100000 bytes and would fit alone; together they make 200000, above
  // 150000.
  EXPECT_FALSE(gzip_within_cap(packed + packed, 150000));  // a second member counts too
  // The text is far longer than 10 bytes, which shows that the cap applies to inflated gzip data
  // only.
  EXPECT_TRUE(gzip_within_cap(plain, 10));                 // not gzip: nothing to measure
}

TEST_F(ImageCacheTest, LayerEntriesExistOnlyForSvgImages) {
  const auto png = file("a.png", fixtures::solid_png(1, 1, {0, 0, 0, 255}));
  const auto jpeg = file("a.jpg", fixtures::solid_jpeg(1, 1, {0, 0, 0}));
  EXPECT_EQ(load_svg_layer(png, "A"), nullptr);
  EXPECT_EQ(load_svg_layer(jpeg, "A"), nullptr);
  EXPECT_EQ(load_svg_layer(path("missing.svg"), "A"), nullptr);
  // The refused request left nothing in the map under the layer's key.
  EXPECT_EQ(cache_get(ImageKey::of_layer(png, "A")), nullptr);
  // Files without layers, and even missing ones, give an empty list instead of null, so callers
  // can use the result without a check.
  EXPECT_TRUE(svg_image_layers(png)->empty());
  EXPECT_TRUE(svg_image_layers(path("missing.svg"))->empty());
}

// ---------------------------------------------------------------------------------------------------
// SVG text read as any XML 1.0 reader reads it

// As Illustrator writes it, the namespace, a colour and a label come from entities of the document's own
// DTD. Layer "A" is red (x 0..10), layer "B" green (10..20), and an unlabelled strip black (20..30).
std::string entity_svg(std::string_view encoding) {
  // The encoding is only written into the declaration; the returned bytes are ASCII, and a caller
  // that names UTF-16 has to convert them. In "fill:&red;;display:inline" the first semicolon ends
  // the entity and the second separates the declarations.
  return std::string(R"(<?xml version="1.0" encoding=")") + std::string(encoding) + R"("?>
<!DOCTYPE svg PUBLIC "-//W3C//DTD SVG 1.1//EN" "http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd" [
  <!ENTITY ns_svg "http://www.w3.org/2000/svg">
  <!ENTITY ns_ink "http://www.inkscape.org/namespaces/inkscape">
  <!ENTITY red "#ff0000">
  <!ENTITY second "B">
]>
<svg xmlns="&ns_svg;" xmlns:inkscape="&ns_ink;" width="30" height="10">
  <g inkscape:label="A"><rect width="10" height="10" fill="&red;"/></g>
  <g inkscape:label="&second;" style="fill:&red;;display:inline"><rect x="10" width="10" height="10" fill="#00ff00"/></g>
  <rect x="20" width="10" height="10"/>
</svg>)";
}

// ASCII text as UTF-16 with a byte-order mark.
std::string utf16(std::string_view ascii, bool big_endian) {
  std::string out = big_endian ? "\xfe\xff" : "\xff\xfe";
  for (char c : ascii) {
    // An ASCII character becomes a pair with one zero byte, first for big-endian and second for
    // little-endian: "A" is 00 41 or 41 00. Other characters would come out wrong.
    out.push_back(big_endian ? '\0' : c);
    out.push_back(big_endian ? c : '\0');
  }
  return out;
}

struct EncodingCase {
  std::string name;
  std::string bytes;
  friend void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }
};
class SvgXmlTest : public ImageCacheTest, public ::testing::WithParamInterface<EncodingCase> {};

// Each layer drawn alone looks like the whole drawing with the other layer hidden.
TEST_P(SvgXmlTest, LayersDrawAsTheWholeWithTheOthersHidden) {
  const auto svg = file("drawing.svg", GetParam().bytes);
  const auto image = load_image(svg);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(fixtures::strings(image->layer_names), (std::vector<std::string>{"A", "B"}));
  const auto whole = draw_on_white(svg_of(image));
  // 30 x 10 pixels, row by row, so the indices below are columns of the first row.
  ASSERT_EQ(whole.size(), 300u);
  EXPECT_EQ(whole[5], 0xff0000u);
  EXPECT_EQ(whole[15], 0x00ff00u);
  EXPECT_EQ(whole[25], 0x000000u);

  for (const char* layer : {"A", "B"}) {
    const auto alone = load_svg_layer(svg, layer);
    ASSERT_NE(alone, nullptr) << layer;
    // The expectation is built from the drawing of the whole, not from constants, so the layer
    // must agree with it in all pixels.
    auto expected = whole;
    // Layer A alone leaves columns 10 to 19 white, where B was; layer B alone leaves 0 to 9 white.
    // The black strip stays in both.
    const std::size_t hidden_from = layer == std::string_view("A") ? 10 : 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      // i % 30 is the pixel's column, since a row has 30 pixels.
      if (i % 30 >= hidden_from && i % 30 < hidden_from + 10) expected[i] = 0xffffff;
    }
    EXPECT_EQ(draw_on_white(svg_of(alone)), expected) << layer;
  }
}

INSTANTIATE_TEST_SUITE_P(Documents, SvgXmlTest,
                         ::testing::Values(EncodingCase{"Utf8WithEntities", entity_svg("UTF-8")},
                                           EncodingCase{"Utf16LittleEndian",
                                                        utf16(entity_svg("UTF-16"), false)},
                                           EncodingCase{"Utf16BigEndian", utf16(entity_svg("UTF-16"), true)}),
                         [](const auto& info) { return info.param.name; });

// Ten levels of ten references each: a few hundred bytes that would expand to gigabytes.
TEST_F(ImageCacheTest, EntitiesThatExpandWithoutBoundRefuseThePicture) {
  std::string entities = "<!ENTITY e0 \"lol\">";
  // Each level refers ten times to the one below, so e1 is 10 copies of "lol", e2 is 100 and e9 a
  // thousand million, or about 3 GB.
  for (int level = 1; level < 10; ++level) {
    entities += "<!ENTITY e" + std::to_string(level) + " \"";
    for (int i = 0; i < 10; ++i) entities += "&e" + std::to_string(level - 1) + ";";
    entities += "\">";
  }
  // The reference stands in a label, the very attribute that the layer reader has to expand.
  const std::string svg = "<?xml version='1.0'?><!DOCTYPE svg [" + entities +
                          "]><svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'>"
                          "<g label='&e9;'><rect width='4' height='4'/></g></svg>";
  const auto path = file("laughs.svg", svg);
  EXPECT_EQ(load_image(path), nullptr);
  // All the ways to reach the file agree: no picture, no layer, and an empty list of names.
  EXPECT_EQ(load_svg_layer(path, "lol"), nullptr);
  EXPECT_TRUE(svg_image_layers(path)->empty());
  // Refused by the layer reader itself, whatever the SVG parser makes of it.
  EXPECT_FALSE(svg_layer_names(svg));
}

// An external entity would make the reader open another file; this one would block it for good.
TEST_F(ImageCacheTest, LayerReaderNeverOpensExternalEntities) {
  const auto pipe = path("pipe");
  // Nothing ever writes to this pipe, so a reader that opened it would hang the test instead of
  // failing it.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string svg =
      "<!DOCTYPE svg [<!ENTITY outside SYSTEM '" + pipe +
      "'>]><svg xmlns='http://www.w3.org/2000/svg'><g label='A'><text>&outside;</text></g>"
      "<g label='B'/></svg>";
  // The entity that cannot be resolved does not stop the reader: both labels are still found.
  EXPECT_EQ(svg_layer_names(svg).value(), (std::vector<std::string>{"A", "B"}));
  const auto rewritten = hide_other_layers(svg, "A");
  ASSERT_TRUE(rewritten);
  EXPECT_NE(rewritten->find("&outside;"), std::string::npos) << "the reference is kept, not read";
  // Group B had no style attribute, so one is added.
  EXPECT_NE(rewritten->find("<g label=\"B\" style=\"display:none\"/>"), std::string::npos) << *rewritten;
}

// ---------------------------------------------------------------------------------------------------
// Pictures larger than the rasteriser's image surfaces

struct LargeCase {
  std::string name;
  std::uint32_t width, height;
  // The expected size of the pixmap after loading; equal to the size above when the picture is
  // already within the limit.
  std::uint32_t reduced_width, reduced_height;
  friend void PrintTo(const LargeCase& c, std::ostream* os) { *os << c.name; }
};
class LargePictureTest : public ImageCacheTest, public ::testing::WithParamInterface<LargeCase> {};

// Red in the first half along the long side, blue in the second: the reduction keeps both where they were.
TEST_P(LargePictureTest, IsReducedToTheLimitKeepingItsAspectAndItsSize) {
  const auto& c = GetParam();
  // Selects the long side, along which the colours change and the pixels are read.
  const bool wide = c.width > c.height;
  std::vector<std::uint8_t> rgba;
  for (std::uint32_t y = 0; y < c.height; ++y) {
    for (std::uint32_t x = 0; x < c.width; ++x) {
      const bool first = wide ? x < c.width / 2 : y < c.height / 2;
      rgba.insert(rgba.end(), {static_cast<std::uint8_t>(first ? 255 : 0), 0,
                               static_cast<std::uint8_t>(first ? 0 : 255), 255});
    }
  }
  const auto image = load_image(file("large.png", fixtures::encode_png(c.width, c.height, rgba)));
  ASSERT_NE(image, nullptr);
  // The image still reports the file's own size, so layout does not depend on the reduction; only
  // the pixmap has fewer pixels.
  EXPECT_EQ(image->size, (ImageSize{static_cast<float>(c.width), static_cast<float>(c.height)}));
  const auto& pixmap = std::get<RawPixmap>(image->content);
  ASSERT_EQ(pixmap.width, c.reduced_width);
  ASSERT_EQ(pixmap.height, c.reduced_height);
  EXPECT_EQ(pixmap.natural_size(), image->size);
  ASSERT_EQ(pixmap.pixels.size(), std::size_t{pixmap.width} * pixmap.height * 4);
  // Reads one RGBA pixel at a distance along the long side, in the first row or column.
  const auto at = [&](std::uint32_t along) {
    const std::size_t x = wide ? along : 0, y = wide ? 0 : along;
    const auto* p = &pixmap.pixels[(y * pixmap.width + x) * 4];
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  const std::uint32_t length = std::max(pixmap.width, pixmap.height);
  EXPECT_EQ(at(0), (std::vector<int>{255, 0, 0, 255}));
  // Two pixels to either side of the middle, because a pixel right at the border may mix both
  // colours when it is scaled down.
  EXPECT_EQ(at(length / 2 - 2), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ(at(length / 2 + 2), (std::vector<int>{0, 0, 255, 255}));
  EXPECT_EQ(at(length - 1), (std::vector<int>{0, 0, 255, 255}));
}

// The long side is brought down to the limit and the short side follows by the same factor,
// rounded to whole pixels: 3 becomes 2. The last row is exactly at the limit and must stay as it
// is.
INSTANTIATE_TEST_SUITE_P(Pictures, LargePictureTest,
                         ::testing::Values(LargeCase{"Wide", 40000, 2, kMaxPictureSide, 2},
                                           LargeCase{"Tall", 3, 50000, 2, kMaxPictureSide},
                                           LargeCase{"AtTheLimit", kMaxPictureSide, 1, kMaxPictureSide, 1}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ImageCacheTest, ReducedJpegNoLongerOffersItsFile) {
  const auto image = load_image(file("wide.jpg", fixtures::solid_jpeg(33000, 8, {200, 100, 50})));
  ASSERT_NE(image, nullptr);
  const auto& pixmap = std::get<RawPixmap>(image->content);
  EXPECT_EQ(pixmap.width, kMaxPictureSide);
  // The pixmap can carry the JPEG file's own data along with the pixels. After a reduction the two
  // have different dimensions, so the file is dropped.
  EXPECT_EQ(pixmap.jpeg, nullptr);
  const auto small = load_image(file("small.jpg", fixtures::solid_jpeg(8, 8, {200, 100, 50})));
  ASSERT_NE(small, nullptr);
  EXPECT_NE(std::get<RawPixmap>(small->content).jpeg, nullptr);  // a whole decoding keeps it
}

struct SizeCase {
  std::string name;
  std::string attributes;
  ImageSize size;
  friend void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }
};

class SvgSizeTest : public ::testing::TestWithParam<SizeCase> {
 protected:
  // This suite does not derive from ImageCacheTest, so it sets up the fonts and resources itself;
  // parsing an SVG needs them.
  void SetUp() override { test_fonts::init_with_fixture_fonts(); }
};

TEST_P(SvgSizeTest, NaturalSize) {
  const auto& c = GetParam();
  const auto doc = SvgDocument::parse("<svg xmlns='http://www.w3.org/2000/svg' " + c.attributes + "/>");
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ(doc->size(), c.size);
}

// Width and height win over the viewBox when both are absolute; an inch is 96 pixels. If one is a
// percentage, the viewBox gives both values: 7 x 8, not a height of 10, and its origin 5 5 plays
// no part. With neither, the size is 100 x 100.
INSTANTIATE_TEST_SUITE_P(
    Documents, SvgSizeTest,
    ::testing::Values(
        SizeCase{"Pixels", "width='30' height='20' viewBox='0 0 3 2'", {30, 20}},
        SizeCase{"InchesAt96Dpi", "width='1in' height='0.5in'", {96, 48}},
        SizeCase{"ViewBoxOnly", "viewBox='0 0 30 40'", {30, 40}},
        SizeCase{"PercentageFallsBackToViewBox", "width='50%' height='10' viewBox='5 5 7 8'", {7, 8}},
        SizeCase{"Neither", "", {100, 100}}),
    [](const auto& info) { return info.param.name; });

TEST(SvgDocumentTest, ParseErrorCarriesTheParserMessage) {
  test_fonts::init_with_fixture_fonts();
  const auto doc = SvgDocument::parse("<svg");
  ASSERT_FALSE(doc);
  // Only checks that there is a message, as its wording belongs to the parsing library.
  EXPECT_FALSE(doc.error().message.empty());
}

// ---------------------------------------------------------------------------------------------------
// Images embedded in SVG as data: URLs, which librsvg decodes without a limit of its own

std::string base64_url(std::string_view media_type, std::string_view bytes) {
  // GLib allocates the encoded string, so it is copied into the URL and then released with g_free.
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  // An empty media type gives "data:;base64,", which leaves the receiver to recognise the format
  // from the bytes.
  std::string url = "data:" + std::string(media_type) + ";base64," + encoded;
  g_free(encoded);
  return url;
}

std::string svg_with(std::string_view body, std::string_view attributes = "width='4' height='4'") {
  // Declares the xlink prefix that image_of uses; without it the document would not be well-formed
  // for a reader that knows namespaces.
  return "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' " +
         std::string(attributes) + ">" + std::string(body) + "</svg>";
}

std::string image_of(std::string_view url) {
  return "<image width='4' height='4' xlink:href='" + std::string(url) + "'/>";
}

std::string png_url(std::uint32_t width, std::uint32_t height) {
  return base64_url("image/png", fixtures::solid_png(width, height, {255, 0, 0, 255}));
}

// An SVG image nested `depth` levels deep in SVG images.
std::string nested_svg(int depth) {
  // Depth 0 is a bare document, and each round wraps the last one in another. All are 1 x 1, so
  // nine levels add only nine pixels and a cap of 100 cannot be what refuses them.
  std::string svg = svg_with("", "width='1' height='1'");
  for (int i = 0; i < depth; ++i)
    svg = svg_with(image_of(base64_url("image/svg+xml", svg)), "width='1' height='1'");
  return svg;
}

struct EmbeddedCase {
  std::string name;
  std::string svg;
  // Whether the embedded pictures together stay at or below the cap of 100 pixels used by the
  // test.
  bool within_cap;
  friend void PrintTo(const EmbeddedCase& c, std::ostream* os) { *os << c.name; }
};

class EmbeddedImageTest : public ::testing::TestWithParam<EmbeddedCase> {};

TEST_P(EmbeddedImageTest, PixelsAreCountedAgainstTheCap) {
  EXPECT_EQ(embedded_images_within_cap(GetParam().svg, 100), GetParam().within_cap);
}

// 10 x 10 is exactly the cap of 100 and 11 x 10 is 110. Pictures add up: 50 + 60 is too much, but
// the same URL twice counts once. An embedded SVG counts with its own size plus what it holds, so
// 1 + 100 is above the cap. One URL is cut in two entities, so references must be expanded before
// it is read. Nesting stops at eight levels. Links to other files and text that is not XML pass.
INSTANTIATE_TEST_SUITE_P(
    Documents, EmbeddedImageTest,
    ::testing::Values(
        EmbeddedCase{"png_at_the_cap", svg_with(image_of(png_url(10, 10))), true},
        EmbeddedCase{"png_above_the_cap", svg_with(image_of(png_url(11, 10))), false},
        EmbeddedCase{"jpeg_above_the_cap",
                     svg_with(image_of(base64_url("image/jpeg", fixtures::solid_jpeg(11, 10, {0, 0, 0})))),
                     false},
        EmbeddedCase{"without_media_type",
                     svg_with(image_of(base64_url("", fixtures::solid_png(11, 10, {0, 0, 0, 0})))), false},
        EmbeddedCase{"in_a_filter_image",
                     svg_with("<filter id='f'><feImage href='" + png_url(11, 10) + "'/></filter>"), false},
        EmbeddedCase{"images_together_above_the_cap",
                     svg_with(image_of(png_url(10, 5)) + image_of(png_url(10, 6))), false},
        EmbeddedCase{"same_url_counts_once", svg_with(image_of(png_url(10, 10)) + image_of(png_url(10, 10))),
                     true},
        EmbeddedCase{"svg_above_the_cap",
                     svg_with(image_of(base64_url("image/svg+xml", svg_with("", "width='11' height='10'")))),
                     false},
        EmbeddedCase{"percent_encoded_svg",
                     svg_with(image_of("data:image/svg+xml,%3Csvg xmlns=%22http://www.w3.org/2000/svg%22 "
                                       "width=%2211%22 height=%2210%22/%3E")),
                     false},
        EmbeddedCase{"image_inside_embedded_svg",
                     svg_with(image_of(base64_url("image/svg+xml", svg_with(image_of(png_url(10, 10)),
                                                                            "width='1' height='1'")))),
                     false},
        EmbeddedCase{"image_inside_compressed_embedded_svg",
                     svg_with(image_of(base64_url("image/svg+xml",
                                                  fixtures::gzip(svg_with(image_of(png_url(11, 10))))))),
                     false},
        EmbeddedCase{"compressed_document", fixtures::gzip(svg_with(image_of(png_url(11, 10)))), false},
        EmbeddedCase{"url_split_across_entities",
                     "<!DOCTYPE svg [<!ENTITY a '" + png_url(11, 10).substr(0, 30) + "'><!ENTITY b '" +
                         png_url(11, 10).substr(30) + "'>]>" + svg_with(image_of("&a;&b;")),
                     false},
        EmbeddedCase{"svg_nested_to_the_limit", nested_svg(8), true},
        EmbeddedCase{"svg_nested_deeper", nested_svg(9), false},
        EmbeddedCase{"other_references", svg_with(image_of("logo.png") + "<use href='#a'/>"), true},
        EmbeddedCase{"not_xml", "<svg", true}),
    [](const auto& info) { return info.param.name; });

TEST(SvgDocumentTest, EmbeddedImagesWithinTheCapDrawAndLargerOnesAreRefused) {
  test_fonts::init_with_fixture_fonts();
  const auto small = SvgDocument::parse(svg_with(image_of(png_url(2, 2))));
  ASSERT_TRUE(small) << small.error().message;
  // The embedded picture is 2 x 2 and red, and it is scaled to the 4 x 4 of the image element, so
  // this pixel is red only if it was decoded.
  EXPECT_EQ(pixel_of(*small, 1, 1), 0xff0000u);

  // A few hundred bytes that librsvg would decode into 30000 x 30000 pixels: gigabytes.
  std::string png = fixtures::solid_png(1, 1, {0, 0, 0, 255});
  const std::size_t ihdr = png.find("IHDR");
  // 0x7530 is 30000. The two higher bytes are already zero, since the picture was 1 x 1.
  for (std::size_t i : {ihdr + 4, ihdr + 8}) png[i + 2] = 0x75, png[i + 3] = 0x30;
  const auto crc = crc32(0L, reinterpret_cast<const Bytef*>(png.data() + ihdr), 17);
  for (int i = 0; i < 4; ++i) png[ihdr + 17 + i] = static_cast<char>((crc >> (24 - 8 * i)) & 0xff);
  const auto large = SvgDocument::parse(svg_with(image_of(base64_url("image/png", png))));
  ASSERT_FALSE(large);
  // The exact message shows that the cap refused the document and not the SVG parser.
  EXPECT_EQ(large.error().message, "the images embedded in the SVG data are too large");
}

TEST_F(ImageCacheTest, TwoThreadsDrawTheSameSvgAtOnce) {
  const auto svg = file("stress.svg", R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="32">
    <defs><linearGradient id="g"><stop offset="0" stop-color="red"/><stop offset="1" stop-color="blue"/></linearGradient></defs>
    <rect width="64" height="32" fill="url(#g)" opacity="0.5"/>
    <text x="2" y="20" font-family="Tarni Sans" font-size="12">Draw me</text></svg>)svg");
  const auto image = load_image(svg);
  ASSERT_NE(image, nullptr);
  // Both threads may count a failure at the same moment, so the counter is atomic.
  std::atomic<int> failures{0};
  auto draw = [&] {
    // Each thread has its own surface and context; the cached document is the only thing they draw
    // with in common.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 64, 32);
    cairo_t* cr = cairo_create(surface);
    for (int i = 0; i < 150; ++i) {
      if (!svg_of(image).render(cr, 64, 32)) ++failures;
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  };
  std::thread a(draw), b(draw);
  // The lambda refers to local variables, so both threads must end before these go out of scope
  // and before the count is read.
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
}

// Black on white as coverage: a fully painted pixel is 255.
test_fonts::Coverage coverage_of(const SvgDocument& svg) {
  test_fonts::Coverage drawing{static_cast<int>(svg.size().width), static_cast<int>(svg.size().height), {}};
  // The drawing is black on white, so any one channel tells the coverage: 0 becomes 255 and 255
  // becomes 0.
  for (const std::uint32_t pixel : draw_on_white(svg)) drawing.values.push_back(0xff - (pixel & 0xff));
  return drawing;
}

// Without fonts the libraries draw nothing or boxes for the missing glyphs, depending on their own timing;
// only the fixture font draws its solid arches, 10 px apart at 20 px.
TEST(SvgFontsTest, TextUsesTheFontDatabaseOfTheResources) {
  // Needs a process where the resources have not yet been set up and no fonts are loaded; the
  // tests above have already done both in this one.
  test_fonts::expect_in_fresh_process([] {
    // Has to come before the resources and the first parse, so that fonts installed on the machine
    // cannot draw the text.
    test_fonts::isolate_fontconfig();  // no system fonts
    Resources::init();
    const std::string text = R"(<svg xmlns="http://www.w3.org/2000/svg" width="60" height="30">
      <text x="2" y="22" font-family="Tarni Sans" font-size="20">HH</text></svg>)";
    // Parsed before the fonts are loaded. The document keeps the font set of that moment, so
    // loading fonts later does not change how it draws.
    const auto before = SvgDocument::parse(text);
    ASSERT_TRUE(before);
    const std::filesystem::path dirs[] = {test_fonts::fixture_dir()};
    Resources::get().load_font_directories(dirs);
    const auto after = SvgDocument::parse(text);
    ASSERT_TRUE(after);
    const test_fonts::FixtureGlyph hh[] = {test_fonts::kSansH, test_fonts::kSansH};
    std::optional<test_fonts::Coverage> drawn_before, drawn_after;
    // Draws both on a new thread, which has none of this thread's state; the last check repeats
    // one of them here and expects equal values.
    std::thread([&] { drawn_before = coverage_of(*before), drawn_after = coverage_of(*after); }).join();
    EXPECT_FALSE(test_fonts::shows_fixture_glyphs(*drawn_before, 2, 22, 20, hh))
        << "no fonts were registered when it was parsed";
    EXPECT_TRUE(test_fonts::shows_fixture_glyphs(*drawn_after, 2, 22, 20, hh));
    EXPECT_EQ(coverage_of(*after).values, drawn_after->values);  // the same on another thread
  });
}

// A project's font folders change between jobs: the next job draws an unchanged SVG file's text with the
// new fonts, as it draws text nodes.
TEST(SvgFontsTest, AChangeOfTheFontSetRedrawsAnUnchangedSvgWithText) {
  test_fonts::expect_in_fresh_process([] {
    test_fonts::isolate_fontconfig();  // no system fonts
    Resources::init();
    const auto dir = base::fs::TempDirGuard::create("tarnivolk-image-test-");
    ASSERT_TRUE(dir);
    const auto path = (dir->path() / "text.svg").string();
    fixtures::write_old_file(path, R"(<svg xmlns="http://www.w3.org/2000/svg" width="60" height="30">
      <text x="2" y="22" font-family="Tarni Sans" font-size="20">HH</text></svg>)",
                             100);
    const auto before = load_image(path);
    ASSERT_NE(before, nullptr);
    // Revalidating alone does not discard an entry: with the same file and the same fonts the same
    // object is returned.
    revalidate_image_cache();
    EXPECT_EQ(load_image(path), before);  // file and fonts unchanged: not parsed again

    const std::filesystem::path dirs[] = {test_fonts::fixture_dir()};
    Resources::get().load_font_directories(dirs);
    // Loading fonts does not touch the cache by itself; the entry made with the old set is
    // replaced once the cache has been revalidated.
    revalidate_image_cache();
    const auto after = load_image(path);
    ASSERT_NE(after, nullptr);
    EXPECT_NE(after, before);
    // The identity also changes, although the file's bytes do not, so the two drawings can be told
    // apart without comparing pixels.
    EXPECT_NE(svg_of(after).drawing_identity().fonts, svg_of(before).drawing_identity().fonts);
    const test_fonts::FixtureGlyph hh[] = {test_fonts::kSansH, test_fonts::kSansH};
    std::optional<test_fonts::Coverage> drawn;
    std::thread([&] { drawn = coverage_of(svg_of(after)); }).join();
    EXPECT_TRUE(test_fonts::shows_fixture_glyphs(*drawn, 2, 22, 20, hh));
  });
}

TEST(SvgFontsTest, SvgNeedsTheResources) {
  // Needs a process in which Resources::init() has not run, so this test makes its own directory
  // instead of using the fixture, whose SetUp initialises the fonts.
  const auto dir = base::fs::TempDirGuard::create("tarnivolk-image-test-");
  ASSERT_TRUE(dir);
  const auto svg = (dir->path() / "a.svg").string();
  fixtures::write_file(svg, kLayeredSvg);
  fixtures::write_file(dir->path() / "a.png", fixtures::solid_png(1, 1, {0, 0, 0, 255}));
  // Pixel pictures do not need the resources, so the PNG loads even here.
  EXPECT_NE(load_image((dir->path() / "a.png").string()), nullptr);
  try {
    (void)load_image(svg);
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    // A missing start-up call is a programming error, so it is thrown as a logic_error and not
    // returned as null like an unreadable file.
    EXPECT_STREQ(e.what(), "renderer_core::Resources::init() must be called before rendering");
  }
}

// ---------------------------------------------------------------------------------------------------
// The map

TEST_F(ImageCacheTest, ClearingReportsTheNumberOfEntriesRemoved) {
  base::log::Capture capture;
  // The cache must be empty at this point: clearing it then removes nothing and logs nothing.
  clear_image_cache();
  EXPECT_TRUE(capture.with_message("image cache cleared").empty());

  const auto svg = file("layers.svg", kLayeredSvg);
  const auto held = load_svg_layer(svg, "A");  // the SVG and its layer: 2 entries
  ASSERT_NE(held, nullptr);
  ASSERT_NE(load_svg_layer(svg, "B"), nullptr);
  ASSERT_NE(load_image(file("a.png", fixtures::solid_png(1, 1, {0, 0, 0, 255}))), nullptr);
  ASSERT_NE(load_image(file("b.jpeg", fixtures::solid_jpeg(1, 1, {0, 0, 0}))), nullptr);
  clear_image_cache();

  const auto events = capture.with_message("image cache cleared");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::debug);
  EXPECT_EQ(events[0].target, "renderer_core::image_cache");
  // The SVG and its layer A make 2, layer B adds only itself because the SVG is already there, and
  // the PNG and the JPEG bring it to 5.
  EXPECT_EQ(events[0].field("removed"), "5");
  EXPECT_EQ(cache_get(ImageKey::whole(svg)), nullptr);
  // Clearing only drops the map's own hold on an image; the layer kept in `held` can still be
  // used.
  EXPECT_EQ(svg_of(held).size(), (ImageSize{40, 10}));
}

TEST(ImageMapTest, StoreReplacesAndReturnsTheStoredObject) {
  const auto key = ImageKey::whole("k");
  const auto first = cache_store(key, CachedImage{RawPixmap{}, nullptr, {1, 1}});
  EXPECT_EQ(cache_get(key), first);
  // Storing under the same key replaces the entry, but whoever holds the first object keeps it
  // unchanged.
  const auto second = cache_store(key, CachedImage{RawPixmap{}, nullptr, {2, 2}});
  EXPECT_EQ(cache_get(key), second);
  EXPECT_EQ(first->size, (ImageSize{1, 1}));
  // A layer with an empty name is not the same key as the whole picture, which matters because an
  // SVG group may have an empty label.
  EXPECT_EQ(cache_get(ImageKey::of_layer("k", "")), nullptr);
}

}  // namespace
}  // namespace renderer_core::image_cache
