/*
 * Checks how pictures reach the PDF: rasters and JPEG files stored once however often they are
 * drawn, layered pictures split into images, SVG kept as vector drawing, and opacity. The suite
 * setup puts small pixmaps into the image cache, and the tests render scenes that name them or
 * files on disk. PdfFile then supplies the evidence: image listings for sharing, painting
 * operators for vector content and opacity, pixels for placement. The parameterised suites derive
 * from the same fixture to reuse its setup and helpers. The last test makes no document and draws
 * straight onto a cairo surface to count warnings.
 */
#include "base/log.hpp"
#include "pdf_renderer.hpp"
#include "renderer_core/image_cache.hpp"
#include "renderer_pdf/pdf.hpp"
#include "support/pdf_tools.hpp"
#include "support/test_fonts.hpp"
#include "support/test_scenes.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <ostream>
#include <set>

namespace renderer_pdf::testing {
namespace {

namespace image_cache = renderer_core::image_cache;
using Rgb = std::array<int, 3>;

const std::string kLayeredSvg = test_paths::fixtures() + "/images/layers.svg";

// Repeats one pixel w × h times, four bytes each in the order red, green, blue, alpha. The colour
// is already multiplied by the alpha, so no colour byte may exceed the alpha byte. A 4 × 4 picture
// takes 64 bytes.
image_cache::RawPixmap solid(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> premultiplied) {
  image_cache::RawPixmap out{{}, w, h, nullptr};
  for (std::uint32_t i = 0; i < w * h; ++i)
    out.pixels.insert(out.pixels.end(), premultiplied.begin(), premultiplied.end());
  return out;
}

class PdfImages : public ::testing::Test {
 protected:
  // Runs once per suite, so again for each parameterised class derived from this one. That works
  // because every run stores the same pictures under the same keys.
  static void SetUpTestSuite() {
    renderer_core::test_fonts::init_with_fixture_fonts();
    // Pictures go into the cache under made-up paths; the renderer looks them up there first.
    image_cache::cache_store(image_cache::ImageKey::whole("pdf-test/dot.png"),
                             {solid(4, 4, {255, 0, 0, 255}), nullptr, {4, 4}});
    // Layers go from bottom to top. The upper one is 4 × 4 at offset (4, 4), so it hides just the
    // lower right quarter of the 8 × 8 blue one and both stay visible to the pixel checks.
    image_cache::OraLayers layers;
    layers.push_back({"back", 0, 0, solid(8, 8, {0, 0, 255, 255})});
    layers.push_back({"front", 4, 4, solid(4, 4, {0, 255, 0, 255})});
    auto names = std::make_shared<std::vector<scene::SharedStr>>();
    names->emplace_back("back");
    names->emplace_back("front");
    image_cache::cache_store(image_cache::ImageKey::whole("pdf-test/stack.ora"),
                             {std::move(layers), names, {8, 8}});
  }

  // A failed render is recorded as a test failure and gives an empty string; it does not end the
  // calling test.
  static std::string render(std::vector<scene::Scene> scenes) {
    auto bytes = render_to_pdf(scenes);
    EXPECT_TRUE(bytes) << bytes.error().message;
    return bytes.value_or(std::string{});
  }

