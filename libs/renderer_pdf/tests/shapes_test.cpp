/*
 * Checks the colours, opacities, stroke settings and coordinates that shapes are given in the PDF.
 * The operator tests go through shape_ops, which renders a single 40 × 40 page and returns its
 * painting operators together with the graphics state in force at each. They can thus compare
 * exact values where pixels would only be close. Placement of paths is checked on a rasterised
 * page instead.
 */
#include "renderer_pdf/pdf.hpp"

#include "support/pdf_tools.hpp"
#include "support/test_scenes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>

namespace renderer_pdf::testing {
namespace {

// A float for use in colour channels; the infinity below is a double for a style's alpha and
// stroke width.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
using Rgb = std::array<int, 3>;

// The painting operators of a one-page document holding `nodes` over a white background, background left out.
std::vector<PaintOp> shape_ops(std::vector<scene::Node> nodes) {
  const scene::Scene s = make_scene(40, 40, std::move(nodes));
  auto bytes = render_to_pdf({&s, 1});
  EXPECT_TRUE(bytes) << bytes.error().message;
  std::vector<PaintOp> ops = PdfFile(bytes ? *bytes : std::string{}).paint_ops(1);
  // An ASSERT macro returns without a value and so cannot be used in a function that returns a
  // list. The check is therefore repeated as a condition, because erasing from an empty vector is
  // undefined.
  EXPECT_FALSE(ops.empty());
  if (!ops.empty()) ops.erase(ops.begin());
  return ops;
}

// The expected colour and opacity refer to the fill when the style has one and to the stroke
// otherwise.
struct ColourCase {
  std::string name;
  scene::Style style;
  double group_alpha;  // the inherited opacity, through an enclosing group
  Rgb rgb;
  double opacity;
  friend void PrintTo(const ColourCase& c, std::ostream* os) { *os << c.name; }
};

// The stroke width is set even for styles without a stroke colour; those still give a single fill
// operator.
scene::Style style_of(scene::OptColor fill, scene::OptColor stroke, double alpha) {
  scene::Style style;
  style.fill_color = fill;
  style.stroke_color = stroke;
  style.stroke_width = 2;
  style.alpha = alpha;
  return style;
}

class PdfColourRuleTest : public ::testing::TestWithParam<ColourCase> {};

TEST_P(PdfColourRuleTest, ReachesThePage) {
  const ColourCase& c = GetParam();
  scene::Group g = box(0, 0, 40, 40);
  g.alpha = c.group_alpha;
  const auto ops = shape_ops({group_node(g, {rect_node(5, 5, 20, 20, c.style)})});
  // The one operator is the fill or stroke itself, not a "Do", so the enclosing group's alpha has
  // been multiplied into the shape's opacity and made no transparency group.
  ASSERT_EQ(ops.size(), 1u);
  if (c.style.fill_color) {
    EXPECT_EQ(ops[0].op, "f");
    EXPECT_EQ(ops[0].fill, c.rgb);
    EXPECT_NEAR(ops[0].fill_opacity, c.opacity, 1e-5);
  } else {
    EXPECT_EQ(ops[0].op, "S");
    EXPECT_EQ(ops[0].stroke, c.rgb);
    EXPECT_NEAR(ops[0].stroke_opacity, c.opacity, 1e-5);
  }
}

// Channels are cut, not rounded: 0.5 × 255 = 127.5 gives 127, and 0.3 × 255 = 76.5 gives 76. A
// channel out of range is clamped without changing its neighbours. Opacities multiply, 0.5 × 0.5 =
// 0.25, and a product that is NaN or infinite counts as 1, so a NaN colour alpha also overrides a
// style alpha of 0.5.
INSTANTIATE_TEST_SUITE_P(
    Pdf, PdfColourRuleTest,
    ::testing::Values(
        ColourCase{"channels_truncate", style_of(scene::Color{1, 0.5f, 0, 1}, {}, 1), 1, {255, 127, 0}, 1},
        ColourCase{"out_of_range_channels_clamp_alone",
                   style_of(scene::Color{1.5f, -0.2f, 0.3f, 1}, {}, 1),
                   1,
                   {255, 0, 76},
                   1},
        ColourCase{"nan_channel_is_zero", style_of(scene::Color{kNaN, 1, 0, 1}, {}, 1), 1, {0, 255, 0}, 1},
        ColourCase{"alphas_multiply", style_of(scene::Color{0, 0, 1, 0.5f}, {}, 0.5), 1, {0, 0, 255}, 0.25},
        ColourCase{
            "inherited_opacity_multiplies", style_of(scene::Color{0, 0, 1, 1}, {}, 1), 0.5, {0, 0, 255}, 0.5},
        ColourCase{"opacity_above_one_clamps", style_of(scene::Color{0, 0, 1, 1}, {}, 2), 1, {0, 0, 255}, 1},
        ColourCase{"nan_alpha_is_opaque", style_of(scene::Color{0, 0, 1, kNaN}, {}, 0.5), 1, {0, 0, 255}, 1},
        ColourCase{
            "infinite_product_is_opaque", style_of(scene::Color{0, 0, 1, 0.5f}, {}, kInf), 1, {0, 0, 255}, 1},
        ColourCase{"stroke_channels_clamp_alone",
                   style_of({}, scene::Color{0, 0, 2, 0.5f}, 1),
                   1,
                   {0, 0, 255},
                   0.5}),
    [](const auto& info) { return info.param.name; });

TEST(PdfShapes, FillThenStrokeWithTheWritersStrokeSettings) {
  scene::Style style = style_of(scene::Color{1, 0, 0, 1}, scene::Color{0, 0, 1, 1}, 1);
  style.stroke_width = 3;
  const auto ops = shape_ops({rect_node(5, 5, 20, 20, style)});
  // Two drawings, or the writer's combined fill-then-stroke operator.
  ASSERT_FALSE(ops.empty());
  const bool combined = ops.size() == 1 && ops[0].op == "B";
  const bool separate = ops.size() == 2 && ops[0].op == "f" && ops[1].op == "S";
  EXPECT_TRUE(combined || separate) << ops.size() << " " << ops[0].op;
  // With the combined operator, front and back are the same entry, which carries both colours, so
  // these checks fit either form.
  EXPECT_EQ(ops.front().fill, (Rgb{255, 0, 0}));
  EXPECT_EQ(ops.back().stroke, (Rgb{0, 0, 255}));
  EXPECT_DOUBLE_EQ(ops.back().line_width, 3);
  // Miter limit 10, butt caps, miter joins, no dash.
  const scene::Scene s = make_scene(40, 40, {rect_node(5, 5, 20, 20, style)});
  // paint_ops keeps only the line width of the stroke settings, so the others are looked up in the
  // text of the content stream.
  const auto lines = PdfFile(*render_to_pdf({&s, 1})).content_lines(1);
  std::string content;
  for (const auto& line : lines) content += line + "\n";
  for (const char* setting : {"10 M", "0 J", "0 j", "[] 0.0 d"})
    EXPECT_NE(content.find(setting), std::string::npos) << setting << " in\n" << content;
}

// A rectangle with a usable style follows the bad one. Its fill must be the only operator, which
// shows that the bad stroke is left out and that drawing carries on after it.
TEST(PdfShapes, StrokeWidthsTheWriterCannotWriteDrawNothing) {
  for (double width : {std::numeric_limits<double>::quiet_NaN(), kInf}) {
    scene::Style style = style_of({}, scene::Color{0, 0, 1, 1}, 1);
    style.stroke_width = width;
    const auto ops = shape_ops(
        {rect_node(5, 5, 20, 20, style), rect_node(30, 5, 5, 5, style_of(scene::Color{1, 0, 0, 1}, {}, 1))});
    ASSERT_EQ(ops.size(), 1u) << width;  // only the fill of the second rect
    EXPECT_EQ(ops[0].op, "f") << width;
  }
}

// Far below the raster renderer's fill threshold in its own units; enlarged, so the writer's fixed-point
// coordinates (1/256 of a point) still hold it.
TEST(PdfShapes, TinyPathsAreStillFilled) {
  // Enlarged 100 times, a side of 1e-4 becomes 0.01 points, about 2.6 steps of 1/256, so it does
  // not round to nothing.
  scene::Group enlarged = box(0, 0, 1, 1);
  enlarged.scale_x = enlarged.scale_y = 100;
  const auto ops = shape_ops(
      {group_node(enlarged, {rect_node(0.05, 0.05, 1e-4, 1e-4, style_of(scene::Color{1, 0, 0, 1}, {}, 1))})});
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].op, "f");
}

