/*
 * Renders small fixed scenes and compares each with a stored picture of the same name. A case
 * carries a function that builds its scene, called in the test body once the fixture fonts are set
 * up; building the image scene also fills the shared image cache that rendering then draws on.
 * Every case runs twice over, once rendered a single time and once rendered again from the same
 * scene. The last test turns the comparison on itself, checking that a changed picture is reported
 * and leaves its files behind.
 */
#include "renderer_skia/render.hpp"

#include "renderer_core/image_cache.hpp"
#include "renderer_core/resources.hpp"
#include "support/golden.hpp"
#include "support/scenes.hpp"
#include "support/test_fonts.hpp"
#include "test_paths.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>

namespace renderer_skia::render {
namespace {

using namespace renderer_skia::testing;  // NOLINT: test builders
namespace image_cache = renderer_core::image_cache;

constexpr scene::Color kWhite{1, 1, 1, 1};
constexpr scene::Color kOrange{1, 0.6f, 0.1f, 1};
// Not opaque, so the ellipse in this colour blends with the rectangle it overlaps.
constexpr scene::Color kTeal{0.1f, 0.6f, 0.6f, 0.8f};

scene::Style styled(scene::OptColor fill, scene::OptColor stroke, double width, double alpha = 1) {
  return {fill, stroke, width, alpha};
}

// Any change to these shapes alters the stored pictures at both scales and may also upset the
// pixel count that `GoldenCheckTest` expects.
scene::Scene shapes_scene() {
  // The red child spans x 30 to 70 in a box 60 wide, so it overlaps the green one and also reaches
  // past the box, giving the group's alpha and clip something to act on.
  scene::Group turned = box(60, 40);
  turned.x = 90;
  turned.y = 20;
  turned.rotation = 30;
  turned.pivot_x = turned.pivot_y = 0.5;
  turned.alpha = 0.7;
  turned.clip_w = 0.8;
  // The path is stroked without a fill, so the close command shows as a line from (70, 115) back
  // to (10, 100).
  std::vector<scene::PathCommand> wave = {scene::MoveCommand{0, 10, 100},
                                          scene::CubicCommand{0, 70, 100, 20, -40, -20, 40},
                                          scene::LineCommand{0, 70, 115}, scene::CloseCommand{}};
  return make_scene(
      160, 120,
      {rect(10, 10, 60, 40, styled(kOrange, kBlue, 3)),
       ellipse(30, 30, 50, 30, styled(kTeal, std::nullopt, 0)),
       group(turned, {rect(0, 0, 60, 40, fill_style(kGreen)), rect(30, 10, 40, 20, fill_style(kRed))}),
       path(wave, styled(std::nullopt, scene::Color{0.2f, 0.2f, 0.2f, 1}, 2))},
      kWhite);
}

// Red grows with the column and green with the row, so a flipped or swapped axis shows. Both sizes
// must be at least 2, as each is divided by less one: at width 16, column 1 gets 255 / 15 = 17 and
// column 15 gets 255.
image_cache::RawPixmap gradient(std::uint32_t w, std::uint32_t h) {
  image_cache::RawPixmap out{{}, w, h, nullptr};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      out.pixels.insert(out.pixels.end(), {static_cast<std::uint8_t>(255 * x / (w - 1)),
                                           static_cast<std::uint8_t>(255 * y / (h - 1)), 128, 255});
  return out;
}

// The black line belongs to neither labelled group. Centred on y 19 and 2 wide, it covers the
// bottom two rows, 18 to 20.
constexpr std::string_view kSvg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="20">
  <g label="sun"><circle cx="10" cy="10" r="8" fill="#f5b800"/></g>
  <g label="sea"><rect x="20" y="8" width="20" height="12" fill="#1060c0"/></g>
  <path d="M0 19 H40" stroke="black" stroke-width="2"/>
</svg>)";

scene::Node picture(const char* path, double x, double y, double w, double h, double alpha = 1,
                    bool keep_aspect = false) {
  scene::Node node = image(path, x, y, w, h);
  std::get<scene::Image>(node.kind).alpha = alpha;
  std::get<scene::Image>(node.kind).keep_aspect = keep_aspect;
  return node;
}

// The pictures are put into the cache under the very paths the nodes name, so this must run before
// the scene is rendered.
scene::Scene images_scene() {
  image_cache::cache_store(image_cache::ImageKey::whole("golden/gradient.png"),
                           {gradient(16, 8), nullptr, {16, 8}});
  auto svg = image_cache::SvgDocument::parse(std::string(kSvg));
  EXPECT_TRUE(svg);
  // These names repeat the group labels in `kSvg` and must change along with them.
  auto layers = std::make_shared<std::vector<scene::SharedStr>>();
  layers->emplace_back("sun");
  layers->emplace_back("sea");
  image_cache::cache_store(image_cache::ImageKey::whole("golden/picture.svg"),
                           {std::move(*svg), layers, {40, 20}});

  // The same document again, but with one layer shifted by 12, so the sun moves while the sea
  // stays.
  scene::Node moved = picture("golden/picture.svg", 80, 70, 80, 40);
  scene::ImageLayer sun;
  sun.layer_name = scene::SharedStr("sun");
  sun.x = 12;
  std::get<scene::Image>(moved.kind).layers.push_back(sun);
  // The gradient is 2:1 and its boxes are 70 by 50, so stretching it and keeping its aspect give
  // visibly different pictures; the SVG, also 2:1, sits in an 80 by 60 box for the same reason.
  return make_scene(
      160, 120,
      {picture("golden/gradient.png", 5, 5, 70, 50), picture("golden/gradient.png", 85, 5, 70, 50, 1, true),
       picture("golden/gradient.png", 5, 60, 70, 50, 0.6),
       picture("golden/picture.svg", 80, 5, 80, 60, 0.9, true), moved},
      kWhite);
}

// Sets each of these properties explicitly, so the result does not depend on inherited defaults.
// An empty `fill` thus means a span without fill, which is not the same as an inherited one.
scene::TextSpanData styled_span(std::string text, const char* family, double size, double weight,
                                scene::OptColor fill, scene::OptColor stroke = std::nullopt,
                                double stroke_width = 0) {
  scene::TextSpanData s;
  s.text = scene::SharedStr(std::move(text));
  s.style.fill_color = scene::Inheritable<scene::OptColor>::set(fill);
  s.style.stroke_color = scene::Inheritable<scene::OptColor>::set(stroke);
  s.style.stroke_width = scene::Inheritable<double>::set(stroke_width);
  s.style.alpha = scene::Inheritable<double>::set(1);
  s.style.font_family = scene::Inheritable<scene::SharedStr>::set(scene::SharedStr(family));
  s.style.font_size = scene::Inheritable<double>::set(size);
  s.style.font_weight = scene::Inheritable<double>::set(weight);
  s.style.italic = scene::Inheritable<bool>::set(false);
  return s;
}

scene::Node text_block(double x, double y, std::vector<scene::TextChild> lines,
                       std::optional<const char*> language = std::nullopt) {
  scene::Text text;
  text.x = x;
  text.y = y;
  text.children = std::move(lines);
  // Without a language the field stays unset and the text is not highlighted.
  if (language) text.sh_language = scene::SharedStr(*language);
  return {0, std::move(text)};
}

scene::Scene text_scene() {
  constexpr scene::Color kInk{0.1f, 0.1f, 0.2f, 1};
  auto code_span = styled_span("int main", "Tarni Sans", 12, 400, std::nullopt);
  // Replaces the explicit "no fill" from `styled_span` with an inherited one. The "return" span in
  // the same block keeps the explicit form, so both are covered.
  code_span.style.fill_color = scene::Inheritable<scene::OptColor>::inherited(std::nullopt);
  auto marked = styled_span(" x", "Tarni Sans", 12, 700, kRed);
  scene::TextGroup code_line;
  code_line.children = {code_span, marked};

  scene::Group turned = box(80, 30);
  turned.x = 70;
  turned.y = 70;
  turned.rotation = -15;
  turned.alpha = 0.6;
  // The empty group in the first block stands for a blank line between two spans. The other lines
  // cover a fill alone, a fill with a stroke, a translucent fill and a stroke of width 0.
  return make_scene(
      160, 120,
      {text_block(5, 5,
                  {styled_span("Sans bold", "Tarni Sans", 14, 700, kInk), scene::TextGroup{},
                   styled_span("Serif", "Tarni Serif", 16, 400, kOrange, kBlue, 1),
                   styled_span("\u2605", "Tarni Extra", 16, 400, kTeal)}),
       text_block(5, 90, {code_line, styled_span("return", "Tarni Sans", 12, 400, std::nullopt, kGreen, 0)},
                  "cpp"),
       group(turned, {text_block(0, 0, {styled_span("turned", "Tarni Serif", 18, 400, kBlue)})})},
      kWhite);
}

// The scene is held as a function because the parameters are created before any `SetUp` runs, too
// early for fonts; `name` serves as both test suffix and golden name.
struct GoldenCase {
  std::string name;
  std::function<scene::Scene()> build;
  float scale;
  friend void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }
};
class GoldenTest : public ::testing::TestWithParam<GoldenCase> {
 protected:
  void SetUp() override { renderer_core::test_fonts::init_with_fixture_fonts(); }
};

