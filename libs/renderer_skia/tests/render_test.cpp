#include "renderer_skia/render.hpp"

#include "pixmap_impl.hpp"
#include "renderer_core/render_rules.hpp"
#include "support/scenes.hpp"
#include "support/test_fonts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <string>

namespace renderer_skia::render {
namespace {

using namespace renderer_skia::testing;  // NOLINT: test builders

using renderer_core::render_rules::AffineTransform;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

Pixmap render(const scene::Scene& s, float scale = 1.0f) {
  auto pixmap = RasterRenderer::render_scene(s, scale);
  EXPECT_TRUE(pixmap) << pixmap.error().message;
  if (!pixmap) return std::move(*Pixmap::create(1, 1));
  return std::move(*pixmap);
}

struct SizeCase {
  std::string name;
  double width, height;
  float scale;
  std::uint32_t pixel_width, pixel_height;  // 0: "invalid scene dimensions"
  friend void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }
};
class SceneSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SceneSizeTest, RoundsScaledSizeWithAFloorOfOnePixel) {
  const auto& c = GetParam();
  const auto pixmap = RasterRenderer::render_scene(make_scene(c.width, c.height, {}), c.scale);
  if (c.pixel_width == 0) {
    ASSERT_FALSE(pixmap);
    EXPECT_EQ(pixmap.error().message, "invalid scene dimensions");
    return;
  }
  ASSERT_TRUE(pixmap) << pixmap.error().message;
  EXPECT_EQ(pixmap->width(), c.pixel_width);
  EXPECT_EQ(pixmap->height(), c.pixel_height);
}

INSTANTIATE_TEST_SUITE_P(Raster, SceneSizeTest,
                         ::testing::Values(SizeCase{"half_of_301_rounds_up", 301, 10, 0.5f, 151, 5},
                                           SizeCase{"zero_width", 0, 10, 1, 1, 10},
                                           SizeCase{"negative_width", -5, 10, 1, 1, 10},
                                           SizeCase{"nan_width", kNaN, 10, 1, 1, 10},
                                           SizeCase{"nan_scale", 10, 10, kNaNf, 1, 1},
                                           SizeCase{"widest_side", 32767, 1, 1, 32767, 1},
                                           SizeCase{"side_over_limit", 32768, 1, 1, 0, 0},
                                           SizeCase{"pixel_count_over_cap", 20000, 20000, 1, 0, 0},
                                           SizeCase{"beyond_32_bits_saturates", 1e300, 1, 1, 0, 0}),
                         [](const auto& info) { return info.param.name; });

struct BackgroundCase {
  std::string name;
  scene::Color fill;
  Rgba8 bytes;
  friend void PrintTo(const BackgroundCase& c, std::ostream* os) { *os << c.name; }
};
class BackgroundTest : public ::testing::TestWithParam<BackgroundCase> {};

TEST_P(BackgroundTest, WritesExactPremultipliedBytes) {
  const Pixmap pixmap = render(make_scene(3, 2, {}, GetParam().fill));
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t x = 0; x < 3; ++x) ASSERT_EQ(pixmap.pixel(x, y), GetParam().bytes) << x << "," << y;
}

INSTANTIATE_TEST_SUITE_P(
    Raster, BackgroundTest,
    ::testing::Values(BackgroundCase{"opaque", {0.2f, 0.4f, 0.6f, 1}, {51, 102, 153, 255}},
                      BackgroundCase{"half_white", {1, 1, 1, 0.5f}, {128, 128, 128, 128}},
                      BackgroundCase{"transparent", {1, 0, 0, 0}, {0, 0, 0, 0}},
                      BackgroundCase{"channel_above_one", {1.2f, 0, 0, 1}, {0, 0, 0, 255}},
                      BackgroundCase{"nan_alpha", {1, 1, 1, kNaNf}, {0, 0, 0, 255}}),
    [](const auto& info) { return info.param.name; });

struct ZCase {
  std::string name;
  double z_red, z_green, z_blue;
  Rgba8 top;
  friend void PrintTo(const ZCase& c, std::ostream* os) { *os << c.name; }
};
class ZOrderPixelTest : public ::testing::TestWithParam<ZCase> {};

TEST_P(ZOrderPixelTest, LastDrawnSiblingIsOnTop) {
  const auto& c = GetParam();
  const Pixmap pixmap = render(make_scene(
      4, 4,
      {rect(0, 0, 4, 4, fill_style(kRed), c.z_red), rect(0, 0, 4, 4, fill_style(kGreen), c.z_green),
       rect(0, 0, 4, 4, fill_style(kBlue), c.z_blue)}));
  EXPECT_EQ(pixmap.pixel(2, 2), c.top);
}

