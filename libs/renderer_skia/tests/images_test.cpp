#include "renderer_skia/render.hpp"

#include "renderer_core/image_cache.hpp"
#include "renderer_core/resources.hpp"
#include "support/scenes.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>

namespace renderer_skia::render {
namespace {

using namespace renderer_skia::testing;  // NOLINT: test builders
namespace image_cache = renderer_core::image_cache;

constexpr Rgba8 kHalfRedPx{128, 0, 0, 128};
constexpr Rgba8 kHalfBluePx{0, 0, 128, 128};

Pixmap render(const scene::Scene& s, float scale = 1.0f) {
  auto pixmap = RasterRenderer::render_scene(s, scale);
  EXPECT_TRUE(pixmap) << pixmap.error().message;
  if (!pixmap) return std::move(*Pixmap::create(1, 1));
  return std::move(*pixmap);
}

// A picture whose pixel (x, y) is `colour(x, y)`, opaque.
template <class Colour>
image_cache::RawPixmap picture(std::uint32_t w, std::uint32_t h, Colour colour) {
  image_cache::RawPixmap out{{}, w, h, nullptr};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const Rgba8 c = colour(x, y);
      out.pixels.insert(out.pixels.end(), {c.r, c.g, c.b, c.a});
    }
  return out;
}

image_cache::RawPixmap solid(std::uint32_t w, std::uint32_t h, Rgba8 c) {
  return picture(w, h, [&](auto, auto) { return c; });
}

// Images go into the cache under made-up paths; the renderer looks them up there first.
void store(const std::string& path, image_cache::CachedImage image) {
  image_cache::cache_store(image_cache::ImageKey::whole(path), std::move(image));
}

scene::Image& image_of(scene::Node& node) {
  return std::get<scene::Image>(node.kind);
}

scene::ImageLayer placed(std::string name, double x, double alpha) {
  scene::ImageLayer layer;
  layer.layer_name = scene::SharedStr(std::move(name));
  layer.x = x;
  layer.alpha = alpha;
  return layer;
}

scene::SharedStrList names(std::vector<std::string> list) {
  auto out = std::make_shared<std::vector<scene::SharedStr>>();
  for (auto& name : list) out->emplace_back(std::move(name));
  return out;
}

// A 100 x 50 picture, red on the left half and blue on the right, in a 200 x 200 node.
TEST(RasterImageTest, KeptAspectIsCentredAndStretchFillsTheBox) {
  store("images-test/wide.png",
        {picture(100, 50, [](std::uint32_t x, std::uint32_t) { return x < 50 ? kRedPx : kBluePx; }),
         nullptr,
         {100, 50}});
  auto node = image("images-test/wide.png", 0, 0, 200, 200);
  image_of(node).keep_aspect = true;
  expect_probes(render(make_scene(200, 200, {node})),
                {{50, 25, kClearPx}, {50, 60, kRedPx}, {150, 140, kBluePx}, {150, 175, kClearPx}}, "kept");
  image_of(node).keep_aspect = false;
  expect_probes(render(make_scene(200, 200, {node})),
                {{50, 5, kRedPx}, {50, 195, kRedPx}, {150, 5, kBluePx}, {150, 195, kBluePx}}, "stretched");
}

TEST(RasterImageTest, UnloadableOrEmptyNodeDrawsNothing) {
  store("images-test/dot.png", {solid(1, 1, kRedPx), nullptr, {1, 1}});
  for (auto node : {image("images-test/missing.png", 0, 0, 4, 4), image("images-test/dot.png", 0, 0, 0, 4)})
    expect_probes(render(make_scene(4, 4, {node})), {{0, 0, kClearPx}, {2, 2, kClearPx}}, "nothing");
}

// A 2 x 2 checker in a 2 x 2 node rendered at scale 3: translucent, it is resampled at one pixel per node
// unit and enlarged without smoothing; opaque, it is sampled smoothly at full resolution.
TEST(RasterImageTest, TranslucentPictureIsEnlargedFromNodeResolution) {
  store("images-test/checker.png",
        {picture(2, 2, [](std::uint32_t x, std::uint32_t y) { return (x + y) % 2 ? kBluePx : kRedPx; }),
         nullptr,
         {2, 2}});
  auto node = image("images-test/checker.png", 0, 0, 2, 2);
  image_of(node).alpha = 0.5;
  const Pixmap half = render(make_scene(2, 2, {node}), 3);
  for (std::uint32_t y = 0; y < 6; ++y)
    for (std::uint32_t x = 0; x < 6; ++x)
      ASSERT_EQ(half.pixel(x, y), ((x / 3 + y / 3) % 2 ? kHalfBluePx : kHalfRedPx)) << x << "," << y;

  image_of(node).alpha = 1;
  const Rgba8 edge = render(make_scene(2, 2, {node}), 3).pixel(2, 0);
  EXPECT_GT(edge.r, 0);  // a blend of the red and the blue pixel
  EXPECT_GT(edge.b, 0);
  EXPECT_EQ(edge.a, 255);
}

// A translucent picture in a box wider than any pixmap may be: its offscreen holds only what the frame
// shows. The box is 40,000 node units wide; the frame's middle pixel shows the picture at half alpha.
struct HugeBoxCase {
  std::string name;
  double scene_width;
  float scale;
  double x;  // of the image node
  friend void PrintTo(const HugeBoxCase& c, std::ostream* os) { *os << c.name; }
};
class HugeTranslucentBoxTest : public ::testing::TestWithParam<HugeBoxCase> {};

TEST_P(HugeTranslucentBoxTest, IsDrawnWhereTheFrameShowsIt) {
  store("images-test/red.png", {solid(4, 4, kRedPx), nullptr, {4, 4}});
  auto node = image("images-test/red.png", GetParam().x, 0, 40'000, 40);
  image_of(node).alpha = 0.5;
  const Pixmap frame = render(make_scene(GetParam().scene_width, 40, {node}), GetParam().scale);
  expect_probes(frame, {{frame.width() / 2, frame.height() / 2, kHalfRedPx, 1}}, GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Raster, HugeTranslucentBoxTest,
                         ::testing::Values(HugeBoxCase{"box_reaching_far_beyond_both_sides", 100, 1, -20'000},
                                           HugeBoxCase{"box_corner_on_the_frame", 100, 3, 0},
                                           HugeBoxCase{"whole_box_shrunk_into_the_frame", 40'000, 0.25f, 0}),
                         [](const auto& info) { return info.param.name; });

// Pictures 32,767 pixels long, which the rasteriser cannot sample as they are, drawn into the frame. The
// wide one is red on its left half and blue on its right, the tall one red above and blue below, the striped
// one red and blue in alternate columns (averaged into purple where it is shrunk).
struct LongPictureCase {
  std::string name;
  const char* path;
  std::array<double, 4> box;  // the image node's x, y, width and height
  float alpha;
  std::vector<Probe> probes;  // in a 80 x 60 frame
  friend void PrintTo(const LongPictureCase& c, std::ostream* os) { *os << c.name; }
};
class LongPictureTest : public ::testing::TestWithParam<LongPictureCase> {};

constexpr std::uint32_t kLong = 32'767;
constexpr const char* kWide = "images-test/long-wide.png";
constexpr const char* kTall = "images-test/long-tall.png";
constexpr const char* kStriped = "images-test/long-striped.png";

TEST_P(LongPictureTest, IsDrawnInItsBox) {
  store(kWide,
        {picture(kLong, 2, [](std::uint32_t x, std::uint32_t) { return x < kLong / 2 ? kRedPx : kBluePx; }),
         nullptr,
         {kLong, 2}});
  store(kTall,
        {picture(2, kLong, [](std::uint32_t, std::uint32_t y) { return y < kLong / 2 ? kRedPx : kBluePx; }),
         nullptr,
         {2, kLong}});
  store(kStriped, {picture(kLong, 2, [](std::uint32_t x, std::uint32_t) { return x % 2 ? kBluePx : kRedPx; }),
                   nullptr,
                   {kLong, 2}});
  const LongPictureCase& c = GetParam();
  auto node = image(c.path, c.box[0], c.box[1], c.box[2], c.box[3]);
  image_of(node).alpha = c.alpha;
  expect_probes(render(make_scene(80, 60, {node})), c.probes, c.name);
}

constexpr Rgba8 kPurplePx{128, 0, 128, 255};

INSTANTIATE_TEST_SUITE_P(
    Raster, LongPictureTest,
    ::testing::Values(
        LongPictureCase{"wide_shrunk_into_a_small_box",
                        kWide,
                        {8, 6, 64, 48},
                        1,
                        {{20, 30, kRedPx}, {60, 30, kBluePx}, {3, 3, kClearPx}, {76, 30, kClearPx}}},
        LongPictureCase{"wide_translucent",
                        kWide,
                        {8, 6, 64, 48},
                        0.5f,
                        {{20, 30, kHalfRedPx, 1}, {60, 30, kHalfBluePx, 1}, {3, 3, kClearPx}}},
        LongPictureCase{"tall_shrunk_into_a_small_box",
                        kTall,
                        {16, 2, 48, 56},
                        1,
                        {{40, 10, kRedPx}, {40, 50, kBluePx}, {8, 30, kClearPx}}},
        // Its middle at the frame's middle, one pixel per picture pixel.
        LongPictureCase{"wide_at_its_own_size",
                        kWide,
                        {40 - kLong / 2.0, 0, kLong, 60},
                        1,
                        {{20, 30, kRedPx}, {60, 30, kBluePx}}},
        LongPictureCase{"striped_averaged_where_shrunk",
                        kStriped,
                        {8, 6, 64, 48},
                        1,
                        {{10, 30, kPurplePx, 2}, {40, 30, kPurplePx, 2}, {70, 30, kPurplePx, 2}}}),
    [](const auto& info) { return info.param.name; });

// A 10 x 10 stack: "back" red over all of it, "front" a blue 2 x 2 square at (4, 4). The node is 20 x 20,
// so the stack is scaled by 2 and the front square covers node units 8 to 12.
class OraImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_cache::OraLayers layers;
    layers.push_back({"back", 0, 0, solid(10, 10, kRedPx)});
    layers.push_back({"front", 4, 4, solid(2, 2, kBluePx)});
    store(kPath, {std::move(layers), names({"back", "front"}), {10, 10}});
  }
  static scene::Node node() { return image(kPath, 0, 0, 20, 20); }
  static constexpr const char* kPath = "images-test/stack.ora";
};

struct OraCase {
  std::string name;
  std::vector<scene::ImageLayer> layers;
  std::vector<std::string> hidden;
  float scale;
  std::vector<Probe> probes;
  friend void PrintTo(const OraCase& c, std::ostream* os) { *os << c.name; }
};
class OraLayerTest : public OraImageTest, public ::testing::WithParamInterface<OraCase> {};

TEST_P(OraLayerTest, DrawsTheShownLayers) {
  auto n = node();
  image_of(n).layers = GetParam().layers;
  for (const auto& name : GetParam().hidden) image_of(n).hidden_layers.emplace_back(name);
  expect_probes(render(make_scene(30, 20, {n}), GetParam().scale), GetParam().probes, GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(
    Raster, OraLayerTest,
    ::testing::Values(
        OraCase{"all_layers", {}, {}, 1, {{2, 2, kRedPx}, {10, 10, kBluePx}, {25, 10, kClearPx}}},
        OraCase{"hidden_layer", {}, {"front"}, 1, {{2, 2, kRedPx}, {10, 10, kRedPx}}},
        OraCase{"zero_alpha_layer", {placed("front", 0, 0)}, {}, 1, {{2, 2, kRedPx}, {10, 10, kRedPx}}},
        OraCase{"offset_in_node_units",
                {placed("front", 10, 1)},
                {},
                1,
                {{17, 10, kRedPx}, {18, 10, kBluePx}, {21, 10, kBluePx}, {22, 10, kClearPx}}},
        OraCase{"offset_at_scale_two",
                {placed("front", 10, 1)},
                {},
                2,
                {{35, 20, kRedPx}, {36, 20, kBluePx}, {43, 20, kBluePx}, {44, 20, kClearPx}}},
        // Translucent drawing goes through an offscreen of the node's box: what lies beyond it is cut.
        OraCase{"translucent_layer_is_cut_at_the_box",
                {placed("front", 10, 0.5)},
                {},
                1,
                {{10, 10, kRedPx}, {19, 10, {128, 0, 127, 255}, 1}, {21, 10, kClearPx}}},
        OraCase{"alpha_above_one_is_opaque_but_cut",
                {placed("front", 10, 2)},
                {},
                1,
                {{19, 10, kBluePx}, {21, 10, kClearPx}}}),
    [](const auto& info) { return info.param.name; });

// tests/fixtures/images/layers.svg, 30 x 10 user units: layer A red at the left, layer B lime in the
// middle, and an unlabelled black strip at the right.
class SvgImageTest : public ::testing::Test {
 protected:
  void SetUp() override { renderer_core::Resources::init(); }
  const std::string kPath = test_paths::fixtures() + "/images/layers.svg";
};

TEST_F(SvgImageTest, StretchedDocumentFillsTheBox) {
  // 30 x 10 user units in a 60 x 40 box: the document's own aspect rule would leave the bottom empty.
  expect_probes(render(make_scene(60, 40, {image(kPath, 0, 0, 60, 40)})),
                {{5, 5, kRedPx}, {5, 35, kRedPx}, {30, 35, kGreenPx}, {55, 35, kBlackPx}}, "stretched");
}

TEST_F(SvgImageTest, LayerDrawnAloneKeepsUnlabelledContentAndMovesByItsOffset) {
  auto node = image(kPath, 0, 0, 30, 10);
  image_of(node).hidden_layers.emplace_back("B");
  expect_probes(render(make_scene(40, 10, {node})), {{5, 5, kRedPx}, {15, 5, kClearPx}, {25, 5, kBlackPx}},
                "A alone");

  image_of(node).hidden_layers.clear();
  image_of(node).layers.push_back(placed("A", 5, 1));
  // Two drawings: A moved by 5 with the unlabelled strip, then B in place with the strip again.
  expect_probes(
      render(make_scene(40, 10, {node}), 2),
      {{4, 10, kClearPx}, {12, 10, kRedPx}, {24, 10, kGreenPx}, {45, 10, kBlackPx}, {54, 10, kBlackPx}},
      "A moved");
}

}  // namespace
}  // namespace renderer_skia::render