  // pdfimages prints a row for every drawing, and rows that share an object number are the same
  // stored image. The size of the set is therefore the number of images embedded. Filtering by
  // type keeps soft masks, listed as "smask", out of the count.
  static std::set<int> objects_of(const std::vector<ListedImage>& images, const std::string& type) {
    std::set<int> objects;
    for (const auto& image : images)
      if (image.type == type) objects.insert(image.object);
    return objects;
  }
};

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One hundred pages with a drawing each, plus the extra one on the first page, make 101 rows that
// must all point at a single object.
TEST_F(PdfImages, ARasterPictureIsEmbeddedOncePerDocument) {
  std::vector<scene::Scene> scenes;
  // The position shifts by up to 19 from page to page, so sharing has to hold under different
  // transforms.
  for (int i = 0; i < 100; ++i)
    scenes.push_back(make_scene(40, 40, {image_node("pdf-test/dot.png", i % 20, 0, 10, 10)}));
  // Another size on the first page: the same image under another transform.
  scenes[0].children.push_back(image_node("pdf-test/dot.png", 0, 20, 30, 15));
  const PdfFile pdf(render(std::move(scenes)));
  ASSERT_EQ(pdf.page_count(), 100);
  const auto images = pdf.images();
  EXPECT_EQ(images.size(), 101u);  // one row per drawing
  EXPECT_EQ(objects_of(images, "image").size(), 1u);
  // The extra drawing covers x 0 to 30 and y 20 to 35. (28, 33) is just inside its right edge and
  // (32, 33) just outside, which confirms the stretched size.
  const PageImage first = pdf.render(1);
  EXPECT_EQ(first.at(5, 5), (Rgb{255, 0, 0}));
  EXPECT_EQ(first.at(28, 33), (Rgb{255, 0, 0}));
  EXPECT_EQ(first.at(32, 33), (Rgb{255, 255, 255}));
}

// The same pages without the picture measure what the document costs by itself. The rest of the
// size must then be about one JPEG file; a copy on each page would add thirty.
TEST_F(PdfImages, AJpegOnEveryPageCostsItsFileOnce) {
  const std::string photo = test_paths::fixtures() + "/images/photo.jpg";
  std::vector<scene::Scene> with, without;
  for (int i = 0; i < 30; ++i) {
    with.push_back(make_scene(340, 260, {image_node(photo, 10, 10, 320, 240)}));
    without.push_back(make_scene(340, 260, {}));
  }
  const std::string pictured = render(std::move(with));
  EXPECT_EQ(PdfFile(pictured).page_count(), 30);
  const std::string bare_pages = render(std::move(without));
  EXPECT_EQ(PdfFile(bare_pages).page_count(), 30);
  const std::size_t bare = bare_pages.size();
  const auto jpeg = static_cast<std::size_t>(std::filesystem::file_size(photo));
  // Allows a tenth on top: with 10,000 bytes of bare pages and a 50,000-byte JPEG the limit is
  // 66,000. Multiplying before dividing keeps the integer arithmetic from dropping the tenth.
  EXPECT_LE(pictured.size(), (bare + jpeg) * 11 / 10) << "bare pages " << bare << ", JPEG file " << jpeg;
}

// Two layers on two pages give four drawings but only two stored images, so layers are shared
// between pages as plain rasters are.
TEST_F(PdfImages, EachOpenRasterLayerIsAnImageOfItsOwn) {
  auto stack = image_node("pdf-test/stack.ora", 0, 0, 16, 16);
  const PdfFile pdf(render({make_scene(20, 20, {stack}), make_scene(20, 20, {stack})}));
  const auto images = pdf.images();
  EXPECT_EQ(images.size(), 4u);
  EXPECT_EQ(objects_of(images, "image").size(), 2u);
  const PageImage page = pdf.render(2);
  // At twice its size the upper layer starts at 8, so (4, 4) shows the layer below.
  EXPECT_EQ(page.at(4, 4), (Rgb{0, 0, 255}));
  EXPECT_EQ(page.at(12, 12), (Rgb{0, 255, 0}));  // "front" at (4, 4) pixels, scaled by 2
}

struct OpacityCase {
  std::string name;
  double alpha;
  // Whether the picture is expected inside a form XObject instead of being drawn directly.
  bool grouped;
  double opacity;  // of the drawing on the page
  friend void PrintTo(const OpacityCase& c, std::ostream* os) { *os << c.name; }
};

// PdfImages is already a ::testing::Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class PdfImageOpacityTest : public PdfImages, public ::testing::WithParamInterface<OpacityCase> {};

TEST_P(PdfImageOpacityTest, FadesThroughATransparencyGroup) {
  auto node = image_node("pdf-test/dot.png", 0, 0, 20, 20);
  image_of(node).alpha = GetParam().alpha;
  const PdfFile pdf(render({make_scene(40, 40, {node})}));
  const auto ops = pdf.paint_ops(1);
  // paint_ops reports a transparency group as one "Do", the same as a bare image, so the count is
  // two either way. The search for form objects below tells the two apart.
  ASSERT_EQ(ops.size(), 2u);  // the background, then the picture or its group
  EXPECT_EQ(ops[1].op, "Do");
  EXPECT_NEAR(ops[1].fill_opacity, GetParam().opacity, 1e-6);
  EXPECT_EQ(count(pdf.qdf(), "/Subtype /Form"), GetParam().grouped ? 1u : 0u);
}

// 0.99995 is near enough to 1 to be drawn directly at full opacity. A value of 2 also ends at
// opacity 1 but still goes through a group. NaN counts as opaque and needs none.
INSTANTIATE_TEST_SUITE_P(Pdf, PdfImageOpacityTest,
                         ::testing::Values(OpacityCase{"half", 0.5, true, 0.5},
                                           OpacityCase{"within_the_tolerance", 0.99995, false, 1},
                                           OpacityCase{"above_one_is_clamped", 2, true, 1},
                                           OpacityCase{"nan_is_opaque",
                                                       std::numeric_limits<double>::quiet_NaN(), false, 1}),
                         [](const auto& info) { return info.param.name; });

// A box wider than the writer's pictures may be: the transparency group holds what the page shows.
TEST_F(PdfImages, ATranslucentPictureInAHugeBoxIsDrawn) {
  // The box runs from x -20,000 to 20,000 while the page shows only 0 to 100 of it.
  auto node = image_node("pdf-test/dot.png", -20'000, 0, 40'000, 40);
  image_of(node).alpha = 0.5;
  const PageImage page = PdfFile(render({make_scene(100, 40, {node})})).render(1);
  // Half of 255 over half of 0 is 127.5, so green and blue come to about 128; the tolerance of 2
  // absorbs rounding.
  const Rgb half_red_on_white{255, 128, 128};
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(page.at(50, 20)[i], half_red_on_white[i], 2) << i;
}

struct SvgCase {
  std::string name;
  std::vector<std::string> hidden;
  std::vector<Rgb> fills;  // the fills drawn, in order
  friend void PrintTo(const SvgCase& c, std::ostream* os) { *os << c.name; }
};

class PdfSvgTest : public PdfImages, public ::testing::WithParamInterface<SvgCase> {};

// layers.svg: "A" red, "B" lime, and a black strip outside the labelled groups.
TEST_P(PdfSvgTest, StaysVectorAndDrawsEachShownLayerWhole) {
  auto node = image_node(kLayeredSvg, 0, 0, 60, 20);
  for (const auto& name : GetParam().hidden) image_of(node).hidden_layers.emplace_back(name);
  const PdfFile pdf(render({make_scene(60, 20, {node})}));
  // An empty image listing proves that the drawing was not turned into pixels on the way.
  EXPECT_TRUE(pdf.images().empty());
  const auto ops = pdf.paint_ops(1);
  std::vector<Rgb> fills;
  // Starts at 1 because the first operator paints the page background.
  for (std::size_t i = 1; i < ops.size(); ++i)
    if (ops[i].op == "f") fills.push_back(ops[i].fill);
  EXPECT_EQ(fills, GetParam().fills);
}

constexpr Rgb kSvgRed{255, 0, 0}, kSvgLime{0, 255, 0}, kSvgBlack{0, 0, 0};

// With nothing hidden the file is drawn in one pass. Once a hidden name is given, each shown layer
// gets a pass of its own, and the strip outside the groups comes along every time. This holds even
// for a name the file lacks, hence black appears twice in the last case.
INSTANTIATE_TEST_SUITE_P(
    Pdf, PdfSvgTest,
    ::testing::Values(SvgCase{"whole_once", {}, {kSvgRed, kSvgLime, kSvgBlack}},
                      SvgCase{"one_hidden", {"A"}, {kSvgLime, kSvgBlack}},
                      SvgCase{"hidden_name_not_present", {"C"}, {kSvgRed, kSvgBlack, kSvgLime, kSvgBlack}}),
    [](const auto& info) { return info.param.name; });

TEST_F(PdfImages, SvgIsStretchedOverThePlacement) {
  // 30 × 10 user units drawn into 60 × 40: "B" covers x 20..40.
  const PageImage page =
      PdfFile(render({make_scene(60, 40, {image_node(kLayeredSvg, 0, 0, 60, 40)})})).render(1);
  // The scale is 2 across and 4 down. Keeping the picture's proportions would make it only 20
  // high, and the probes at y 35 and y 5 would not both be coloured.
  EXPECT_EQ(page.at(10, 35), (Rgb{255, 0, 0}));
  EXPECT_EQ(page.at(30, 5), (Rgb{0, 255, 0}));
  EXPECT_EQ(page.at(50, 20), (Rgb{0, 0, 0}));
}

// An SVG that uses one picture twice: its second drawing must not name the picture again in the page's
// resources (PdfFile's qpdf check refuses a repeated key).
TEST_F(PdfImages, AnSvgThatDrawsOnePictureTwiceNamesItOnce) {
  const std::filesystem::path svg = std::filesystem::path(::testing::TempDir()) / "pdf-test-twice.svg";
  // The unnamed stream closes at the end of this statement, so the file is complete before the
  // renderer opens it.
  std::ofstream(svg)
      << R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink")"
         R"( width="40" height="20"><image id="red" x="0" y="0" width="20" height="20" )"
         R"(xlink:href="data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklE)"
         R"(QVQI12P8z8DAwMDAxMDAwMDAAAANHQEDK+mmyAAAAABJRU5ErkJggg=="/>)"
         R"(<use xlink:href="#red" x="20"/></svg>)";
  const PageImage page =
      PdfFile(render({make_scene(40, 20, {image_node(svg.string(), 0, 0, 40, 20)})})).render(1);
  // The first drawing fills x 0 to 20 and the reuse, moved by 20, fills 20 to 40, so one probe
  // falls in each.
  EXPECT_EQ(page.at(10, 10), (Rgb{255, 0, 0}));
  EXPECT_EQ(page.at(30, 10), (Rgb{255, 0, 0}));
}