INSTANTIATE_TEST_SUITE_P(Raster, ZOrderPixelTest,
                         ::testing::Values(ZCase{"highest_first_listed_drawn_last", 2, 1, 1, kRedPx},
                                           ZCase{"nan_keeps_list_order", 2, kNaN, 1, kBluePx},
                                           ZCase{"ties_keep_list_order", 0, 0, 0, kBluePx}),
                         [](const auto& info) { return info.param.name; });

// A 10-wide group box at x = 10 holding a red bar from x = 0 to 40 of its frame; the clip fractions decide
// which columns show. `outer` wraps the group in a second clipped group when set.
struct ClipCase {
  std::string name;
  double clip_x, clip_w;
  std::vector<std::pair<std::uint32_t, bool>> columns;  // column, painted
  std::optional<std::pair<double, double>> outer;  // clip_x, clip_w of an enclosing box at x = 0, width 16
  friend void PrintTo(const ClipCase& c, std::ostream* os) { *os << c.name; }
};
class ClipTest : public ::testing::TestWithParam<ClipCase> {};

TEST_P(ClipTest, ShowsOnlyTheClipRectangle) {
  const auto& c = GetParam();
  scene::Group inner = box(10, 10);
  inner.x = 10;
  inner.clip_x = c.clip_x;
  inner.clip_w = c.clip_w;
  scene::Node node = group(inner, {rect(-10, 0, 50, 10, fill_style(kRed))});
  if (c.outer) {
    scene::Group outer = box(16, 10);
    outer.clip_x = c.outer->first;
    outer.clip_w = c.outer->second;
    node = group(outer, {std::move(node)});
  }
  const Pixmap pixmap = render(make_scene(40, 10, {std::move(node), rect(0, 8, 40, 2, fill_style(kBlue))}));
  for (const auto& [x, painted] : c.columns)
    EXPECT_EQ(pixmap.pixel(x, 4), painted ? kRedPx : kClearPx) << "column " << x;
  EXPECT_EQ(pixmap.pixel(1, 9), kBluePx);  // the sibling after the group still draws
}

INSTANTIATE_TEST_SUITE_P(
    Raster, ClipTest,
    ::testing::Values(
        ClipCase{"full_box_is_not_clipped", 0, 1, {{0, true}, {25, true}, {39, true}}, std::nullopt},
        ClipCase{"right_half_and_beyond",
                 0.5,
                 1,
                 {{14, false}, {15, true}, {24, true}, {25, false}},
                 std::nullopt},
        ClipCase{"zero_width_draws_nothing", 0.2, 0, {{11, false}, {12, false}, {13, false}}, std::nullopt},
        ClipCase{"negative_width_draws_nothing", 0, -0.5, {{5, false}, {12, false}}, std::nullopt},
        ClipCase{"nested_clips_intersect",
                 0,
                 0.5,
                 {{10, false}, {11, false}, {12, true}, {14, true}, {15, false}, {20, false}},
                 std::pair{0.75, 1.0}}),
    [](const auto& info) { return info.param.name; });

// The plain way to draw a clipped group, which the renderer's must match: its children drawn into a
// transparent pixmap of the whole picture, which is then drawn through the clip's quadrilateral.
void draw_through_whole_offscreens(std::span<const scene::Node> nodes, Pixmap& target,
                                   const AffineTransform& parent, float opacity) {
  namespace rules = renderer_core::render_rules;
  for (const scene::Node& node : nodes) {
    const auto* g = std::get_if<scene::Group>(&node.kind);
    if (!g) {
      ASSERT_TRUE(RasterRenderer::render_children({&node, 1}, target, parent, opacity));
      continue;
    }
    const AffineTransform n = rules::group_transform(*g, parent);
    const float inner = opacity * static_cast<float>(g->alpha);
    if (!rules::wants_clip(*g)) {
      draw_through_whole_offscreens(g->children, target, n, inner);
      continue;
    }
    auto offscreen = Pixmap::create(target.width(), target.height());
    ASSERT_TRUE(offscreen);
    draw_through_whole_offscreens(g->children, *offscreen, n, inner);
    const auto rect = rules::clip_rect(*g);
    ASSERT_TRUE(rect);
    cairo_t* cr = cairo_create(target.impl().get());
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_GRAY);
    const rules::Point corners[] = {{rect->left, rect->top},
                                    {rect->right, rect->top},
                                    {rect->right, rect->bottom},
                                    {rect->left, rect->bottom}};
    for (const rules::Point& corner : corners) {
      const rules::Point p = rules::apply(n, corner);
      cairo_line_to(cr, p.x, p.y);
    }
    cairo_close_path(cr);
    cairo_set_source_surface(cr, offscreen->impl().get(), 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_surface_flush(target.impl().get());
  }
}

