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

LineKey key_of(std::string text) {
  return LineKey{{SpanKey{scene::SharedStr(std::move(text)), scene::SharedStr("Tarni Sans"),
                          std::bit_cast<std::uint32_t>(16.0f), std::bit_cast<std::uint32_t>(400.0f), false}},
                 0};
}

SharedLine line_of_width(float width) {
  return std::make_shared<const CachedLine>(CachedLine{{}, width, 10.0f});
}

void fill(GlyphCache& cache, int count) {
  for (int i = 0; i < count; ++i) cache.store(key_of("line " + std::to_string(i)), line_of_width(float(i)));
}

struct PruneCase {
  std::string name;
  int lines;
  std::size_t removed;
  friend void PrintTo(const PruneCase& c, std::ostream* os) { *os << c.name; }
};

class PruneTest : public ::testing::TestWithParam<PruneCase> {};

TEST_P(PruneTest, KeepsTheMostRecentlyUsedLines) {
  GlyphCache cache;
  fill(cache, GetParam().lines);
  base::log::Capture capture;

  cache.prune();

  const std::size_t expected_size = std::min<std::size_t>(GetParam().lines, GlyphCache::kKeptLines);
  EXPECT_EQ(cache.size(), expected_size);
  const auto events = capture.with_message("glyph cache pruned");
  if (GetParam().removed == 0) {
    EXPECT_TRUE(events.empty());
    return;
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::debug);
  EXPECT_EQ(events[0].field("removed"), std::to_string(GetParam().removed));
  EXPECT_EQ(events[0].field("remaining"), "2048");
  // The oldest stores went; the newest stayed.
  EXPECT_EQ(cache.stamp(key_of("line " + std::to_string(GetParam().removed - 1))), std::nullopt);
  EXPECT_NE(cache.stamp(key_of("line " + std::to_string(GetParam().removed))), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(GlyphCache, PruneTest,
                         ::testing::Values(PruneCase{"at_limit", 2048, 0}, PruneCase{"one_over", 2049, 1},
                                           PruneCase{"many_over", 3000, 952}),
                         [](const auto& info) { return info.param.name; });

TEST(GlyphCache, AHitSavesTheOldestLineFromPruning) {
  GlyphCache cache;
  fill(cache, 2049);
  ASSERT_NE(cache.get(key_of("line 0")), nullptr);

  cache.prune();

  EXPECT_NE(cache.stamp(key_of("line 0")), std::nullopt);
  EXPECT_EQ(cache.stamp(key_of("line 1")), std::nullopt);
}

TEST(GlyphCache, EveryLookupAdvancesTheClock) {
  GlyphCache cache;
  cache.store(key_of("a"), line_of_width(1));
  EXPECT_EQ(cache.get(key_of("missing")), nullptr);
  cache.store(key_of("b"), line_of_width(2));
  EXPECT_EQ(cache.stamp(key_of("a")), 1u);
  EXPECT_EQ(cache.stamp(key_of("b")), 3u);
}

TEST(GlyphCache, StoringAnEqualKeyReplacesTheLineWithANewStamp) {
  GlyphCache cache;
  cache.store(key_of("same"), line_of_width(1));
  cache.store(key_of("other"), line_of_width(2));
  base::log::Capture capture;

  cache.store(key_of("same"), line_of_width(3));

  EXPECT_EQ(cache.size(), 2u);
  const auto stores = capture.with_message("glyph cache store");
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(stores[0].field("cache_size"), "2");
  EXPECT_EQ(cache.stamp(key_of("same")), 3u);
  EXPECT_EQ(cache.get(key_of("same"))->width, 3.0f);
}

TEST(GlyphCache, ALineHeldByACallerOutlivesItsEntry) {
  GlyphCache cache;
  cache.store(key_of("held"), line_of_width(42));
  const SharedLine held = cache.get(key_of("held"));
  fill(cache, 2048);

  cache.prune();

  EXPECT_EQ(cache.stamp(key_of("held")), std::nullopt);
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(held->width, 42.0f);
}

TEST(GlyphCache, ProcessWideOperationsLogLookupsAndStores) {
  base::log::Capture capture;
  EXPECT_EQ(cache_get(key_of("x")), nullptr);
  cache_store(key_of("x"), line_of_width(5));
  EXPECT_EQ(cache_get(key_of("x"))->width, 5.0f);
  prune_text_cache();

  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& event : capture.events()) {
    if (event.target != "renderer_core::glyph_cache") continue;
    EXPECT_EQ(event.level, base::log::Level::trace);
    seen.emplace_back(event.message, event.field("cache_size"));
  }
  EXPECT_THAT(seen,
              ::testing::ElementsAre(std::pair{"glyph cache miss", "0"}, std::pair{"glyph cache store", "1"},
                                     std::pair{"glyph cache hit", "1"}));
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
  friend void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }
};

class KeyEqualityTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyEqualityTest, FollowsTheSinglePrecisionBits) {
  const LineKey a{{SpanKey::of(GetParam().a)}, 0};
  const LineKey b{{SpanKey::of(GetParam().b)}, 0};
  EXPECT_EQ(a == b, GetParam().equal);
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