TEST_P(GoldenTest, MatchesTheStoredPicture) {
  const auto pixmap = RasterRenderer::render_scene(GetParam().build(), GetParam().scale);
  ASSERT_TRUE(pixmap) << pixmap.error().message;
  expect_matches_golden(*pixmap, GetParam().name);
}

// Glyphs are drawn from coverage masks, on the nearest quarter pixel, whether their masks were kept from
// an earlier drawing or are made for this one: a second rendering is the same picture.
TEST_P(GoldenTest, MatchesTheStoredPictureAgainWithTheMasksKept) {
  const scene::Scene scene = GetParam().build();
  // Only success matters for this first rendering; the picture compared is the second.
  ASSERT_TRUE(RasterRenderer::render_scene(scene, GetParam().scale));
  const auto pixmap = RasterRenderer::render_scene(scene, GetParam().scale);
  ASSERT_TRUE(pixmap) << pixmap.error().message;
  expect_matches_golden(*pixmap, GetParam().name);
}

// The scaled cases reuse the same scenes but have goldens of their own. At 1.5 some edges fall
// between pixels, such as y 115 landing on 172.5.
INSTANTIATE_TEST_SUITE_P(Raster, GoldenTest,
                         ::testing::Values(GoldenCase{"shapes", shapes_scene, 1},
                                           GoldenCase{"shapes_scale_1_5", shapes_scene, 1.5f},
                                           GoldenCase{"images", images_scene, 1},
                                           GoldenCase{"text", text_scene, 1},
                                           GoldenCase{"text_scale_2", text_scene, 2}),
                         [](const auto& info) { return info.param.name; });

