/*
 * Tests the process-wide cache of laid-out lines: eviction by byte budget, replacement under an
 * equal key, trace logging, and what makes two keys equal. Small builders make keys that differ by
 * text and lines told apart by width or glyph count, while the key cases go through `SpanKey::of`
 * from whole spans. The cache is shared within a process, and the expected sizes count from an
 * empty one.
 */
#include "renderer_core/glyph_cache.hpp"

#include "base/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace renderer_core::glyph_cache {
namespace {

using text_layout::CachedLine;
using text_layout::SharedLine;

// The last value is the font generation, fixed at 0 so that keys made here differ by text alone.
LineKey key_of(std::string text) {
  return LineKey{{SpanKey{scene::SharedStr(std::move(text)), scene::SharedStr("Tarni Sans"),
                          std::bit_cast<std::uint32_t>(16.0f), std::bit_cast<std::uint32_t>(400.0f), false}},
                 0};
}

// The width serves as a mark by which a test tells which stored line it got back.
SharedLine line_of_width(float width) {
  return std::make_shared<const CachedLine>(CachedLine{{}, width, 10.0f});
}

// A line of `glyphs` glyphs, each with a placed outline of four points.
SharedLine line_of_glyphs(std::size_t glyphs) {
  CachedLine line;
  for (std::size_t i = 0; i < glyphs; ++i) {
    text_layout::CachedGlyph glyph;
    glyph.outline.assign(4, path_utils::LineVerb{{float(i), 0}});
    line.glyphs.push_back(std::move(glyph));
  }
  return std::make_shared<const CachedLine>(std::move(line));
}

TEST(GlyphCache, LinesAreBudgetedByTheirBytesAndTheLeastRecentlyUsedGoFirst) {
  const SharedLine line = line_of_glyphs(400);
  const std::size_t bytes = line_bytes(key_of("line 0"), *line);
  // Ten times the glyphs must cost over five times the bytes, which leaves room for a fixed cost
  // per entry.
  EXPECT_GT(bytes, line_bytes(key_of("line 0"), *line_of_glyphs(40)) * 5);
  const SharedLine held = line_of_glyphs(400);
  cache_store(key_of("held"), held);
  const std::size_t fit = kBudgetBytes / bytes;
  for (std::size_t i = 0; i < fit + 10; ++i) {
    cache_store(key_of("line " + std::to_string(i)), line);
    if (i == fit / 2) {
      ASSERT_NE(cache_get(key_of("line 0")), nullptr);  // used again: kept
    }
    ASSERT_LE(cache().counts().bytes, kBudgetBytes);
  }
  EXPECT_EQ(cache_get(key_of("held")), nullptr);
  EXPECT_EQ(cache_get(key_of("line 1")), nullptr);
  EXPECT_NE(cache_get(key_of("line 0")), nullptr);
  EXPECT_NE(cache_get(key_of("line " + std::to_string(fit + 9))), nullptr);
  EXPECT_EQ(held.use_count(), 1);  // a caller's line outlives its entry
  EXPECT_EQ(held->glyphs.size(), 400u);
}

// Three stores under two distinct keys leave two entries, and width 3 shows that the later line
// won.
TEST(GlyphCache, StoringAnEqualKeyReplacesTheLine) {
  cache_store(key_of("same"), line_of_width(1));
  cache_store(key_of("other"), line_of_width(2));
  cache_store(key_of("same"), line_of_width(3));
  EXPECT_EQ(cache().size(), 2u);
  EXPECT_EQ(cache_get(key_of("same"))->width, 3.0f);
}

TEST(GlyphCache, ProcessWideOperationsLogLookupsAndStores) {
  base::log::Capture capture;
  EXPECT_EQ(cache_get(key_of("x")), nullptr);
  cache_store(key_of("x"), line_of_width(5));
  EXPECT_EQ(cache_get(key_of("x"))->width, 5.0f);
  prune_text_cache();
  // The builder counts its own calls: the first round misses and builds, the second finds the
  // stored line, so the count is 1.
  const int built = [] {
    int n = 0;
    for (int i = 0; i < 2; ++i) (void)find_or_build(key_of("y"), [&] { return ++n, line_of_width(6); });
    return n;
  }();
  EXPECT_EQ(built, 1);

  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& event : capture.events()) {
    if (event.target != "renderer_core::glyph_cache") continue;
    EXPECT_EQ(event.level, base::log::Level::trace);
    seen.emplace_back(event.message, event.field("cache_size"));
  }
  // The first three events belong to `x`, the last three to `y`. The miss for `y` already reports
  // 2, so its entry is counted by then, and `x` has survived `prune_text_cache`.
  EXPECT_THAT(seen,
              ::testing::ElementsAre(std::pair{"glyph cache miss", "0"}, std::pair{"glyph cache store", "1"},
                                     std::pair{"glyph cache hit", "1"}, std::pair{"glyph cache miss", "2"},
                                     std::pair{"glyph cache store", "2"}, std::pair{"glyph cache hit", "2"}));
}

