/*
 * Draws small scenes of rectangles, ellipses and paths through RasterRenderer and checks chosen
 * pixels, covering fills, strokes, hairlines, alpha and invalid input. Each ShapeCase pairs a
 * function that builds nodes with the pixels to probe; the one parameterised test calls it,
 * renders at the case's scale and hands the pixmap to expect_probes. Shapes are given in scene
 * units but probes in device pixels, so the two coincide only at scale 1.
 */
#include "renderer_skia/render.hpp"

#include "support/scenes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <ostream>
#include <string>

namespace renderer_skia::render {
namespace {

using namespace renderer_skia::testing;  // NOLINT: test builders

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// The three path helpers share the PathCommand return type, so a case can mix moves, lines and
// closes in one braced list.
scene::PathCommand move(double x, double y) {
  return scene::MoveCommand{0, x, y};
}
scene::PathCommand line(double x, double y) {
  return scene::LineCommand{0, x, y};
}
scene::PathCommand close() {
  return scene::CloseCommand{};
}

scene::Style with_alpha(scene::Style style, double alpha) {
  style.alpha = alpha;
  return style;
}

// Every scene is 10 × 10 on a transparent background unless `scale` enlarges it.
struct ShapeCase {
  std::string name;
  // Called inside the test body, so the nodes are built when the case runs, not when the suite is
  // registered.
  std::function<std::vector<scene::Node>()> nodes;
  std::vector<Probe> probes;
  float scale = 1.0f;
  // GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
  // of dumping its fields.
  friend void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }
};
class ShapeTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ShapeTest, DrawsTheExpectedPixels) {
  const auto& c = GetParam();
  auto pixmap = RasterRenderer::render_scene(make_scene(10, 10, c.nodes()), c.scale);
  // Must be fatal: the next line dereferences the result.
  ASSERT_TRUE(pixmap) << pixmap.error().message;
  expect_probes(*pixmap, c.probes, c.name);
}

