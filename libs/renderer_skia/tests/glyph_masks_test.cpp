// Glyphs composited from their kept coverage stand for the fills of their outlines: a mask composites as
// the outline's fill at the quarter pixel the glyph was snapped to, so the picture lies within an eighth
// of a pixel of the exact one.

#include "glyph_masks.hpp"

#include "renderer_core/glyph_cache.hpp"
#include "renderer_core/text_layout.hpp"
#include "support/golden.hpp"
#include "support/test_fonts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace renderer_skia::render {
namespace {

namespace glyph_cache = renderer_core::glyph_cache;
namespace scene = renderer_core::scene;
namespace text_layout = renderer_core::text_layout;
using pixmap::Pixmap;
using renderer_core::path_utils::Point;
using renderer_skia::testing::compare_rgba;

constexpr scene::Color kInk{0.1f, 0.2f, 0.7f, 1};

scene::TextSpanData span(std::string text, const char* family, double size) {
  scene::TextSpanData s;
  s.text = scene::SharedStr(std::move(text));
  s.style.font_family = scene::Inheritable<scene::SharedStr>::set(scene::SharedStr(family));
  s.style.font_size = scene::Inheritable<double>::set(size);
  s.style.font_weight = scene::Inheritable<double>::set(400);
  return s;
}

// A quadratic, a cubic and a pointed outline, one glyph each.
text_layout::SharedLine sample_line() {
  const auto sans = span("g", "Tarni Sans", 20);
  const auto serif = span("Q", "Tarni Serif", 20);
  const auto star = span("\u2605", "Tarni Extra", 20);
  const scene::TextSpanData* spans[] = {&sans, &serif, &star};
  return text_layout::LAYOUT_ENGINE->get_or_build_line(spans);
}

AffineTransform transform(float scale, float degrees, float x, float y) {
  const float turn = degrees * 0.017453292f;
  return {
      scale * std::cos(turn), scale * std::sin(turn), -scale * std::sin(turn), scale * std::cos(turn), x, y};
}

Point device(const AffineTransform& n, Point p) {
  return {n.a * p.x + n.c * p.y + n.e, n.b * p.x + n.d * p.y + n.f};
}

// `n` moved so that the pen position `origin` lands on the nearest quarter pixel, as the masks place it.
AffineTransform snapped(const AffineTransform& n, Point origin) {
  const Point at = device(n, origin);
  AffineTransform moved = n;
  moved.e += std::floor(at.x * 4 + 0.5f) / 4 - at.x;
  moved.f += std::floor(at.y * 4 + 0.5f) / 4 - at.y;
  return moved;
}

AffineTransform as_given(const AffineTransform& n, Point /*origin*/) {
  return n;
}

// The pixels as stored (premultiplied), so that nearly transparent edge pixels weigh what they show.
std::vector<std::uint8_t> bytes(const Pixmap& p) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t y = 0; y < p.height(); ++y)
    for (std::uint32_t x = 0; x < p.width(); ++x) {
      const auto px = p.pixel(x, y);
      out.insert(out.end(), {px.r, px.g, px.b, px.a});
    }
  return out;
}

int largest_difference(const Pixmap& a, const Pixmap& b) {
  return compare_rgba(bytes(a), bytes(b)).max_channel_delta;
}

double psnr(const Pixmap& a, const Pixmap& b) {
  const auto x = bytes(a);
  const auto y = bytes(b);
  double sum = 0;
  for (std::size_t i = 0; i < x.size(); ++i) sum += (x[i] - y[i]) * (x[i] - y[i]);
  if (sum == 0) return std::numeric_limits<double>::infinity();
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(x.size()) / sum);
}

struct MaskCase {
  std::string name;
  float scale;
  float degrees;
  float x, y;  // where the line's origin lands
  float alpha;
  bool clipped;
  // The largest channel difference from the outline at the quarter pixel: 1 but where a clip edge crosses
  // a pixel that the glyph's edge crosses too, since a mask's coverage is multiplied by the clip's while
  // a fill covers the intersection of the two areas.
  int delta = 1;
  friend void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }
};

