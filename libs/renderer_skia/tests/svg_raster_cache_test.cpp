#include "svg_raster_cache.hpp"

#include "renderer_core/image_cache.hpp"
#include "renderer_core/resources.hpp"
#include "renderer_skia/render.hpp"
#include "support/golden.hpp"
#include "support/image_cache_reset.hpp"
#include "support/scenes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace renderer_skia::render {
namespace {

using namespace renderer_skia::testing;  // NOLINT: test builders
namespace image_cache = renderer_core::image_cache;

// 100 x 60 user units: a gradient over the whole box, a blurred disc in layer A, a stroked square in
// layer B. Every edge is soft or anti-aliased, so a misplaced pixel shows.
std::string document(const char* disc = "#ff2060") {
  return std::string(R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="60">
  <defs>
    <linearGradient id="g"><stop offset="0" stop-color="#204080"/><stop offset="1" stop-color="#f0a030"/></linearGradient>
    <filter id="b" x="-50%" y="-50%" width="200%" height="200%"><feGaussianBlur stdDeviation="3"/></filter>
  </defs>
  <rect width="100" height="60" fill="url(#g)" fill-opacity="0.8"/>
  <g label="A"><circle cx="30" cy="30" r="12" fill=")svg") +
         disc + R"svg(" filter="url(#b)"/></g>
  <g label="B"><rect x="60.3" y="15.6" width="25" height="30" fill="#20c040" stroke="#000" stroke-width="1.5"/></g>
</svg>)svg";
}

// A drawing that reaches beyond its box: a disc centred on the box's corner.
constexpr const char* kSpilling = R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="60">
  <rect width="100" height="60" fill="#3060c0"/><circle cx="100" cy="60" r="20" fill="#ff2060"/>
</svg>)svg";

// A square that multiplies with whatever lies beneath the picture.
constexpr const char* kBlending = R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="60">
  <rect x="10" y="10" width="80" height="40" fill="#ff8000" style="mix-blend-mode:multiply"/>
</svg>)svg";

// Ink far beyond the box and any margin around it: a disc 60 units to the right of the box.
constexpr const char* kInkFarOut = R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="60">
  <rect x="5.3" y="5.6" width="60" height="40" fill="#3060c0" stroke="#000" stroke-width="1.5"/>
  <circle cx="170.4" cy="30.2" r="14" fill="#ff2060"/>
</svg>)svg";

// A filter that reads the frame beneath the picture.
constexpr const char* kReadsBackdrop = R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="60"
    enable-background="new">
  <defs><filter id="f"><feBlend in="SourceGraphic" in2="BackgroundImage" mode="multiply"/></filter></defs>
  <rect x="10" y="10" width="80" height="40" fill="#ff8000" filter="url(#f)"/>
</svg>)svg";

// A nested document whose content overflows its own viewport and the picture's box.
constexpr const char* kOverflowing = R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="60">
  <rect width="100" height="60" fill="#3060c0"/>
  <svg x="60" y="20" width="30" height="30" overflow="visible">
    <circle cx="40.3" cy="35.7" r="22" fill="#ff2060" stroke="#000" stroke-width="2"/>
  </svg>
</svg>)svg";

// One frame's image node; `reference_x` is where the vector drawing it is compared with puts the picture
// (a placement between quarter pixels is drawn at the nearest one).
struct Frame {
  double x = 20, y = 20, width = 100, height = 60;
  double alpha = 1;
  std::vector<std::string> hidden{};
  double rotation = 0;
  std::optional<double> reference_x{};
  bool clipped = false;  // inside a group that shows only x 20 to 180 of the frame
};

struct CacheCase {
  std::string name;
  std::vector<Frame> frames;
  std::uint64_t cached_draws;  // drawings served from cached pixels over the frames
  const char* svg = nullptr;   // the document above when null

  friend std::ostream& operator<<(std::ostream& os, const CacheCase& c) { return os << c.name; }
};

class SvgRasterCacheTest : public ::testing::TestWithParam<CacheCase> {
 protected:
  void SetUp() override {
    renderer_core::Resources::init();
    dir_ = std::filesystem::path(::testing::TempDir()) / ("svg_raster_" + GetParam().name);
    std::filesystem::create_directories(dir_);
    write(GetParam().svg ? GetParam().svg : document());
    image_cache::clear_image_cache();
    svg_raster::clear();
  }
  void TearDown() override {
    svg_raster::set_enabled(true);
    std::filesystem::remove_all(dir_);
  }

  void write(const std::string& text) const { std::ofstream(dir_ / "picture.svg") << text; }

