/*
 * Checks how a picture is fitted into a node's box and which draws a node then yields. The first
 * tests call place_image and ImagePlacement with plain numbers. The later ones put decoded images
 * into the shared cache under made-up paths, or point at an SVG fixture on disk, then ask
 * plan_image for a plan and inspect its draws. The cache outlives a single test, so a raster test
 * stores its entry before planning. Expected values are compared exactly, with sizes chosen so
 * that the scales come out as whole numbers.
 */
#include "renderer_core/image_placement.hpp"

#include "renderer_core/resources.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>

namespace renderer_core::image_placement {
namespace {

using image_cache::ImageSize;

// NaN compares false with everything, so a plain "width <= 0" check would let it through; the NaN
// cases below need a test of their own for both aspect modes.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// An expected value of nullopt means that the box or the picture cannot be fitted and no placement
// results.
struct PlaceCase {
  std::string name;
  float width, height;
  ImageSize natural;
  bool keep_aspect;
  std::optional<ImagePlacement> expected;
  friend void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }
};
class PlaceImageTest : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(PlaceImageTest, FitsTheBox) {
  const auto& c = GetParam();
  EXPECT_EQ(place_image(c.width, c.height, c.natural, c.keep_aspect), c.expected);
}

// ImagePlacement lists the x and y scale, the x and y offset, then the box. With the aspect kept
// the smaller ratio wins: 100 x 50 in 200 x 200 gives min(2, 4) = 2, is drawn 200 x 100, and half
// of the 100 units left over becomes the y offset of 50. Stretched, each axis takes its own ratio,
// 2 and 4, with no offset. Case names become test names, so they must be unique and hold just
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    ImagePlacement, PlaceImageTest,
    ::testing::Values(
        PlaceCase{"kept_aspect_is_centred", 200, 200, {100, 50}, true, ImagePlacement{2, 2, 0, 50, 200, 200}},
        PlaceCase{"kept_aspect_tall_box", 100, 300, {50, 50}, true, ImagePlacement{2, 2, 0, 100, 100, 300}},
        PlaceCase{
            "stretched_fills_the_box", 200, 200, {100, 50}, false, ImagePlacement{2, 4, 0, 0, 200, 200}},
        PlaceCase{"zero_width", 0, 200, {100, 50}, false, std::nullopt},
        PlaceCase{"negative_height", 200, -1, {100, 50}, true, std::nullopt},
        PlaceCase{"empty_picture", 200, 200, {0, 50}, false, std::nullopt},
        PlaceCase{"nan_width_stretched", kNaN, 200, {100, 50}, false, std::nullopt},
        PlaceCase{"nan_width_kept_aspect", kNaN, 200, {100, 50}, true, std::nullopt},
        PlaceCase{"nan_picture_height", 200, 200, {100, kNaN}, true, std::nullopt},
        PlaceCase{"infinite_box", kInf, 200, {100, 50}, true, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(ImagePlacementTest, MapsPictureUnitsIntoTheBox) {
  const ImagePlacement p{2, 4, 10, 20, 200, 200};
  const auto t = p.picture_to_node();
  // The scales sit in the first and fourth places of the matrix and the offset in the last two.
  EXPECT_EQ(t, (AffineTransform{2, 0, 0, 4, 10, 20}));
  EXPECT_EQ(p.drawn_size({100, 50}), (ImageSize{200, 200}));
}

// ---------------------------------------------------------------------------------------------------
// Which pictures a node draws. The images are put into the cache directly, under made-up paths.

image_cache::RawPixmap pixels(std::uint32_t w, std::uint32_t h) {
  // Four bytes a pixel, each 255. Widening w first keeps the product out of 32-bit arithmetic.
  return {std::vector<std::uint8_t>(std::size_t{w} * h * 4, 255), w, h, nullptr};
}

scene::SharedStrList names(std::vector<std::string> list) {
  auto out = std::make_shared<std::vector<scene::SharedStr>>();
  for (auto& name : list) out->emplace_back(std::move(name));
  return out;
}

scene::Image node_of(std::string path, double w, double h) {
  scene::Image node;
  node.path = scene::SharedStr(std::move(path));
  node.width = w;
  node.height = h;
  return node;
}

scene::ImageLayer placed(std::string name, double x, double y, double alpha) {
  scene::ImageLayer layer;
  layer.layer_name = scene::SharedStr(std::move(name));
  layer.x = x;
  layer.y = y;
  layer.alpha = alpha;
  return layer;
}

// A stack 10 x 10 pixels: "back" at (0, 0), "front" at (2, 3), and "ghost" named but not decoded.
const std::string kOraPath = "placement-test.ora";

// "ghost" is in the name list but has no pixels, so no case may expect a draw for it. The stack's
// size of 10 x 10 is what the node's box is divided by to get the scale.
void store_ora() {
  image_cache::OraLayers layers;
  layers.push_back({"back", 0, 0, pixels(10, 10)});
  layers.push_back({"front", 2, 3, pixels(4, 4)});
  image_cache::cache_store(image_cache::ImageKey::whole(kOraPath),
                           {std::move(layers), names({"back", "front", "ghost"}), {10, 10}});
}

// The parts of a RasterDraw that the stack cases compare, flattened so that a mismatch prints
// readably.
struct Drawn {
  std::string layer;
  float offset_x, offset_y, alpha;
  friend bool operator==(const Drawn&, const Drawn&) = default;
  friend void PrintTo(const Drawn& d, std::ostream* os) {
    *os << d.layer << " at (" << d.offset_x << ", " << d.offset_y << ") alpha " << d.alpha;
  }
};

// Keeps the order of the plan, so the comparisons also check the drawing order. std::get throws if
// a draw is not a raster one, and a draw without a layer gets an empty name.
std::vector<Drawn> drawn_layers(const ImagePlan& plan) {
  std::vector<Drawn> out;
  for (const auto& draw : plan.draws) {
    const auto& raster = std::get<RasterDraw>(draw);
    out.push_back({raster.layer ? raster.layer->name : "", raster.placement.offset_x,
                   raster.placement.offset_y, raster.alpha});
  }
  return out;
}

// The layers are the node's own entries with extra offset and alpha, matched to the stored stack
// by name; hidden lists the names to leave out.
struct OraCase {
  std::string name;
  std::vector<scene::ImageLayer> layers;
  std::vector<std::string> hidden;
  std::vector<Drawn> expected;
  friend void PrintTo(const OraCase& c, std::ostream* os) { *os << c.name; }
};
class OraPlanTest : public ::testing::TestWithParam<OraCase> {};

// The node is 20 x 40 units, so the stretched stack is scaled by (2, 4), at opacity 0.5.
TEST_P(OraPlanTest, WalksTheLayerNames) {
  // Stored anew for each case, so that a case can also run alone.
  store_ora();
  auto node = node_of(kOraPath, 20, 40);
  node.layers = GetParam().layers;
  for (const auto& name : GetParam().hidden) node.hidden_layers.emplace_back(name);
  const auto plan = plan_image(node, 0.5f);
  EXPECT_EQ(drawn_layers(plan), GetParam().expected);
}

// "front" is stored at (2, 3), which the scale (2, 4) turns into (4, 12). An entry's extra offset
// is added after that, unscaled: (10, -1) gives (14, 11), and its alpha of 0.5 times the opacity
// of 0.5 gives 0.25. Where two entries name "back", the first sets offset and alpha and the second
// has no effect.
INSTANTIATE_TEST_SUITE_P(
    ImagePlacement, OraPlanTest,
    ::testing::Values(
        OraCase{"unlayered_draws_every_stored_layer", {}, {}, {{"back", 0, 0, 0.5f}, {"front", 4, 12, 0.5f}}},
        OraCase{"hidden_layer_is_left_out", {}, {"back"}, {{"front", 4, 12, 0.5f}}},
        OraCase{"zero_alpha_layer_is_left_out", {placed("front", 0, 0, 0)}, {}, {{"back", 0, 0, 0.5f}}},
        OraCase{"extra_offset_is_in_node_units",
                {placed("front", 10, -1, 0.5)},
                {},
                {{"back", 0, 0, 0.5f}, {"front", 14, 11, 0.25f}}},
        OraCase{"first_matching_entry_counts",
                {placed("back", 1, 1, 1), placed("back", 5, 5, 0.1)},
                {"front"},
                {{"back", 1, 1, 0.5f}}},
        OraCase{"non_finite_offset_is_left_out",
                {placed("front", std::numeric_limits<double>::quiet_NaN(), 0, 1)},
                {},
                {{"back", 0, 0, 0.5f}}},
        OraCase{"hidden_name_matches_exactly",
                {},
                {"Back", "back "},
                {{"back", 0, 0, 0.5f}, {"front", 4, 12, 0.5f}}}),
    [](const auto& info) { return info.param.name; });

TEST(ImagePlanTest, RasterPictureIgnoresLayersAndMultipliesTheAlphas) {
  image_cache::cache_store(image_cache::ImageKey::whole("placement-test.png"),
                           {pixels(100, 50), nullptr, {100, 50}});
  auto node = node_of("placement-test.png", 200, 200);
  node.keep_aspect = true;
  node.alpha = 0.5;
  // A hidden name makes no difference here, because the stored picture has no layers to match it
  // against.
  node.hidden_layers.emplace_back("anything");
  const auto plan = plan_image(node, 0.5f);
  ASSERT_EQ(plan.draws.size(), 1u);
  const auto& draw = std::get<RasterDraw>(plan.draws[0]);
  EXPECT_EQ(draw.layer, nullptr);
  EXPECT_EQ(draw.placement, (ImagePlacement{2, 2, 0, 50, 200, 200}));
  // The node's alpha of 0.5 times the opacity of 0.5 passed to plan_image.
  EXPECT_EQ(draw.alpha, 0.25f);
  EXPECT_EQ(draw.drawn_size(), (ImageSize{200, 100}));
}

// Pixels of a picture reduced at decoding stand for several of its own: the reduced pixmap covers the box
// the whole picture would, and an OpenRaster layer keeps its offset in the picture's pixels.
TEST(ImagePlanTest, ReducedPictureCoversWhatTheWholeWould) {
  // Two by one pixels that stand for a picture of 4 x 3, so each pixel covers 2 x 3 of the
  // picture's own.
  auto reduced = pixels(2, 1);
  reduced.natural_width = 4;
  reduced.natural_height = 3;
  // Copied rather than moved, since the same pixmap is used again as a layer below.
  image_cache::cache_store(image_cache::ImageKey::whole("placement-reduced.png"), {reduced, nullptr, {4, 3}});
  const auto plan = plan_image(node_of("placement-reduced.png", 40, 6), 1);
  ASSERT_EQ(plan.draws.size(), 1u);
  const auto& draw = std::get<RasterDraw>(plan.draws[0]);
  // The picture's scale is 40 / 4 = 10 by 6 / 3 = 2; times the 2 x 3 that a pixel covers, this
  // gives 20 by 6.
  EXPECT_EQ(draw.placement, (ImagePlacement{20, 6, 0, 0, 40, 6}));
  EXPECT_EQ(draw.drawn_size(), (ImageSize{40, 6}));

  image_cache::OraLayers layers;
  layers.push_back({"wide", 1, 1, reduced});
  image_cache::cache_store(image_cache::ImageKey::whole("placement-reduced.ora"),
                           {std::move(layers), names({"wide"}), {5, 4}});
  const auto ora = plan_image(node_of("placement-reduced.ora", 50, 8), 1);
  ASSERT_EQ(ora.draws.size(), 1u);
  const auto& layer = std::get<RasterDraw>(ora.draws[0]);
  // The stack of 5 x 4 in a box of 50 x 8 is again scaled by 10 and 2. The layer's offset (1, 1)
  // takes that scale and becomes (10, 2), while its pixels take the larger 20 and 6.
  EXPECT_EQ(layer.placement, (ImagePlacement{20, 6, 10, 2, 50, 8}));
  EXPECT_EQ(layer.drawn_size(), (ImageSize{40, 6}));
}

TEST(ImagePlanTest, MissingOrUnfittingImageDrawsNothing) {
  EXPECT_TRUE(plan_image(node_of("placement-test-missing.png", 10, 10), 1).draws.empty());
  store_ora();
  // The stack is in the cache this time, so it is the zero width of the box that leaves the plan
  // empty.
  EXPECT_TRUE(plan_image(node_of(kOraPath, 0, 10), 1).draws.empty());
}

// Without a name list the stored layer is still drawn for a plain node. Any hidden name, even one
// that matches nothing, makes the node a layered one, and then there are no names to walk.
TEST(ImagePlanTest, LayeredOpenRasterWithoutNamesDrawsNothing) {
  image_cache::OraLayers layers;
  layers.push_back({"only", 0, 0, pixels(1, 1)});
  image_cache::cache_store(image_cache::ImageKey::whole("placement-nameless.ora"),
                           {std::move(layers), nullptr, {1, 1}});
  auto node = node_of("placement-nameless.ora", 1, 1);
  EXPECT_EQ(plan_image(node, 1).draws.size(), 1u);
  node.hidden_layers.emplace_back("other");
  EXPECT_TRUE(plan_image(node, 1).draws.empty());
}

// tests/fixtures/images/layers.svg: layers "A" and "B" and an unlabelled strip, 30 x 10 user units.
class SvgPlanTest : public ::testing::Test {
 protected:
  // Runs before each test of the suite, so init is called more than once in a process.
  void SetUp() override { Resources::init(); }
  const std::string kPath = test_paths::fixtures() + "/images/layers.svg";
};

TEST_F(SvgPlanTest, UnlayeredNodeDrawsTheWholeDocumentOnce) {
  const auto plan = plan_image(node_of(kPath, 60, 20), 1);
  ASSERT_EQ(plan.draws.size(), 1u);
  const auto& draw = std::get<SvgDraw>(plan.draws[0]);
  EXPECT_EQ(draw.layer, std::nullopt);
  // Both are the same cached image, compared by pointer.
  EXPECT_EQ(draw.holder, plan.image);
  EXPECT_EQ(draw.drawn_size(), (ImageSize{60, 20}));
}

TEST_F(SvgPlanTest, LayeredNodeDrawsEachShownLayerDocumentWithItsExtraOffset) {
  auto node = node_of(kPath, 60, 20);
  node.layers.push_back(placed("B", 5, 7, 0.5));
  // An entry whose name is not in the document adds no draw, while "A", which has no entry, is
  // drawn with alpha 1 and no extra offset.
  node.layers.push_back(placed("missing", 1, 1, 1));
  const auto plan = plan_image(node, 1);
  ASSERT_EQ(plan.draws.size(), 2u);
  const auto& a = std::get<SvgDraw>(plan.draws[0]);
  const auto& b = std::get<SvgDraw>(plan.draws[1]);
  EXPECT_EQ(a.layer, "A");
  EXPECT_EQ(b.layer, "B");
  EXPECT_NE(a.document, b.document);
  // Pointer equality: the plan and a direct load share one cached layer image.
  EXPECT_EQ(b.holder, image_cache::load_svg_layer(kPath, "B"));
  EXPECT_EQ(a.alpha, 1.0f);
  EXPECT_EQ(b.alpha, 0.5f);
  // The extra offset is not part of the placement; it comes in when transform is called.
  EXPECT_EQ(b.placement, a.placement);
  // The extra offset applies before the node transform, unscaled by the picture's scale.
  EXPECT_EQ(b.transform({3, 0, 0, 3, 100, 0}), (AffineTransform{3, 0, 0, 3, 115, 21}));

  // Hiding wins over the entry that "B" has in the node's layers. The unlabelled strip gets no
  // draw of its own either, so nothing remains.
  node.hidden_layers.emplace_back("A");
  node.hidden_layers.emplace_back("B");
  EXPECT_TRUE(plan_image(node, 1).draws.empty());
}

}  // namespace
}  // namespace renderer_core::image_placement