scene::TextSpanData span(double size, double weight = 400.0) {
  scene::TextSpanData s;
  s.text = scene::SharedStr("text");
  s.style.font_family = scene::Inheritable<scene::SharedStr>::set(scene::SharedStr("Tarni Sans"));
  s.style.font_size = scene::Inheritable<double>::set(size);
  s.style.font_weight = scene::Inheritable<double>::inherited(weight);
  return s;
}

struct KeyCase {
  std::string name;
  scene::TextSpanData a;
  scene::TextSpanData b;
  bool equal;
  // GoogleTest prints a failing case through this, by name instead of as raw bytes.
  friend void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }
};

class KeyEqualityTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyEqualityTest, FollowsTheSinglePrecisionBits) {
  const LineKey a{{SpanKey::of(GetParam().a)}, 0};
  const LineKey b{{SpanKey::of(GetParam().b)}, 0};
  EXPECT_EQ(a == b, GetParam().equal);
  // Equal keys must hash alike or a lookup would miss; unequal keys may share a hash, so nothing
  // is checked for them.
  if (GetParam().equal) {
    EXPECT_EQ(LineKeyHash{}(a), LineKeyHash{}(b));
  }
}

scene::TextSpanData coloured(scene::TextSpanData s) {
  s.id = 99;
  s.style.fill_color = scene::Inheritable<scene::OptColor>::set(scene::Color{1, 0, 0, 1});
  s.style.alpha = scene::Inheritable<double>::set(0.5);
  return s;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sizes compare as the bits of a float. Just above 16, floats lie about 0.0000019 apart, so
// 16.0000000001 rounds to 16. Zero and -0.0 are equal as numbers but differ in the sign bit, while
// a NaN, unequal to itself as a number, matches its own bits.
INSTANTIATE_TEST_SUITE_P(
    GlyphCache, KeyEqualityTest,
    ::testing::Values(KeyCase{"size_equal_in_single_precision", span(16.0), span(16.0000000001), true},
                      KeyCase{"negative_zero_size_differs", span(0.0), span(-0.0), false},
                      KeyCase{"nan_size_equals_itself", span(kNaN), span(kNaN), true},
                      KeyCase{"nan_with_other_bits_differs", span(kNaN), span(std::copysign(kNaN, -1.0)),
                              false},
                      KeyCase{"weight_differs", span(16.0, 400.0), span(16.0, 700.0), false},
                      KeyCase{"colour_alpha_and_id_ignored", span(16.0), coloured(span(16.0)), true}),
    [](const auto& info) { return info.param.name; });

TEST(GlyphCache, KeysDifferByFontGeneration) {
  EXPECT_NE((LineKey{{SpanKey::of(span(16))}, 1}), (LineKey{{SpanKey::of(span(16))}, 2}));
}

}  // namespace
}  // namespace renderer_core::glyph_cache