// The largest difference of a channel between two pixmaps of the same size.
int largest_difference(const Pixmap& a, const Pixmap& b) {
  int worst = 0;
  for (std::uint32_t y = 0; y < a.height(); ++y)
    for (std::uint32_t x = 0; x < a.width(); ++x) {
      const Rgba8 p = a.pixel(x, y), q = b.pixel(x, y);
      for (const int d : {p.r - q.r, p.g - q.g, p.b - q.b, p.a - q.a}) worst = std::max(worst, std::abs(d));
    }
  return worst;
}

// Clipped groups against the plain way, on a 3:2 picture of 72 x 48 units: upright clips off the grid draw
// the pixels they cover whole straight onto the canvas below, and only the ring of pixels they cover in
// part through offscreens; turned clips keep an offscreen. The children overlap, are translucent and cross
// every edge of the clip. `bound` is the largest channel difference allowed: a level or two where
// translucent children overlap inside the clip, since they are composited onto the canvas one by one
// rather than together first.
// "café" at (x, y), in the fixture font.
scene::Node glyph_text(double x, double y) {
  scene::TextSpanData span;
  span.text = scene::SharedStr("café");
  span.style.fill_color = scene::Inheritable<scene::OptColor>::set(scene::Color{0.1f, 0.1f, 0.3f, 0.8f});
  span.style.stroke_color = scene::Inheritable<scene::OptColor>::set(std::nullopt);
  span.style.stroke_width = scene::Inheritable<double>::set(0);
  span.style.alpha = scene::Inheritable<double>::set(1);
  span.style.font_family = scene::Inheritable<scene::SharedStr>::set(scene::SharedStr("Tarni Sans"));
  span.style.font_size = scene::Inheritable<double>::set(9);
  span.style.font_weight = scene::Inheritable<double>::set(400);
  span.style.italic = scene::Inheritable<bool>::set(false);
  scene::TextGroup line;
  line.children.emplace_back(std::move(span));
  scene::Text text;
  text.x = x;
  text.y = y;
  text.children = {std::move(line)};
  return {0, std::move(text)};
}

struct ClipReferenceCase {
  std::string name;
  double x, y, rotation, clip_x, clip_w;
  float scale;
  int nested;  // clipped groups inside it, each a little to the lower right
  int bound;
  double step = 1;      // how much smaller and further each nested group is, as a part of the usual
  bool glyphs = false;  // each level holds text beyond ASCII, which may draw colour glyphs from a picture
  friend void PrintTo(const ClipReferenceCase& c, std::ostream* os) { *os << c.name; }
};
class ClipReferenceTest : public ::testing::TestWithParam<ClipReferenceCase> {};

TEST_P(ClipReferenceTest, MatchesOffscreensOfTheWholePicture) {
  const auto& c = GetParam();
  if (c.glyphs) renderer_core::test_fonts::init_with_fixture_fonts();
  const scene::Color translucent_blue{0.2f, 0.4f, 0.9f, 0.6f};
  const scene::Color translucent_red{0.9f, 0.2f, 0.1f, 0.5f};
  std::vector<scene::Node> children;
  for (int level = c.nested; level >= 0; --level) {
    scene::Group g = box(40.0 - 3.3 * c.step * level, 30.0 - 2.7 * c.step * level);
    g.x = level == 0 ? c.x : 1.15 * c.step;
    g.y = level == 0 ? c.y : 0.9 * c.step;
    g.rotation = level == 0 ? c.rotation : 0;
    g.pivot_x = g.pivot_y = 0.5;
    g.clip_x = c.clip_x;
    g.clip_y = c.clip_x / 2;
    g.clip_w = c.clip_w;
    g.clip_h = c.clip_w + 0.1;
    children.insert(children.begin(), rect(-4, -3, 50, 40, fill_style(translucent_blue)));
    children.insert(children.begin() + 1, ellipse(-6, 5, 30 + level, 28, fill_style(translucent_red)));
    children.push_back(rect(20, -5, 7.3, 45, stroke_style(kGreen, 1.5)));
    if (c.glyphs) children.push_back(glyph_text(1.3 + level, 25.7 - level));
    children = {group(g, std::move(children))};
  }
  const scene::Scene s = make_scene(72, 48, std::move(children), {1, 1, 1, 1});
  const Pixmap drawn = render(s, c.scale);
  auto reference = Pixmap::create(drawn.width(), drawn.height());
  ASSERT_TRUE(reference);
  reference->fill({255, 255, 255, 255});
  draw_through_whole_offscreens(s.children, *reference, {c.scale, 0, 0, c.scale, 0, 0}, 1.0f);
  EXPECT_LE(largest_difference(drawn, *reference), c.bound);
}