  [[nodiscard]] scene::Scene frame_scene(const Frame& f, bool reference) const {
    auto node = image((dir_ / "picture.svg").string(), reference ? f.reference_x.value_or(f.x) : f.x, f.y,
                      f.width, f.height);
    auto& picture = std::get<scene::Image>(node.kind);
    picture.alpha = f.alpha;
    for (const auto& name : f.hidden) picture.hidden_layers.emplace_back(name);
    if (f.clipped) {
      scene::Group clip = box(200, 120);
      clip.clip_x = 0.1;
      clip.clip_w = 0.8;
      node = group(clip, {node});
    }
    if (f.rotation == 0) return make_scene(200, 120, {node}, {0.9f, 0.9f, 0.85f, 1});
    scene::Group turned = box(200, 120);
    turned.rotation = f.rotation;
    turned.pivot_x = turned.pivot_y = 0.5;
    return make_scene(200, 120, {group(turned, {node})}, {0.9f, 0.9f, 0.85f, 1});
  }

  [[nodiscard]] static pixmap::Pixmap draw(const scene::Scene& s) {
    auto drawn = RasterRenderer::render_scene(s, 1);
    EXPECT_TRUE(drawn);
    return std::move(*drawn);
  }

  // Each frame with the cache, against the vector drawing of the same frame.
  void expect_frames_match(const std::vector<Frame>& frames) const {
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const auto cached = draw(frame_scene(frames[i], false));
      svg_raster::set_enabled(false);
      const auto vector = draw(frame_scene(frames[i], true));
      svg_raster::set_enabled(true);
      const auto diff = compare_rgba(cached.to_straight_rgba(), vector.to_straight_rgba());
      // Compositing cached pixels rounds once more than drawing straight onto the frame.
      EXPECT_LE(diff.max_channel_delta, 2) << "frame " << i;
    }
  }

  std::filesystem::path dir_;
};

TEST_P(SvgRasterCacheTest, CachedDrawingMatchesTheVectorDrawing) {
  const auto before = svg_raster::counts();
  expect_frames_match(GetParam().frames);
  EXPECT_EQ(svg_raster::counts().cached_draws - before.cached_draws, GetParam().cached_draws);
}

// The first drawing of a placement is the vector tree's, the second fills the cache, the rest are served.
INSTANTIATE_TEST_SUITE_P(
    Placements, SvgRasterCacheTest,
    ::testing::Values(
        CacheCase{"still", {{}, {}, {}, {}}, 2},
        // The last crosses the frame's edge, where its raster is cut: a placement of its own.
        CacheCase{"moved_by_whole_pixels", {{.x = 20}, {.x = 23}, {.x = 27, .y = 25}, {.x = -5, .y = 70}}, 1},
        CacheCase{"moved_by_quarter_pixels",
                  {{.x = 20.25}, {.x = 20.25}, {.x = 21.25}, {.x = 20.5}, {.x = 20.5}, {.x = 20.5}},
                  2},
        CacheCase{"between_quarter_pixels_drawn_at_the_nearest",
                  {{.x = 20.1, .reference_x = 20},
                   {.x = 20.1, .reference_x = 20},
                   {.x = 19.9, .reference_x = 20},
                   {.x = 20.2, .reference_x = 20.25}},
                  1},
        CacheCase{"faded", {{.alpha = 0.5}, {.alpha = 0.5}, {.alpha = 0.3}, {.alpha = 0.8}}, 2},
        CacheCase{
            "faded_under_a_rotation",
            {{.alpha = 0.5, .rotation = 30}, {.alpha = 0.5, .rotation = 30}, {.alpha = 0.4, .rotation = 30}},
            1},
        CacheCase{"scaled",
                  {{.width = 150, .height = 90},
                   {.width = 150, .height = 90},
                   {.width = 150, .height = 90},
                   {.width = 50},
                   {.width = 50}},
                  1},
        CacheCase{"rotated_is_drawn_from_the_vector_tree",
                  {{.rotation = 30}, {.rotation = 30}, {.rotation = 30}},
                  0},
        CacheCase{"layer_visibility_changed",
                  {{.hidden = {"B"}},
                   {.hidden = {"B"}},
                   {.hidden = {"B"}},
                   {.hidden = {"A"}},
                   {.hidden = {"A"}},
                   {.hidden = {"A"}},
                   {.hidden = {"B"}}},
                  3},
        CacheCase{"larger_than_the_frame_is_cut_to_it",
                  {{.x = -150, .y = -100, .width = 500, .height = 300},
                   {.x = -150, .y = -100, .width = 500, .height = 300},
                   {.x = -150, .y = -100, .width = 500, .height = 300}},
                  1},
        CacheCase{"spilling_beyond_its_box", {{}, {}, {}}, 1, kSpilling},
        CacheCase{
            "ink_far_beyond_the_box", {{}, {}, {}, {.x = 20.25}, {.x = 20.25}, {.x = 20.25}}, 2, kInkFarOut},
        CacheCase{"partly_off_the_frame",
                  {{.x = -30.25, .y = 80.5},
                   {.x = -30.25, .y = 80.5},
                   {.x = -30.25, .y = 80.5},
                   {.x = 150.75, .y = -20},
                   {.x = 150.75, .y = -20},
                   {.x = 150.75, .y = -20}},
                  2},
        CacheCase{"partly_off_the_frame_with_ink_beyond_the_box",
                  {{.x = -20.5, .y = 10},
                   {.x = -20.5, .y = 10},
                   {.x = -20.5, .y = 10},
                   {.x = 60.25, .y = -40},
                   {.x = 60.25, .y = -40}},
                  1,
                  kInkFarOut},
        CacheCase{"crossing_a_clip",
                  {{.x = 130.25, .clipped = true},
                   {.x = 130.25, .clipped = true},
                   {.x = 130.25, .clipped = true},
                   {.x = -60.5, .y = 10.75, .clipped = true},
                   {.x = -60.5, .y = 10.75, .clipped = true}},
                  1,
                  kInkFarOut},
        CacheCase{"reading_the_backdrop_is_drawn_from_the_vector_tree", {{}, {}, {}}, 0, kReadsBackdrop},
        CacheCase{"blending_with_the_backdrop_is_drawn_from_the_vector_tree", {{}, {}, {}}, 0, kBlending}),
    [](const auto& info) { return info.param.name; });