// Pixel (x, y) covers x to x + 1 and y to y + 1, so a rect from 2 with width 6 fills columns 2 to
// 7. A stroke of width 2 on its left edge spans 1 to 3, which is columns 1 and 2. Case names
// become test name suffixes, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Raster, ShapeTest,
    ::testing::Values(
        ShapeCase{"rect_fill_is_exact_on_pixel_edges",
                  [] { return std::vector{rect(2, 2, 6, 4, fill_style(kRed))}; },
                  {{2, 2, kRedPx}, {7, 5, kRedPx}, {1, 2, kClearPx}, {8, 5, kClearPx}, {7, 6, kClearPx}}},
        ShapeCase{"rect_stroke_is_centred_on_the_outline",
                  [] { return std::vector{rect(2, 2, 6, 6, stroke_style(kRed, 2))}; },
                  {{1, 5, kRedPx}, {2, 5, kRedPx}, {3, 5, kClearPx}, {5, 5, kClearPx}, {0, 5, kClearPx}}},
        ShapeCase{"fill_before_stroke",
                  [] {
                    // Column 2 lies under both the fill and the inner half of the stroke, so blue
                    // there proves that the stroke is drawn last.
                    scene::Style style = stroke_style(kBlue, 2);
                    style.fill_color = kRed;
                    return std::vector{rect(2, 2, 6, 6, style)};
                  },
                  {{2, 5, kBluePx}, {5, 5, kRedPx}}},
        ShapeCase{"ellipse_fills_its_box_not_the_corners",
                  [] { return std::vector{ellipse(0, 0, 10, 10, fill_style(kRed))}; },
                  {{4, 4, kRedPx}, {5, 0, kRedPx, 40}, {0, 0, kClearPx}, {9, 9, kClearPx}}},
        ShapeCase{
            "path_fill_nonzero",
            [] {
              // The slanted edge is x + y = 10. Pixel (3, 5) has its far corner at (4, 6), just on
              // that edge, so it is still fully covered.
              return std::vector{path({move(0, 0), line(10, 0), line(0, 10), close()}, fill_style(kRed))};
            },
            {{1, 1, kRedPx}, {3, 5, kRedPx}, {8, 8, kClearPx}}},
        ShapeCase{"path_stroke",
                  [] {
                    return std::vector{path({move(0, 5), line(10, 5)}, stroke_style(kRed, 2))};
                  },
                  {{5, 4, kRedPx}, {5, 5, kRedPx}, {5, 3, kClearPx}, {5, 6, kClearPx}}},
        ShapeCase{"path_starting_with_a_line_starts_at_origin",
                  [] {
                    // With no move first, the path yields the same triangle as above only if the
                    // first line begins at (0, 0).
                    return std::vector{path({line(10, 0), line(0, 10)}, fill_style(kRed))};
                  },
                  {{1, 1, kRedPx}, {8, 8, kClearPx}}},
        ShapeCase{"path_of_one_move_draws_nothing",
                  [] { return std::vector{path({move(5, 5)}, stroke_style(kRed, 0))}; },
                  {{5, 5, kClearPx}, {4, 4, kClearPx}}},
        // At scale 2 a width-1 stroke would cover rows 9 to 11; the hairline covers row 10 only.
        ShapeCase{"hairline_is_one_device_pixel",
                  [] {
                    // 5.25 × 2 = 10.5 is the centre of device row 10, so a line one pixel thick
                    // covers exactly that row.
                    return std::vector{path({move(0, 5.25), line(10, 5.25)}, stroke_style(kRed, 0))};
                  },
                  {{10, 10, kRedPx}, {10, 9, kClearPx}, {10, 11, kClearPx}},
                  2.0f},
        ShapeCase{"negative_stroke_width_draws_no_stroke",
                  [] {
                    // Zero width means a hairline, whereas a width below zero means no stroke at
                    // all.
                    return std::vector{path({move(0, 5), line(10, 5)}, stroke_style(kRed, -1))};
                  },
                  {{5, 4, kClearPx}, {5, 5, kClearPx}}},
        ShapeCase{"zero_width_rect_strokes_only",
                  [] {
                    // The stroke around x = 5 spans 4 to 6, so columns 4 and 5 are red; the fill
                    // has no area and leaves no blue.
                    scene::Style style = stroke_style(kRed, 2);
                    style.fill_color = kBlue;
                    return std::vector{rect(5, 2, 0, 6, style)};
                  },
                  {{4, 5, kRedPx}, {5, 5, kRedPx}, {6, 5, kClearPx}}},
        ShapeCase{"negative_width_rect_draws_nothing",
                  [] {
                    // Unlike zero width, a negative width drops the stroke along with the fill.
                    scene::Style style = stroke_style(kRed, 2);
                    style.fill_color = kBlue;
                    return std::vector{rect(5, 2, -1, 6, style)};
                  },
                  {{4, 5, kClearPx}, {5, 5, kClearPx}, {3, 5, kClearPx}}},
        ShapeCase{"invalid_colours_draw_opaque_black",
                  [] {
                    // An out-of-range or NaN channel replaces the whole colour with black;
                    // clamping blue from 2 to 1 would leave a blue stroke instead.
                    scene::Style style = stroke_style({0, 0, 2, 1}, 2);
                    style.fill_color = scene::Color{kNaNf, 0, 0, 1};
                    return std::vector{rect(2, 2, 6, 6, style)};
                  },
                  {{2, 5, kBlackPx}, {5, 5, kBlackPx}}},
        ShapeCase{"style_alpha_times_inherited_opacity",
                  [] {
                    // 0.5 × 0.5 leaves a quarter opacity: 255 × 0.25 = 63.75, about 64, in both
                    // red and alpha since pixels are premultiplied.
                    scene::Group half = box(0, 0);
                    half.alpha = 0.5;
                    return std::vector{group(half, {rect(0, 0, 10, 10, with_alpha(fill_style(kRed), 0.5))})};
                  },
                  {{5, 5, {64, 0, 0, 64}, 1}}},
        ShapeCase{"effective_alpha_clamps_at_one",
                  [] {
                    // 0.5 × 3 = 1.5 is clamped to 1 after multiplying. Clamping the style's alpha
                    // to 1 beforehand would give half-opaque red.
                    return std::vector{rect(0, 0, 10, 10, with_alpha(fill_style({1, 0, 0, 0.5f}), 3))};
                  },
                  {{5, 5, kRedPx}}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace renderer_skia::render