INSTANTIATE_TEST_SUITE_P(
    Raster, ClipReferenceTest,
    ::testing::Values(
        ClipReferenceCase{"fractional", 10.3, 7.6, 0, 0.13, 0.71, 1, 0, 2},
        ClipReferenceCase{"fractional_scaled", 10.3, 7.6, 0, 0.13, 0.71, 1.37f, 0, 2},
        ClipReferenceCase{"whole_pixels", 10, 8, 0, 0.2, 0.5, 1, 0, 2},
        ClipReferenceCase{"thinner_than_a_pixel", 10.3, 7.6, 0, 0.4, 0.02, 1, 0, 2},
        ClipReferenceCase{"beyond_the_picture", 45.5, 30.25, 0, 0.13, 0.9, 1, 0, 2},
        ClipReferenceCase{"nested", 10.3, 7.6, 0, 0.05, 0.93, 1, 6, 2},
        ClipReferenceCase{"nested_scaled", 10.3, 7.6, 0, 0.05, 0.93, 0.77f, 6, 2},
        ClipReferenceCase{"turned", 12.3, 7.6, 30, 0.13, 0.71, 1, 0, 0},
        ClipReferenceCase{"turned_nested", 12.3, 7.6, 17, 0.05, 0.93, 1, 4, 2},
        // Deep nests, their edges a fraction of a pixel or a few pixels apart. Thirty
        // levels of translucent children stack on their pixels: a level more for each
        // fifteen or so.
        ClipReferenceCase{"nested_deep", 10.3, 7.6, 0, 0.05, 0.93, 1, 30, 2, 0.35},
        ClipReferenceCase{"nested_deep_scaled", 10.3, 7.6, 0, 0.05, 0.93, 5.3f, 30, 4, 0.35},
        ClipReferenceCase{"nested_deep_beyond_the_picture", 45.5, 30.25, 0, 0.13, 0.9, 3, 30, 4, 0.35},
        ClipReferenceCase{"turned_nested_deep", 12.3, 7.6, 17, 0.05, 0.93, 2, 30, 2, 0.35},
        ClipReferenceCase{"nested_over_glyphs", 10.3, 7.6, 0, 0.05, 0.93, 1, 6, 2, 1, true},
        ClipReferenceCase{"nested_deep_over_glyphs", 10.3, 7.6, 0, 0.05, 0.93, 3, 30, 4, 0.35, true}),
    [](const auto& info) { return info.param.name; });

// Clips nested with their edges on the same pixels each draw what lies inside them once more for their ring
// of partly covered pixels, until the picture has drawn enough again: the deeper ones go through offscreens
// of their rows, and the picture is the same either way.
TEST(Raster, DeepNestsOfTheSameClipDrawAsOffscreensWould) {
  scene::Group g = box(21, 21);
  g.clip_x = g.clip_y = 0.05;
  g.clip_w = g.clip_h = 0.9;
  const scene::Color translucent{0.9f, 0.3f, 0.1f, 0.3f};
  std::vector<scene::Node> children;
  for (int level = 0; level < 300; ++level) {
    children.push_back(rect(0, 0, 21, 21, fill_style(translucent)));
    children = {group(g, std::move(children))};
  }
  const scene::Scene s = make_scene(24, 24, std::move(children), {1, 1, 1, 1});
  const Pixmap drawn = render(s);
  auto reference = Pixmap::create(drawn.width(), drawn.height());
  ASSERT_TRUE(reference);
  reference->fill({255, 255, 255, 255});
  draw_through_whole_offscreens(s.children, *reference, AffineTransform::identity(), 1.0f);
  EXPECT_LE(largest_difference(drawn, *reference), 2);
}