// A faded picture draws what the opaque one draws, at its alpha: on a plain backdrop each pixel of the
// faded frame lies that part of the way from the backdrop to the opaque frame's pixel. Drawn from the
// vector tree and from cached pixels (the last of three frames).
struct FadeCase {
  std::string name;
  const char* svg;
  double x = 20, y = 20;
  friend std::ostream& operator<<(std::ostream& os, const FadeCase& c) { return os << c.name; }
};
class SvgFadeTest : public ::testing::TestWithParam<FadeCase> {};

TEST_P(SvgFadeTest, FadedPictureDrawsWhatTheOpaqueOneDraws) {
  renderer_core::Resources::init();
  const auto& c = GetParam();
  const auto path = std::filesystem::path(::testing::TempDir()) / ("svg_fade_" + c.name + ".svg");
  std::ofstream(path) << c.svg;
  const scene::Color backdrop{0.9f, 0.9f, 0.85f, 1};
  const auto frame = [&](double alpha) {
    auto node = image(path.string(), c.x, c.y, 100, 60);
    std::get<scene::Image>(node.kind).alpha = alpha;
    auto drawn = RasterRenderer::render_scene(make_scene(200, 120, {node}, backdrop), 1);
    EXPECT_TRUE(drawn);
    return drawn->to_straight_rgba();
  };
  for (const bool cached : {false, true}) {
    image_cache::clear_image_cache();
    svg_raster::clear();
    svg_raster::set_enabled(cached);
    std::vector<std::uint8_t> opaque, faded;
    for (int i = 0; i < 3; ++i) opaque = frame(1);
    for (int i = 0; i < 3; ++i) faded = frame(0.5);
    svg_raster::set_enabled(true);
    ASSERT_EQ(opaque.size(), faded.size());
    const std::uint8_t under[] = {230, 230, 217};  // the backdrop's bytes
    int worst = 0;
    bool inked_beyond_the_box = false;
    for (std::size_t i = 0; i < opaque.size(); ++i) {
      if (i % 4 == 3) continue;
      const double expected = under[i % 4] + 0.5 * (opaque[i] - under[i % 4]);
      worst = std::max(worst, static_cast<int>(std::ceil(std::fabs(faded[i] - expected))));
      const std::size_t x = i / 4 % 200, y = i / 800;
      if (opaque[i] != under[i % 4] && (x < c.x || x >= c.x + 100 || y < c.y || y >= c.y + 60))
        inked_beyond_the_box = true;
    }
    EXPECT_TRUE(inked_beyond_the_box) << "the fixture draws beyond its box";
    EXPECT_LE(worst, 2) << (cached ? "cached" : "vector");
  }
  std::filesystem::remove(path);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SvgFadeTest,
                         ::testing::Values(FadeCase{"spilling", kSpilling},
                                           FadeCase{"ink_far_out", kInkFarOut},
                                           FadeCase{"overflowing_nested_viewport", kOverflowing},
                                           FadeCase{"partly_off_the_frame", kOverflowing, -30, 70}),
                         [](const auto& info) { return info.param.name; });