class GlyphMaskTest : public ::testing::TestWithParam<MaskCase> {
 protected:
  static void SetUpTestSuite() { renderer_core::test_fonts::init_with_fixture_fonts(); }
};

// Draws every glyph of `line` onto a fresh 96 x 64 pixmap: from its mask when `masked`, else filling its
// outline under `place(n, origin)`.
Pixmap draw(const text_layout::CachedLine& line, const MaskCase& c, bool masked, auto&& place) {
  auto pixmap = Pixmap::create(96, 64);
  EXPECT_TRUE(pixmap);
  auto canvas = Canvas::create(*pixmap);
  EXPECT_TRUE(canvas);
  if (c.clipped) {
    // Through the middle of the glyphs, along pixel edges or across pixels.
    cairo_rectangle(canvas->cr(), c.delta > 1 ? 10.5 : 10, c.delta > 1 ? 38.25 : 38, 30, 20);
    cairo_clip(canvas->cr());
  }
  const AffineTransform n = transform(c.scale, c.degrees, c.x, c.y);
  for (const auto& glyph : line.glyphs) {
    if (!glyph.shape) continue;  // the separators between spans
    if (masked) {
      EXPECT_TRUE(glyph_masks::fill_glyph(*canvas, glyph.shape, glyph.origin, n, kInk, c.alpha)) << c.name;
    } else {
      const auto path = renderer_core::render_rules::build_path(glyph.outline);
      EXPECT_TRUE(path) << c.name;
      if (path) fill_path(*canvas, *path, kInk, c.alpha, place(n, glyph.origin));
    }
  }
  cairo_surface_flush(cairo_get_target(canvas->cr()));
  return std::move(*pixmap);
}

TEST_P(GlyphMaskTest, CompositesAsTheOutlineAtItsQuarterPixel) {
  const MaskCase& c = GetParam();
  const auto line = sample_line();
  ASSERT_EQ(std::count_if(line->glyphs.begin(), line->glyphs.end(), [](const auto& g) { return g.shape; }),
            3);
  const Pixmap first = draw(*line, c, true, as_given);   // a mask made for this drawing alone
  const Pixmap masked = draw(*line, c, true, as_given);  // the mask kept
  const Pixmap at_quarter = draw(*line, c, false, snapped);
  const Pixmap exact = draw(*line, c, false, as_given);

  EXPECT_EQ(largest_difference(first, masked), 0) << c.name;
  EXPECT_LE(largest_difference(masked, at_quarter), c.delta) << c.name;
  // At most an eighth of a pixel away from the exact outline; on the quarter grid, no distance at all.
  const bool on_grid = c.degrees == 0 && std::floor(c.x * 4) == c.x * 4 && std::floor(c.y * 4) == c.y * 4;
  if (on_grid)
    EXPECT_EQ(largest_difference(masked, exact), 0) << c.name;
  else
    EXPECT_GE(psnr(masked, exact), 38.0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Masks, GlyphMaskTest,
                         ::testing::Values(MaskCase{"on_whole_pixels", 1, 0, 10, 40, 1, false},
                                           MaskCase{"on_quarter_pixels", 1, 0, 10.25f, 40.75f, 1, false},
                                           MaskCase{"moved_by_a_tenth", 1, 0, 10.1f, 40.1f, 1, false},
                                           MaskCase{"moved_by_three_eighths", 1, 0, 10.375f, 39.6f, 1, false},
                                           MaskCase{"faded", 1, 0, 10.3f, 40.2f, 0.35f, false},
                                           MaskCase{"scaled", 1.7f, 0, 4.6f, 50.3f, 1, false},
                                           MaskCase{"shrunk", 0.45f, 0, 20.2f, 30.1f, 0.8f, false},
                                           MaskCase{"rotated", 1.2f, 30, 18.3f, 20.7f, 1, false},
                                           MaskCase{"clipped_on_pixels", 1.3f, 0, 6.2f, 40.4f, 0.7f, true},
                                           MaskCase{"clipped_within_pixels", 1.3f, 0, 6.2f, 40.4f, 0.7f, true,
                                                    32}),
                         [](const auto& info) { return info.param.name; });

class GlyphMaskCacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { renderer_core::test_fonts::init_with_fixture_fonts(); }

  // A square glyph of `side` units of its own.
  static std::shared_ptr<const text_layout::GlyphShape> square(float side) {
    namespace path_utils = renderer_core::path_utils;
    return std::make_shared<const text_layout::GlyphShape>(text_layout::GlyphShape{
        {path_utils::MoveVerb{{0, -side}}, path_utils::LineVerb{{side, -side}},
         path_utils::LineVerb{{side, 0}}, path_utils::LineVerb{{0, 0}}, path_utils::CloseVerb{}}});
  }

  Pixmap target_ = std::move(*Pixmap::create(64, 64));
  Canvas canvas_ = std::move(*Canvas::create(target_));
};