TEST(PdfShapes, PathsDrawAtTheirOwnCoordinatesWithTheBuildRules) {
  scene::Path path;
  path.style = style_of(scene::Color{1, 0, 0, 1}, {}, 1);
  // The first line opens a subpath at (0, 0); the repeated move replaces the one before it.
  path.children = {scene::LineCommand{0, 20, 0}, scene::LineCommand{0, 20, 20}, scene::LineCommand{0, 0, 20},
                   scene::CloseCommand{}, scene::CloseCommand{}};
  // A path that consists of one move encloses no area, so it must leave the page untouched.
  scene::Path single_move;
  single_move.style = path.style;
  single_move.children = {scene::MoveCommand{0, 30, 30}};
  scene::Group shifted = box(10, 10, 40, 40);
  const scene::Scene s = make_scene(40, 40, {group_node(shifted, {{0, path}}), {0, single_move}});
  const PageImage page = PdfFile(*render_to_pdf({&s, 1})).render(1);
  // The group moves the 20 × 20 square to 10 to 30. If the first line merely moved to its end, the
  // shape would be the triangle (20, 0), (20, 20), (0, 20), and this probe, at (5, 5) in path
  // coordinates, would be white.
  EXPECT_EQ(page.at(15, 15), (Rgb{255, 0, 0}));
  EXPECT_EQ(page.at(29, 29), (Rgb{255, 0, 0}));
  EXPECT_EQ(page.at(8, 8), (Rgb{255, 255, 255}));
  EXPECT_EQ(page.at(32, 32), (Rgb{255, 255, 255}));
}

}  // namespace
}  // namespace renderer_pdf::testing