// A worker's buffers keep the offscreens of clipped groups from group to group and frame to frame; what one
// group or frame leaves in them must not show in the next, and their pixels must be a new pixmap's.
TEST(Raster, FrameBuffersDrawClippedGroupsAsFreshPixmapsDo) {
  const auto clipped = [](double x, double clip_x, std::vector<scene::Node> children) {
    scene::Group g = box(30, 20);
    g.x = x;
    g.clip_x = clip_x;
    g.clip_w = 0.7;
    return group(g, std::move(children));
  };
  const scene::Color translucent{0.2f, 0.6f, 0.9f, 0.55f};
  const auto frame = [&](double shift) {
    std::vector<scene::Node> nested;
    nested.push_back(ellipse(2 + shift, 1, 25, 17, fill_style(translucent)));
    std::vector<scene::Node> first;
    first.push_back(ellipse(-3 + shift, 2, 33, 15, fill_style(translucent)));
    first.push_back(clipped(4, 0.2, std::move(nested)));
    std::vector<scene::Node> second;
    second.push_back(rect(shift, 3, 26, 9, fill_style(kRed)));
    std::vector<scene::Node> nodes;
    nodes.push_back(clipped(1 + shift, 0.1, std::move(first)));
    nodes.push_back(clipped(30 - shift, 0.25, std::move(second)));
    return make_scene(64, 24, std::move(nodes), {1, 1, 1, 1});
  };
  FrameBuffers buffers;
  for (const double shift : {0.0, 5.5, 0.0, 2.25}) {
    const scene::Scene scene = frame(shift);
    auto reused = buffers.render_scene(scene, 1.0f);
    ASSERT_TRUE(reused) << reused.error().message;
    EXPECT_EQ((*reused)->to_straight_rgba(), render(scene).to_straight_rgba()) << "shift " << shift;
  }
}

// A kept pixmap that the rasteriser has given up on, as a drawing that ran out of memory leaves it, is made
// again for the next frame, which draws as a fresh pixmap does.
TEST(Raster, FrameBuffersReplaceAPixmapTheRasteriserGaveUpOn) {
  const scene::Scene scene = make_scene(8, 6, {rect(1, 1, 4, 3, fill_style(kRed))}, {1, 1, 1, 1});
  FrameBuffers buffers;
  auto first = buffers.render_scene(scene, 1.0f);
  ASSERT_TRUE(first) << first.error().message;
  // An error state is for good; this one leaves the pixels in place.
  cairo_surface_set_fallback_resolution((*first)->impl().get(), 0, 0);
  ASSERT_NE(cairo_surface_status((*first)->impl().get()), CAIRO_STATUS_SUCCESS);
  auto next = buffers.render_scene(scene, 1.0f);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ((*next)->to_straight_rgba(), render(scene).to_straight_rgba());
}

TEST(Raster, GroupAlphaAppliesToEachChildWithoutALayer) {
  scene::Group half = box(0, 0);
  half.alpha = 0.5;
  const Pixmap pixmap = render(make_scene(
      15, 4, {group(half, {rect(0, 0, 10, 4, fill_style(kRed)), rect(5, 0, 10, 4, fill_style(kBlue))})}));
  expect_probes(pixmap,
                {{2, 2, {128, 0, 0, 128}, 1},    // red alone at half opacity
                 {7, 2, {64, 0, 128, 192}, 2},   // the overlap shows both: darker than either alone
                 {12, 2, {0, 0, 128, 128}, 1}},  // blue alone
                "half-opaque group");
}

TEST(Raster, RotationTurnsClockwiseAboutThePivot) {
  scene::Group turned = box(20, 10);
  turned.x = 10;
  turned.y = 10;
  turned.pivot_x = 0.5;
  turned.pivot_y = 0.5;
  turned.rotation = 90;
  // A 4 × 2 mark in the box's top-left corner; the box's centre (20, 15) stays put.
  const Pixmap pixmap = render(make_scene(40, 30, {group(turned, {rect(0, 0, 4, 2, fill_style(kRed))})}));
  expect_probes(pixmap,
                {{23, 5, kRedPx, 1},
                 {24, 8, kRedPx, 1},
                 {22, 7, kClearPx, 1},
                 {25, 7, kClearPx, 1},
                 {11, 11, kClearPx}},
                "rotated mark");
}

