/*
 * Lays out short texts with the fixture fonts and compares glyph positions, line sizes and
 * outlines with numbers worked out from the font metrics. Most tests build spans with `span`, pass
 * them through `layout` to the engine and read the returned line, often flattened by `placements`.
 * Resources and the glyph cache are shared within a process, so the cache tests count entries from
 * the size they start with. The two tests at the end depend on the state of the process: one needs
 * `Resources::init` not to have run, the other needs the fixture fonts not to be registered yet.
 */
#include "renderer_core/text_layout.hpp"

#include "base/log.hpp"
#include "font_collection.hpp"
#include "renderer_core/glyph_cache.hpp"
#include "renderer_core/resources.hpp"
#include "support/test_fonts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <latch>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

namespace renderer_core::text_layout {
namespace {

using path_utils::CloseVerb;
using path_utils::CubicVerb;
using path_utils::LineVerb;
using path_utils::MoveVerb;
using path_utils::PathVerb;
using path_utils::Point;
using path_utils::QuadVerb;
using ::testing::ElementsAre;

// Fixture metrics (see tests/fixtures/fonts/make_fonts.py): 1000 units per em; Tarni Sans advances
// 500 (bold 600), ascent 800, descent 200; Tarni Extra has U+2605 with advance 1000, ascent 900,
// descent 300. At size 10 a Tarni Sans glyph is 5 wide and a line 10 high with its baseline at 8.

scene::TextSpanData span(std::string text, std::string family = "Tarni Sans", double size = 10,
                         double weight = 400) {
  // Family, size, weight and italic are set on the span itself, so a test that varies one of them
  // has the others fixed.
  scene::TextSpanData s;
  s.text = scene::SharedStr(std::move(text));
  s.style.font_family = scene::Inheritable<scene::SharedStr>::set(scene::SharedStr(std::move(family)));
  s.style.font_size = scene::Inheritable<double>::set(size);
  s.style.font_weight = scene::Inheritable<double>::set(weight);
  s.style.italic = scene::Inheritable<bool>::set(false);
  return s;
}

// The engine gets pointers into `spans`. A list written in the call lives until the end of the
// full expression, and tests read the returned line after that.
SharedLine layout(const std::vector<scene::TextSpanData>& spans) {
  std::vector<const scene::TextSpanData*> refs;
  for (const auto& s : spans) refs.push_back(&s);
  return LAYOUT_ENGINE->get_or_build_line(refs);
}

// Compare with a count taken at the start of the test, since earlier tests in the process may have
// left lines behind.
std::size_t cache_size() {
  return glyph_cache::cache().size();
}

// (text_offset, span_index, x) of every glyph.
std::vector<std::tuple<std::uint32_t, std::size_t, float>> placements(const CachedLine& line) {
  // Keeps the order of `line.glyphs`, which is visual, so offsets run backwards in right-to-left
  // text.
  std::vector<std::tuple<std::uint32_t, std::size_t, float>> out;
  for (const auto& g : line.glyphs) out.emplace_back(g.text_offset, g.span_index, g.x);
  return out;
}

// `std::get` throws when an outline starts with anything but a move, which fails the calling test.
Point first_point(const CachedGlyph& glyph) {
  return std::get<MoveVerb>(glyph.outline.at(0)).to;
}

class TextLayoutTest : public ::testing::Test {
 protected:
  // Runs before each test, also when one process runs several: fontconfig is isolated once, but
  // `Resources::init` and the registration of the font folder are called again every time.
  void SetUp() override { test_fonts::init_with_fixture_fonts(); }
};

TEST_F(TextLayoutTest, MeasureTextStacksLinesAndKeepsTheWidest) {
  EXPECT_EQ(measure_text({}).width, 0.0f);
  EXPECT_EQ(measure_text({}).height, 0.0f);

  scene::TextGroup empty_groups;
  empty_groups.children.emplace_back(scene::TextGroup{});
  const std::vector<scene::TextChild> lines = {
      scene::TextChild(std::move(empty_groups)),        // no spans: adds nothing
      scene::TextChild(span("abcd")),                   // 20 wide, 10 high
      scene::TextChild(span("")),                       // an empty line: adds nothing
      scene::TextChild(span("abc", "Tarni Sans", 20)),  // 30 wide, 20 high
  };
  // Width is the maximum, max(4 × 5, 3 × 10) = 30; height is the sum, 10 + 20 = 30.
  const TextSize size = measure_text(lines);
  EXPECT_EQ(size.width, 30.0f);
  EXPECT_EQ(size.height, 30.0f);
}

TEST_F(TextLayoutTest, EmptyTextGivesAnEmptyLineThatIsNeverCached) {
  base::log::Capture capture;
  for (int i = 0; i < 2; ++i) {
    const SharedLine line = layout({span("")});
    EXPECT_TRUE(line->glyphs.empty());
    EXPECT_EQ(line->width, 0.0f);
    EXPECT_EQ(line->height, 0.0f);
  }
  // Two misses for two passes: had the first pass stored its line, the second would have found it.
  EXPECT_EQ(capture.with_message("glyph cache miss").size(), 2u);
  EXPECT_TRUE(capture.with_message("glyph cache store").empty());
  // An empty list of spans also gives a line that can be dereferenced, not a null one.
  EXPECT_TRUE(LAYOUT_ENGINE->get_or_build_line({})->glyphs.empty());
}

TEST_F(TextLayoutTest, TwoEmptySpansLayOutTheSeparatorAsAnInvisibleLine) {
  const SharedLine line = layout({span(""), span("")});
  // The joined text is the separator alone, not an empty string, so the line gets the height of
  // its font where a single empty span gets 0.
  EXPECT_EQ(line->height, 10.0f);
  EXPECT_EQ(line->width, 0.0f);
  for (const auto& glyph : line->glyphs) EXPECT_TRUE(glyph.outline.empty());
}

TEST_F(TextLayoutTest, SeparatorGlyphBelongsToThePreviousSpan) {
  // Offsets count bytes of the joined text, in which the separator takes three: 'a' and 'b' are at
  // 0 and 1, the separator at 2, so 'c' starts at 5.
  const SharedLine line = layout({span("ab"), span("cd")});
  EXPECT_THAT(placements(*line), ElementsAre(std::tuple{0u, 0u, 0.0f}, std::tuple{1u, 0u, 5.0f},
                                             std::tuple{2u, 0u, 10.0f},  // the separator, zero wide
                                             std::tuple{5u, 1u, 10.0f}, std::tuple{6u, 1u, 15.0f}));
  EXPECT_EQ(line->width, 20.0f);
  EXPECT_EQ(line->height, 10.0f);
}

TEST_F(TextLayoutTest, LineFeedStacksTwoLayoutLines) {
  const SharedLine line = layout({span("a\nbc")});
  // The line feed takes byte 1 but leaves no glyph, so three glyphs remain and 'c' has offset 3.
  ASSERT_EQ(line->glyphs.size(), 3u);
  // The arch starts a tenth of the advance in, 50 units or 0.5 at size 10. The second baseline is
  // one line height further down, 10 + 8 = 18.
  EXPECT_EQ(first_point(line->glyphs[0]), (Point{0.5f, 8.0f}));
  EXPECT_EQ(first_point(line->glyphs[1]), (Point{0.5f, 18.0f}));
  EXPECT_EQ(line->glyphs[2].text_offset, 3u);
  EXPECT_EQ(line->width, 10.0f);
  EXPECT_EQ(line->height, 20.0f);
}

TEST_F(TextLayoutTest, TrailingSpacesDoNotCountInTheWidth) {
  const SharedLine line = layout({span("ab  ")});
  EXPECT_EQ(line->width, 10.0f);
  // The spaces keep their glyphs, with empty outlines; only the width leaves them out, 2 × 5 = 10.
  ASSERT_EQ(line->glyphs.size(), 4u);
  EXPECT_TRUE(line->glyphs[3].outline.empty());
}

TEST_F(TextLayoutTest, TrueTypeOutlinesAreQuadraticAndPlacedOnTheBaseline) {
  // 'a' comes second so that its pen position of 5 shows in each point: outlines are stored in the
  // coordinates of the line, not of the glyph.
  const SharedLine line = layout({span("ba")});
  ASSERT_EQ(line->glyphs.size(), 2u);
  // 'a' is glyph 38: a contour 606 units high from x 50 to 450, drawn at x 5 with the baseline at 8.
  const float s = 10.0f / 1000.0f;
  // y grows downwards, so the height is taken off the baseline: 8 - 6.06 = 1.94.
  const float top = 8.0f - 606.0f * s;
  EXPECT_THAT(
      line->glyphs[1].outline,
      ElementsAre(PathVerb{MoveVerb{{5.0f + 50 * s, 8.0f}}}, PathVerb{LineVerb{{5.0f + 450 * s, 8.0f}}},
                  PathVerb{QuadVerb{{5.0f + 450 * s, top}, {5.0f + 250 * s, top}}},
                  PathVerb{QuadVerb{{5.0f + 50 * s, top}, {5.0f + 50 * s, 8.0f}}}, PathVerb{CloseVerb{}}));
}

TEST_F(TextLayoutTest, CffOutlinesAreCubic) {
  const SharedLine line = layout({span("a", "Tarni Serif")});
  ASSERT_EQ(line->glyphs.size(), 1u);
  const auto& outline = line->glyphs[0].outline;
  // One cubic for each side of the arch. Together with the count of quadratics below, this shows
  // that the curves keep the type they have in the font.
  EXPECT_EQ(std::count_if(outline.begin(), outline.end(),
                          [](const PathVerb& v) { return std::holds_alternative<CubicVerb>(v); }),
            2);
  EXPECT_EQ(std::count_if(outline.begin(), outline.end(),
                          [](const PathVerb& v) { return std::holds_alternative<QuadVerb>(v); }),
            0);
  // The serif face has a line gap of 100 units: at size 10 the line is 8 + 2 + 1 high.
  EXPECT_EQ(line->height, 11.0f);
}

TEST_F(TextLayoutTest, Weight700PicksTheBoldFace) {
  // The second glyph sits at the advance of the first, 500 units in the regular face and 600 in
  // the bold one, so its x tells which face was used.
  EXPECT_EQ(layout({span("ab", "Tarni Sans", 10, 400)})->glyphs.at(1).x, 5.0f);
  EXPECT_EQ(layout({span("ab", "Tarni Sans", 10, 700)})->glyphs.at(1).x, 6.0f);
}

TEST_F(TextLayoutTest, MissingCharacterFallsBackToAFontThatHasIt) {
  // 'A' followed by U+2605, which is three bytes long and exists only in Tarni Extra.
  const SharedLine line = layout({span("A\xE2\x98\x85")});
  EXPECT_THAT(placements(*line), ElementsAre(std::tuple{0u, 0u, 0.0f}, std::tuple{1u, 0u, 5.0f}));
  EXPECT_FALSE(line->glyphs[1].outline.empty());
  // 5 for 'A' in Tarni Sans plus 10 for the star. The height is that of Tarni Extra, 900 + 300
  // units, against 10 for Tarni Sans.
  EXPECT_EQ(line->width, 15.0f);
  EXPECT_EQ(line->height, 12.0f) << "the tallest font of the line sets its height";
}

TEST_F(TextLayoutTest, GlyphWithoutAnyFontIsLeftOutAndKeepsItsPlace) {
  // No fixture font has '?', which stands in for the invalid byte; 'b' keeps its byte offset.
  // Pango draws a box for it, whose advance still moves 'b'.
  const SharedLine line =
      layout({span("a\xFF"
                   "b")});
  ASSERT_EQ(line->glyphs.size(), 2u);
  EXPECT_EQ(line->glyphs[0].text_offset, 0u);
  EXPECT_EQ(line->glyphs[1].text_offset, 2u);
  // The advance of the box is Pango's own and not a fixture metric, so only a lower bound is
  // checked: past the 5 of 'a'.
  EXPECT_GT(line->glyphs[1].x, 5.0f);
}

TEST_F(TextLayoutTest, RightToLeftLineOrdersGlyphsVisually) {
  const SharedLine line = layout({span("\xD7\x90\xD7\x91\xD7\x92")});  // alef bet gimel
  // Each letter takes two bytes, so the logical offsets are 0, 2 and 4; the last letter stands
  // leftmost and comes first.
  EXPECT_THAT(placements(*line),
              ElementsAre(std::tuple{4u, 0u, 0.0f}, std::tuple{2u, 0u, 5.0f}, std::tuple{0u, 0u, 10.0f}));
  EXPECT_EQ(line->width, 15.0f);
}

TEST_F(TextLayoutTest, SpansThatDifferOnlyInColourShareOneCachedLine) {
  const std::size_t cached = cache_size();
  const SharedLine first = layout({span("ink"), span("paint")});
  auto recoloured = std::vector{span("ink"), span("paint")};
  // Id, fill colour and alpha do not move any glyph, so they must stay out of the cache key.
  // Adding one of them to the key would make a second entry here.
  recoloured[1].id = 7;
  recoloured[1].style.fill_color = scene::Inheritable<scene::OptColor>::set(scene::Color{1, 0, 0, 1});
  recoloured[1].style.alpha = scene::Inheritable<double>::inherited(0.25);
  // Compares the handles, not the contents: the second call has to return the very line that the
  // first one stored.
  EXPECT_EQ(layout(recoloured), first);
  EXPECT_EQ(cache_size(), cached + 1);
}

TEST_F(TextLayoutTest, SameLineOnTwoThreadsIsEqualAndCachedOnce) {
  const std::size_t cached = cache_size();
  SharedLine results[2];
  // Releases both threads together, which makes it likely, though not certain, that both look for
  // the line before either has stored it.
  std::latch start(2);
  auto work = [&](int i) {
    start.arrive_and_wait();
    results[i] = layout({span("Hello"), span("world", "Tarni Serif")});
  };
  std::thread a(work, 0);
  std::thread b(work, 1);
  a.join();
  b.join();
  ASSERT_EQ(results[0]->glyphs.size(), results[1]->glyphs.size());
  // Contents are compared, not handles, because each thread may have built a line of its own. The
  // cache must still grow by just one entry.
  for (std::size_t i = 0; i < results[0]->glyphs.size(); ++i) {
    EXPECT_EQ(results[0]->glyphs[i].outline, results[1]->glyphs[i].outline);
    EXPECT_EQ(placements(*results[0])[i], placements(*results[1])[i]);
  }
  EXPECT_EQ(results[0]->height, results[1]->height);
  EXPECT_EQ(cache_size(), cached + 1);
}

TEST_F(TextLayoutTest, AliasChangeIsSeenByTheNextLayoutAndOldLinesAreNotServed) {
  const std::size_t cached = cache_size();
  Resources::get().set_font_aliases({{"serif", "Tarni Serif"}});
  const SharedLine before = layout({span("a", "serif")});
  ASSERT_EQ(before->glyphs.size(), 1u);
  // Element 2 is the first curve, after the move and the base line. Its type tells the face: cubic
  // for Tarni Serif, quadratic for Tarni Sans.
  EXPECT_TRUE(std::holds_alternative<CubicVerb>(before->glyphs[0].outline.at(2)));

  Resources::get().set_font_aliases({{"serif", "Tarni Sans"}});
  const SharedLine after = layout({span("a", "serif")});
  ASSERT_EQ(after->glyphs.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<QuadVerb>(after->glyphs[0].outline.at(2)));
  // Text and family name are the same both times, yet there are two entries: the key has to change
  // with the aliases, or the second layout would be served the serif outlines.
  EXPECT_EQ(cache_size(), cached + 2);
}

// Tabs stop every 40 units here; a tab moves at least a space's width.
struct TabCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores and must
  // be unique in the suite.
  std::string name;
  std::vector<scene::TextSpanData> spans;
  float width;
  float height;
  // In the order and form that `placements` returns.
  std::vector<std::tuple<std::uint32_t, std::size_t, float>> glyphs;
  // GoogleTest finds this by argument-dependent lookup and prints the name instead of the bytes of
  // the object.
  friend void PrintTo(const TabCase& c, std::ostream* os) { *os << c.name; }
};

class TabTest : public TextLayoutTest, public ::testing::WithParamInterface<TabCase> {};

TEST_P(TabTest, StopsWhereTheyAlwaysStopped) {
  const SharedLine line = layout(GetParam().spans);
  // Exact comparison works because the expected values are multiples of 0.5, which a float holds
  // without rounding.
  EXPECT_EQ(line->width, GetParam().width);
  EXPECT_EQ(line->height, GetParam().height);
  EXPECT_EQ(placements(*line), GetParam().glyphs);
}

// Ten letters end at 50, so the tab after them goes to 80 and 'k' ends at 85. With a first span of
// size 24 the stops are 96 apart, and the size 7 span keeps them: its tab goes from 111.5 to 192.
// A tab at the end of a line adds no width. The span of size 0 yields no glyphs, yet its tab still
// moves 'y' to 40, and its bytes still count, which puts 'y' at offset 8.
INSTANTIATE_TEST_SUITE_P(
    TextLayout, TabTest,
    ::testing::Values(
        TabCase{"between_letters", {span("a\tb")}, 45, 10, {{0, 0, 0}, {1, 0, 5}, {2, 0, 40}}},
        TabCase{"leading_and_trailing",
                {span("\t\tx\t")},
                85,
                10,
                {{0, 0, 0}, {1, 0, 40}, {2, 0, 80}, {3, 0, 85}}},
        TabCase{"after_a_long_word",
                {span("abcdefghij\tk")},
                85,
                10,
                {{0, 0, 0},
                 {1, 0, 5},
                 {2, 0, 10},
                 {3, 0, 15},
                 {4, 0, 20},
                 {5, 0, 25},
                 {6, 0, 30},
                 {7, 0, 35},
                 {8, 0, 40},
                 {9, 0, 45},
                 {10, 0, 50},
                 {11, 0, 80}}},
        TabCase{"in_spans_of_two_sizes_and_fonts",
                {span("ab\tc", "Tarni Sans", 24), span("d\te", "Tarni Serif", 7)},
                195.5,
                24,
                {{0, 0, 0},
                 {1, 0, 12},
                 {2, 0, 24},
                 {3, 0, 96},
                 {4, 0, 108},
                 {7, 1, 108},
                 {8, 1, 111.5},
                 {9, 1, 192}}},
        TabCase{"on_two_lines",
                {span("a\tb\nc\t\td")},
                85,
                20,
                {{0, 0, 0}, {1, 0, 5}, {2, 0, 40}, {4, 0, 0}, {5, 0, 5}, {6, 0, 40}, {7, 0, 80}}},
        TabCase{"right_to_left", {span("\xd7\x90\t\xd7\x91")}, 45, 10, {{3, 0, 0}, {2, 0, 5}, {0, 0, 40}}},
        TabCase{"in_a_span_without_a_size",
                {span("x"), span("\t", "Tarni Sans", 0), span("y\t")},
                45,
                10,
                {{0, 0, 0}, {1, 0, 5}, {8, 2, 40}, {9, 2, 45}}}),
    [](const auto& info) { return info.param.name; });

// Pango's tab stops once cost time quadratic in their number on a line.
TEST_F(TextLayoutTest, LineOfManyTabsFinishes) {
  // Finishing is the real check; the width only shows that a line came back. Quadratic cost would
  // mean some 4 × 10^10 steps for 200,000 tabs.
  const SharedLine line = layout({span("a" + std::string(200'000, '\t') + "b")});
  EXPECT_GT(line->width, 0.0f);
}

struct SizeCase {
  std::string name;
  double size;
  double weight;
  std::size_t glyphs;
  float width;
  float height;
  friend void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }
};

class OddStyleTest : public TextLayoutTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(OddStyleTest, IsSanitisedBeforeLayout) {
  const SharedLine line = layout({span("ab", "Tarni Sans", GetParam().size, GetParam().weight)});
  // A span whose size is unusable loses its glyphs altogether, so the count separates it from one
  // that is clamped and still drawn.
  EXPECT_EQ(line->glyphs.size(), GetParam().glyphs);
  EXPECT_EQ(line->width, GetParam().width);
  EXPECT_EQ(line->height, GetParam().height);
}

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(TextLayout, OddStyleTest,
                         ::testing::Values(SizeCase{"zero_size", 0.0, 400, 0, 0, 0},
                                           SizeCase{"negative_size", -3.0, 400, 0, 0, 0},
                                           SizeCase{"nan_size", kNaN, 400, 0, 0, 0},
                                           SizeCase{"infinite_size", kInf, 400, 0, 0, 0},
                                           SizeCase{"huge_size_is_clamped", 1e30, 400, 2, 10000, 10000},
                                           SizeCase{"nan_weight_is_normal", 10, kNaN, 2, 10, 10},
                                           SizeCase{"huge_weight_is_clamped_to_bold", 10, 1e12, 2, 12, 10}),
                         [](const auto& info) { return info.param.name; });

struct FamilyCase {
  std::string name;
  std::string css;
  std::string expected;
  friend void PrintTo(const FamilyCase& c, std::ostream* os) { *os << c.name; }
};

// Derives from the plain parameter fixture because `pango_family_list` gets its aliases as an
// argument, so no fonts need to be registered.
class FamilyListTest : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(FamilyListTest, ResolvesGenericKeywordsThroughTheAliases) {
  resources::AliasLists aliases;
  // Only `serif` gets an alias, which leaves `monospace` to show what happens to a generic keyword
  // without one.
  aliases[*resources::generic_family_index("serif")] = "Tarni Serif";
  EXPECT_EQ(resources::pango_family_list(GetParam().css, aliases), GetParam().expected);
}

// Quotes come off, runs of spaces shrink to one and names are joined by a bare comma. Quoting also
// turns a keyword into an ordinary name, so 'serif' in quotes skips the alias. Empty entries are
// dropped, and if none is left the result is `sans-serif`.
INSTANTIATE_TEST_SUITE_P(TextLayout, FamilyListTest,
                         ::testing::Values(FamilyCase{"plain_name", "Tarni Sans", "Tarni Sans"},
                                           FamilyCase{"quoted_name_then_aliased_generic",
                                                      "\"Tarni Sans\", serif", "Tarni Sans,Tarni Serif"},
                                           FamilyCase{"generic_keyword_in_any_case", "SERIF", "Tarni Serif"},
                                           FamilyCase{"quoted_keyword_is_a_family_name", "'serif'", "serif"},
                                           FamilyCase{"generic_without_alias_stays",
                                                      "  Tarni   Sans ,monospace", "Tarni Sans,monospace"},
                                           FamilyCase{"escaped_quote", R"("a\"b")", "a\"b"},
                                           FamilyCase{"empty_list_is_sans_serif", " , ", "sans-serif"}),
                         [](const auto& info) { return info.param.name; });

// Must run in a process where `Resources::init` has not been called, hence no fixture.
TEST(TextLayoutUninitialised, FirstUseBeforeInitStops) {
  EXPECT_THROW((void)LAYOUT_ENGINE.get(), std::logic_error);
}

TEST(TextLayoutFonts, FontsRegisteredLaterAreSeenByAnExistingEngine) {
  // Takes the steps of `init_with_fixture_fonts` one by one, so that a layout can happen between
  // the initialisation and the registration of the fonts.
  test_fonts::isolate_fontconfig();
  Resources::init();
  const SharedLine before = layout({span("\xE2\x98\x85", "Tarni Extra")});
  EXPECT_TRUE(before->glyphs.empty());

  const std::filesystem::path dirs[] = {test_fonts::fixture_dir()};
  Resources::get().load_font_directories(dirs);
  // Same text and style as before, so this also fails if the empty result of the first layout is
  // served again.
  const SharedLine after = layout({span("\xE2\x98\x85", "Tarni Extra")});
  ASSERT_EQ(after->glyphs.size(), 1u);
  EXPECT_FALSE(after->glyphs[0].outline.empty());
  EXPECT_EQ(after->height, 12.0f);
}

}  // namespace
}  // namespace renderer_core::text_layout