TEST(GoldenCheckTest, ChangedPictureFailsAndLeavesTheEvidence) {
  // In update mode the altered picture would be stored as the "shapes" golden.
  if (std::getenv("TARNIVOLK_UPDATE_GOLDEN")) GTEST_SKIP() << "would overwrite a golden";
  scene::Scene changed = shapes_scene();
  // The square lies on whole pixels over plain white, so exactly 10 x 10 = 100 pixels change, the
  // number expected below. Moving it by a fraction or under another shape would alter that count.
  changed.children.push_back(rect(100, 90, 10, 10, fill_style(kRed)));
  const auto pixmap = RasterRenderer::render_scene(changed, 1);
  ASSERT_TRUE(pixmap);
  const auto failures = std::filesystem::path(test_paths::binary_dir()) / "golden-failures";
  // A diff left by an earlier run would satisfy the existence check below, so it goes first.
  std::filesystem::remove(failures / "shapes.diff.png");
  // Passes only if the comparison adds exactly one non-fatal failure and its message contains this
  // text.
  EXPECT_NONFATAL_FAILURE(expect_matches_golden(*pixmap, "shapes"), "100 pixels differ");
  EXPECT_TRUE(std::filesystem::exists(failures / "shapes.actual.png"));
  EXPECT_TRUE(std::filesystem::exists(failures / "shapes.diff.png"));
  // The failure was provoked, so its files are removed lest they pass for a real mismatch of the
  // "shapes" case.
  std::filesystem::remove(failures / "shapes.actual.png");
  std::filesystem::remove(failures / "shapes.diff.png");
}

}  // namespace
}  // namespace renderer_skia::render