TEST(Raster, DegenerateGroupsDrawNothingAndTheRestStillDraws) {
  scene::Group flat = box(10, 10);
  flat.scale_x = 0;  // the usual pop-in start
  scene::Group flat_clipped = flat;
  flat_clipped.clip_w = 0.5;
  scene::Group nan_turn = box(10, 10);
  nan_turn.rotation = kNaN;
  scene::Group nan_alpha = box(10, 10);
  nan_alpha.alpha = kNaN;
  const auto red = [] { return rect(0, 0, 10, 10, fill_style(kRed)); };
  const Pixmap pixmap =
      render(make_scene(20, 10,
                        {group(flat, {red()}), group(flat_clipped, {red()}), group(nan_turn, {red()}),
                         group(nan_alpha, {red()}), rect(10, 0, 10, 10, fill_style(kBlue))}));
  expect_probes(pixmap, {{0, 0, kClearPx}, {5, 5, kClearPx}, {15, 5, kBluePx}}, "after degenerate groups");
}

// Animations can nest groups as deep as they like; the walk must not use the call stack per level.
TEST(Raster, DeepGroupChainDraws) {
  scene::Scene s = make_scene(4, 4, {group(box(4, 4), {})});
  scene::Group* tail = &std::get<scene::Group>(s.children.back().kind);
  for (int i = 0; i < 100'000; ++i) {
    scene::Group inner = box(4, 4);
    inner.x = i % 2 == 0 ? 1 : -1;  // the offsets cancel out pairwise
    tail->children.emplace_back(0, std::move(inner));
    tail = &std::get<scene::Group>(tail->children.back().kind);
  }
  tail->children.push_back(rect(1, 1, 1, 1, fill_style(kRed)));
  const Pixmap pixmap = render(s);
  expect_probes(pixmap, {{1, 1, kRedPx}, {0, 0, kClearPx}}, "leaf of the chain");
}

TEST(Raster, ScaleAppliesToChildren) {
  const Pixmap pixmap = render(make_scene(10, 10, {rect(2, 2, 3, 3, fill_style(kRed))}), 2.0f);
  expect_probes(pixmap, {{3, 3, kClearPx}, {4, 4, kRedPx}, {9, 9, kRedPx}, {10, 10, kClearPx}},
                "scaled rect");
}

TEST(Raster, FittedLetterboxesOnBlack) {
  const auto pixmap = render_scene_fitted(make_scene(300, 200, {}, kBlue), 1920, 1080);
  ASSERT_TRUE(pixmap) << pixmap.error().message;
  ASSERT_EQ(pixmap->width(), 1920u);
  ASSERT_EQ(pixmap->height(), 1080u);
  // Scale 5.4: 1620 × 1080 at x = 150.
  expect_probes(*pixmap,
                {{149, 540, kBlackPx},
                 {150, 540, kBluePx},
                 {1769, 0, kBluePx},
                 {1770, 1079, kBlackPx},
                 {0, 0, kBlackPx}},
                "letterbox");
}

TEST(Raster, FittedReturnsTheScenePixmapWhenItFitsExactly) {
  const auto pixmap = render_scene_fitted(make_scene(300, 200, {}, kClear), 600, 400);
  ASSERT_TRUE(pixmap) << pixmap.error().message;
  EXPECT_EQ(pixmap->width(), 600u);
  EXPECT_EQ(pixmap->pixel(0, 0), kClearPx);  // no black canvas behind a transparent scene
}

struct TargetCase {
  std::string name;
  std::uint32_t width, height;
  friend void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }
};
class InvalidTargetTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(InvalidTargetTest, IsReported) {
  const auto pixmap = render_scene_fitted(make_scene(300, 200, {}), GetParam().width, GetParam().height);
  ASSERT_FALSE(pixmap);
  EXPECT_EQ(pixmap.error().message, "invalid target resolution");
}

INSTANTIATE_TEST_SUITE_P(Raster, InvalidTargetTest,
                         ::testing::Values(TargetCase{"zero_width", 0, 100},
                                           TargetCase{"zero_height", 100, 0},
                                           TargetCase{"too_wide", 40000, 10}),
                         [](const auto& info) { return info.param.name; });

TEST(Raster, RenderChildrenDrawsOntoAnExistingPixmap) {
  auto pixmap = Pixmap::create(4, 4);
  ASSERT_TRUE(pixmap);
  const std::vector<scene::Node> nodes = {rect(0, 0, 1, 1, fill_style(kRed))};
  ASSERT_TRUE(RasterRenderer::render_children(nodes, *pixmap, {1, 0, 0, 1, 2, 2}, 1.0f));
  expect_probes(*pixmap, {{2, 2, kRedPx}, {1, 1, kClearPx}, {3, 3, kClearPx}}, "translated rect");
}

}  // namespace
}  // namespace renderer_skia::render