// Threads drawing a placement at once make one raster between them, and draw alike.
TEST(SvgRasterCacheThreadTest, ConcurrentDrawingsRasteriseOnce) {
  renderer_core::Resources::init();
  const auto path = std::filesystem::path(::testing::TempDir()) / "svg_raster_threads.svg";
  std::ofstream(path) << document();
  image_cache::clear_image_cache();
  svg_raster::clear();
  const auto s = make_scene(140, 100, {image(path.string(), 20, 20, 100, 60)}, {0.9f, 0.9f, 0.85f, 1});
  const auto first = RasterRenderer::render_scene(s, 1);  // the vector drawing
  ASSERT_TRUE(first);
  const auto before = svg_raster::counts();
  std::vector<std::optional<pixmap::Pixmap>> drawn(6);
  {
    std::vector<std::jthread> threads;
    for (auto& out : drawn)
      threads.emplace_back([&] {
        if (auto frame = RasterRenderer::render_scene(s, 1)) out = std::move(*frame);
      });
  }
  EXPECT_EQ(svg_raster::counts().rasterised - before.rasterised, 1u);
  for (const auto& frame : drawn) {
    ASSERT_TRUE(frame);
    EXPECT_LE(compare_rgba(frame->to_straight_rgba(), first->to_straight_rgba()).max_channel_delta, 2);
  }
  std::filesystem::remove(path);
}

// A placement's first raster is held aside and kept when it is drawn again, so a picture that stays put is
// drawn once; a placement drawn in between takes its place.
TEST(SvgRasterCacheStashTest, APictureThatStaysPutIsDrawnOnce) {
  renderer_core::Resources::init();
  const auto path = std::filesystem::path(::testing::TempDir()) / "svg_raster_stash.svg";
  std::ofstream(path) << document();
  image_cache::clear_image_cache();
  svg_raster::clear();
  const auto frame = [&](double x) {
    auto drawn =
        RasterRenderer::render_scene(make_scene(160, 100, {image(path.string(), x, 20, 100, 60)}), 1);
    EXPECT_TRUE(drawn);
    return drawn->to_straight_rgba();
  };
  const auto before = svg_raster::counts();
  const auto first = frame(20);
  EXPECT_EQ(frame(20), first);
  EXPECT_EQ(frame(20), first);
  EXPECT_EQ(svg_raster::counts().drawn - before.drawn, 1u);
  (void)frame(30.25);  // asked for once: its raster replaces the one held aside
  (void)frame(40.5);
  (void)frame(30.25);
  EXPECT_EQ(svg_raster::counts().drawn - before.drawn, 4u);
  EXPECT_EQ(svg_raster::counts().rasterised - before.rasterised, 2u);
  std::filesystem::remove(path);
}

// A job sees the file as it is now: a picture changed on disk between two jobs is drawn anew.
TEST(SvgRasterCacheFileTest, PictureChangedOnDiskBetweenJobsIsDrawnAnew) {
  renderer_core::Resources::init();
  const auto dir = std::filesystem::path(::testing::TempDir()) / "svg_raster_changed";
  std::filesystem::create_directories(dir);
  const auto path = dir / "picture.svg";
  const auto job = [&](const char* disc) {
    std::ofstream(path) << document(disc);
    image_cache::clear_image_cache();  // as every job does when it starts
    std::vector<pixmap::Pixmap> frames;
    for (int i = 0; i < 3; ++i) {
      auto drawn =
          RasterRenderer::render_scene(make_scene(140, 100, {image(path.string(), 20, 20, 100, 60)}), 1);
      EXPECT_TRUE(drawn);
      frames.push_back(std::move(*drawn));
    }
    return frames;
  };
  svg_raster::clear();
  const auto red = job("#ff2060");
  const auto blue = job("#2060ff");
  EXPECT_LE(compare_rgba(blue[2].to_straight_rgba(), blue[0].to_straight_rgba()).max_channel_delta, 2);
  EXPECT_NE(blue[2].pixel(50, 50), red[2].pixel(50, 50));
  EXPECT_GT(blue[2].pixel(50, 50).b, 200);
  // Back to the first content: its pixels are still cached and the next job is served at once.
  const auto before = svg_raster::counts();
  const auto again = job("#ff2060");
  EXPECT_EQ(svg_raster::counts().cached_draws - before.cached_draws, 3u);
  EXPECT_EQ(again[0].to_straight_rgba(), red[2].to_straight_rgba());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace renderer_skia::render