TEST_F(GlyphMaskCacheTest, MasksGoWithTheLastHolderOfTheirGlyphAndOnceSeenGlyphsGoAtTheNextPrune) {
  auto kept = square(10);
  auto dropped = square(12);
  const auto once = square(14);
  const AffineTransform n = transform(1, 0, 5, 30);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(glyph_masks::fill_glyph(canvas_, kept, {}, n, kInk, 1));
    EXPECT_TRUE(glyph_masks::fill_glyph(canvas_, dropped, {}, n, kInk, 1));
  }
  EXPECT_TRUE(glyph_masks::fill_glyph(canvas_, once, {}, n, kInk, 1));
  EXPECT_EQ(glyph_masks::usage().entries, 3u);
  EXPECT_EQ(glyph_masks::usage().masks, 2u);

  const std::size_t bytes = glyph_masks::usage().bytes;
  dropped.reset();
  glyph_cache::prune_text_cache();              // a job ends: the masks' prune runs
  EXPECT_EQ(glyph_masks::usage().entries, 2u);  // the once-seen glyph was asked for in this job
  EXPECT_LT(glyph_masks::usage().bytes, bytes);
  EXPECT_TRUE(glyph_masks::fill_glyph(canvas_, kept, {}, n, kInk, 1));

  glyph_cache::prune_text_cache();  // no job asked for `once` again
  EXPECT_EQ(glyph_masks::usage().entries, 1u);
  EXPECT_EQ(glyph_masks::usage().masks, 1u);
}

TEST_F(GlyphMaskCacheTest, BytesStayWithinTheBudgetAndLargeGlyphsAreFilledFromTheirOutlines) {
  const auto glyph = square(1);
  // Each scale is a transform of its own with a mask of about 200 x 200 pixels: half again the budget.
  const auto count = static_cast<int>(glyph_masks::kMaxBytes * 3 / 2 / (200 * 200));
  std::size_t most = 0;
  for (int i = 0; i < count; ++i) {
    const AffineTransform n = transform(198.0f + static_cast<float>(i) / 256, 0, 1, 250);
    for (int twice = 0; twice < 2; ++twice)
      ASSERT_TRUE(glyph_masks::fill_glyph(canvas_, glyph, {}, n, kInk, 1));
    most = std::max(most, glyph_masks::usage().bytes);
  }
  EXPECT_LE(most, glyph_masks::kMaxBytes);
  // Each shard keeps its share of the budget, and how the masks spread over the shards depends on their
  // addresses: a quarter of the budget is what the cache keeps however they spread.
  EXPECT_GT(most, glyph_masks::kMaxBytes / 4);

  const AffineTransform huge = transform(300, 0, 1, 250);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(glyph_masks::fill_glyph(canvas_, glyph, {}, huge, kInk, 1));
}

TEST_F(GlyphMaskCacheTest, ThreadsDrawingTheSameGlyphsGetTheSamePicture) {
  const auto line = sample_line();
  const MaskCase c{"threads", 1, 0, 10.3f, 40.2f, 1, false};
  const Pixmap expected = draw(*line, c, false, snapped);
  std::vector<int> differences(4);
  std::vector<std::thread> threads;
  for (int& difference : differences)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i)
        difference = std::max(difference, largest_difference(draw(*line, c, true, as_given), expected));
    });
  for (auto& t : threads) t.join();
  for (const int difference : differences) EXPECT_LE(difference, 1);
}

}  // namespace
}  // namespace renderer_skia::render