TEST_F(PdfImages, InvalidSvgBytesWarnAtEveryDrawingAndDrawNothing) {
  renderer_core::cairo::SurfacePtr target{cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 10, 10)};
  renderer_core::cairo::ContextPtr cr{cairo_create(target.get())};
  // Works on the raw context pointer, so it is declared after the context and destroyed before it.
  PageSurface surface(cr.get(), {0, 0, 100, 100});
  // Has to exist before the drawing calls, or their warnings would not be collected.
  const base::log::Capture capture;
  // The unfinished tag cannot be parsed. Drawing it twice shows that the second failure is
  // reported again and not swallowed.
  for (int i = 0; i < 2; ++i)
    PdfRenderer::draw_svg_bytes(surface, "<svg", ImagePlacement{1, 1, 0, 0, 10, 10}, {}, 1.0f);
  std::size_t warnings = 0;
  for (const auto& event : capture.events()) {
    // Passes over messages that do not begin with this text, so unrelated log output cannot upset
    // the count.
    if (event.message.rfind("SVG re-parse for PDF failed: ", 0) != 0) continue;
    ++warnings;
    EXPECT_EQ(event.level, base::log::Level::warn);
    EXPECT_EQ(event.target, "renderer_pdf");
  }
  EXPECT_EQ(warnings, 2u);
  // Cairo asks for a flush before pixel memory is read directly, since drawing may still be
  // pending.
  cairo_surface_flush(target.get());
  const unsigned char* data = cairo_image_surface_get_data(target.get());
  // A new cairo image surface starts out all zero, so bytes that are still zero mean nothing was
  // painted. Stride times the 10 rows covers the whole buffer, row padding included.
  EXPECT_TRUE(std::all_of(data, data + cairo_image_surface_get_stride(target.get()) * 10,
                          [](unsigned char b) { return b == 0; }));
  EXPECT_EQ(surface.depth(), 0u);
}

}  // namespace
}  // namespace renderer_pdf::testing
