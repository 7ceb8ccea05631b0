/*
 * Runs the highlighter on short texts and checks the lists of byte offsets and colours it returns.
 * A token's colour holds until the next token's offset, so the fixture's helpers read a list by
 * position, and expected colours mostly come from highlighting known text. Tables of cases cover
 * how a language and a theme are chosen. The second half lays out scene text with TextHighlight
 * and checks which token's colour a glyph gets. init() has to run before the first highlight_text
 * call, which the suite set-up takes care of.
 */
#include "renderer_core/highlight.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace renderer_core::highlight {
// Readable failures: "{offset #rrggbbaa}".
void PrintTo(const Token& t, std::ostream* os) {
  *os << fmt::format("{{{} #{:02x}{:02x}{:02x}{:02x}}}", t.offset, t.colour.r, t.colour.g, t.colour.b,
                     t.colour.a);
}
}  // namespace renderer_core::highlight

namespace {

using renderer_core::highlight::highlight_text;
using renderer_core::highlight::Rgba8;
using renderer_core::highlight::Token;

class HighlightTest : public ::testing::Test {
 protected:
  // GoogleTest calls this once per suite, and the parameterised suites below inherit it, so a run
  // of the whole program calls init() several times in one process.
  static void SetUpTestSuite() { renderer_core::highlight::init(); }

  // A failed call is reported with its error message but does not stop the test: the caller goes
  // on with an empty list.
  static std::vector<Token> tokens(std::string_view text, std::string_view language,
                                   std::string_view theme = "InspiredGitHub") {
    auto result = highlight_text(text, language, theme);
    EXPECT_TRUE(result.has_value()) << result.error().message;
    return result.value_or(std::vector<Token>{});
  }

  // The colour that covers byte `at`.
  static Rgba8 colour_at(const std::vector<Token>& list, std::size_t at) {
    // This default is the answer when the list is empty or its first token starts after `at`.
    Rgba8 colour{};
    for (const Token& t : list) {
      // Relies on the list being sorted by offset. With tokens at 0 and 2, byte 1 gets the first
      // colour and byte 2 already the second.
      if (t.offset > at) break;
      colour = t.colour;
    }
    return colour;
  }

  // The reference colours come from the default theme, so they compare only with lists made with
  // that theme.
  static Rgba8 comment_colour() { return tokens("// c", "cpp").front().colour; }
  static Rgba8 normal_colour() { return tokens("x", "Plain Text").front().colour; }
};

TEST_F(HighlightTest, EmptyTextHasNoTokens) {
  EXPECT_TRUE(tokens("", "cpp").empty());
  EXPECT_TRUE(tokens("", "Plain Text").empty());
}

TEST_F(HighlightTest, EveryLineStartsWithATokenAndNoneFollowsTheLastLineFeed) {
  // "a" is byte 0 and the line feed byte 1, so the second line starts at byte 2.
  EXPECT_EQ(tokens("a\nb", "Plain Text"), (std::vector<Token>{{0, normal_colour()}, {2, normal_colour()}}));

  // The lines start at bytes 0, 7 (empty) and 8; the comment starts at 10, and the last line feed
  // is byte 17 of 18.
  const std::string code = "int a;\n\n  // note\n";
  const auto list = tokens(code, "cpp");
  std::vector<std::size_t> offsets;
  for (const Token& t : list) offsets.push_back(t.offset);
  ASSERT_FALSE(offsets.empty());
  EXPECT_TRUE(std::is_sorted(offsets.begin(), offsets.end()));
  // In a sorted list equal offsets are neighbours, so together with the check above this proves
  // that the offsets strictly increase.
  EXPECT_EQ(std::adjacent_find(offsets.begin(), offsets.end()), offsets.end()) << "offsets repeat";
  for (std::size_t line_start : {0u, 7u, 8u}) {
    EXPECT_NE(std::find(offsets.begin(), offsets.end(), line_start), offsets.end()) << line_start;
  }
  // A token for the empty rest after the last line feed would have offset 18, the size of the
  // text.
  EXPECT_LT(offsets.back(), code.size());
  EXPECT_EQ(colour_at(list, code.find("//")), comment_colour());
}

// The comment opens on line one and closes on line three, so the parser's state has to carry over
// both line feeds.
TEST_F(HighlightTest, BlockCommentColoursTheLinesItSpans) {
  const std::string code = "int a; /* one\ntwo\nthree */ int b;";
  const auto list = tokens(code, "c");
  // Were the two colours the same, the checks below could not tell a comment from other text.
  EXPECT_NE(comment_colour(), normal_colour());
  EXPECT_EQ(colour_at(list, code.find("two")), comment_colour());
  EXPECT_EQ(colour_at(list, code.find("three")), comment_colour());
  EXPECT_NE(colour_at(list, code.find("int b")), comment_colour());
}

TEST_F(HighlightTest, OffsetsCountUtf8BytesOfTheTextAsGiven) {
  // Two-, three- and four-byte characters, then bytes that are not UTF-8 at all.
  const std::string code = "char* s = \"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"; // a\n\xff\xfe int x; // b";
  const auto list = tokens(code, "cpp");
  for (const char* marker : {"// a", "// b"}) {
    // find() counts bytes. The three characters take 2 + 3 + 4 = 9 bytes, which puts "// a" at
    // byte 23; counting characters would give 17.
    const std::size_t at = code.find(marker);
    EXPECT_EQ(colour_at(list, at), comment_colour()) << marker;
    // Looking one byte before the marker as well pins the start of the comment exactly: an offset
    // that is too small fails here, one that is too large fails above.
    EXPECT_NE(colour_at(list, at - 1), comment_colour()) << marker;
  }
}

struct SyntaxCase {
  std::string name;
  std::string language;
  std::string same_as;  // a language that selects the expected syntax
  std::string code;
  // GoogleTest prints the parameter through this function, so a failure shows the case's name
  // rather than the raw bytes of the struct.
  friend void PrintTo(const SyntaxCase& c, std::ostream* os) { *os << c.name; }
};

class SyntaxChoiceTest : public HighlightTest, public ::testing::WithParamInterface<SyntaxCase> {};

TEST_P(SyntaxChoiceTest, SelectsTheExpectedSyntax) {
  const SyntaxCase& c = GetParam();
  // Comparing two lists avoids writing out colours, but it proves something only if the candidate
  // syntaxes colour this code differently; SyntaxChoiceCasesAreDistinguishable checks that.
  EXPECT_EQ(tokens(c.code, c.language), tokens(c.code, c.same_as));
}

const std::string kCppCode = "class A { int x; }; // c\nreturn 0;";
const std::string kRustCode = "fn main() { let x = 1; } // c";

// The lambda turns the case name into the end of the test's name, so names must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Languages, SyntaxChoiceTest,
    ::testing::Values(SyntaxCase{"ExtensionIgnoresCase", "CPP", "cpp", kCppCode},
                      SyntaxCase{"NameIgnoresCase", "rUST", "rs", kRustCode},
                      // "C" is the C syntax's name and the C++ syntax's extension "*.C": the extension wins.
                      SyntaxCase{"ExtensionBeforeName", "C", "cpp", kCppCode},
                      SyntaxCase{"PlainTextByName", "plain text", "Plain Text", kCppCode},
                      SyntaxCase{"UnknownIsPlainText", "no-such-language", "Plain Text", kCppCode},
                      SyntaxCase{"EmptyIsPlainText", "", "Plain Text", kCppCode}),
    [](const auto& info) { return info.param.name; });

TEST_F(HighlightTest, SyntaxChoiceCasesAreDistinguishable) {
  // Guards the table above: its comparisons would pass vacuously if these agreed.
  EXPECT_NE(tokens(kCppCode, "cpp"), tokens(kCppCode, "c"));
  // Without this difference, "CPP" falling back to plain text would go unnoticed in
  // ExtensionIgnoresCase.
  EXPECT_NE(tokens(kCppCode, "cpp"), tokens(kCppCode, "Plain Text"));
  // Does the same for NameIgnoresCase, where an unrecognised "rUST" would be plain text.
  EXPECT_NE(tokens(kRustCode, "rs"), tokens(kRustCode, "Plain Text"));
}

TEST_F(HighlightTest, PlainTextIsOneNormalTokenPerLine) {
  const Rgba8 ink{0x1c, 0x21, 0x27, 0xff};  // InspiredGitHub's normal text: proves our theme is loaded
  // The empty second line gets a token too, at byte 7, between the line feeds at 6 and 7.
  EXPECT_EQ(tokens("int a;\n\nb", "Plain Text"), (std::vector<Token>{{0, ink}, {7, ink}, {8, ink}}));
}

struct ThemeCase {
  std::string name;
  std::string theme;
  friend void PrintTo(const ThemeCase& c, std::ostream* os) { *os << c.name; }
};

class ThemeFallbackTest : public HighlightTest, public ::testing::WithParamInterface<ThemeCase> {};

// Theme names match only in their exact case: "github light" is treated like an unknown name,
// although "GitHub Light" exists.
TEST_P(ThemeFallbackTest, UnknownThemeUsesInspiredGitHub) {
  EXPECT_EQ(tokens(kCppCode, "cpp", GetParam().theme), tokens(kCppCode, "cpp", "InspiredGitHub"));
}

INSTANTIATE_TEST_SUITE_P(Themes, ThemeFallbackTest,
                         ::testing::Values(ThemeCase{"Unknown", "no such theme"},
                                           ThemeCase{"OwnNameInOtherCase", "inspiredgithub"},
                                           ThemeCase{"LibraryNameInOtherCase", "github light"},
                                           ThemeCase{"Empty", ""}),
                         [](const auto& info) { return info.param.name; });

TEST_F(HighlightTest, NamedThemeIsUsedExactly) {
  // Also guards the fallback table: if these two themes agreed, the row with "github light" could
  // not show which of them was used.
  EXPECT_NE(tokens(kCppCode, "cpp", "GitHub Light"), tokens(kCppCode, "cpp", "InspiredGitHub"));
  EXPECT_NE(tokens(kCppCode, "cpp", "GitHub Light"), tokens(kCppCode, "cpp", "Monokai"));
}

TEST_F(HighlightTest, ConcurrentCallsAgreeWithASingleCall) {
  const auto expected = tokens(kCppCode, "cpp");
  // Sized before the threads start, so the references they hold stay valid and each thread writes
  // an element of its own without a lock.
  std::vector<std::vector<Token>> results(4);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&result] {
      for (int i = 0; i < 20; ++i) result = highlight_text(kCppCode, "cpp", "InspiredGitHub").value();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& result : results) EXPECT_EQ(result, expected);
}

}  // namespace

namespace {

using renderer_core::highlight::TextHighlight;
namespace scene = renderer_core::scene;
namespace text_layout = renderer_core::text_layout;

constexpr scene::Color kRed{1, 0, 0, 1};
constexpr scene::Color kGreen{0, 1, 0, 1};

// Sets just the text and the fill; glyph_fill is tested on whether that fill is inherited or set.
scene::TextSpanData span(std::string text, scene::Inheritable<scene::OptColor> fill) {
  scene::TextSpanData s;
  s.text = scene::SharedStr(std::move(text));
  s.style.fill_color = fill;
  return s;
}

// Line 0: a group holding "int" and "(1)", both inherited red; line 1: no spans; line 2: "x" (set green)
// and "// c" (inherited, no fill).
std::vector<scene::TextChild> code_lines() {
  using Fill = scene::Inheritable<scene::OptColor>;
  std::vector<scene::TextChild> lines;
  scene::TextGroup first;
  first.children.emplace_back(span("int", Fill::inherited(kRed)));
  first.children.emplace_back(span("(1)", Fill::inherited(kRed)));
  lines.emplace_back(std::move(first));
  lines.emplace_back(scene::TextGroup{});
  scene::TextGroup last;
  last.children.emplace_back(span("x", Fill::set(kGreen)));
  last.children.emplace_back(span("// c", Fill::inherited(std::nullopt)));
  lines.emplace_back(std::move(last));
  return lines;
}

struct LookupCase {
  std::string name;
  std::size_t line;
  std::size_t span;                     // index within the line
  // Counts bytes of the text with separators, not of the highlight text.
  std::size_t glyph_offset;             // in the line's layout text
  std::optional<std::size_t> token_at;  // position in the highlight text whose colour applies; none: own fill
  friend void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }
};

class GlyphFillTest : public HighlightTest, public ::testing::WithParamInterface<LookupCase> {};

// The rule: take the glyph's offset from its span's start in the layout, clamp it to the span's
// text, and add the span's start in the highlight text. A fill that was set explicitly wins over
// the token colour.
TEST_P(GlyphFillTest, FollowsTheLookupRule) {
  const LookupCase& c = GetParam();
  const auto lines = code_lines();
  // No theme is passed here, while tokens() below names InspiredGitHub; the colours match because
  // a missing theme selects that one.
  const auto highlight = TextHighlight::prepare(lines, "cpp", std::nullopt);
  ASSERT_TRUE(highlight.has_value()) << highlight.error().message;
  ASSERT_EQ(highlight->text(), "int(1)\n\nx// c");  // the empty line stays, so offsets match the node's lines

  std::vector<const scene::TextSpanData*> spans;
  text_layout::collect_spans(lines[c.line], spans);
  const auto layout = text_layout::build_span_text(spans);
  const scene::TextSpanData& s = *spans[c.span];
  const scene::OptColor fill = highlight->glyph_fill(c.line, layout.ranges[c.span], s, c.glyph_offset);

  if (!c.token_at) {
    // The span's own fill may itself be empty, as in PastTheEndOfTheTextKeepsOwnFill, where no
    // colour is the right answer.
    EXPECT_EQ(fill, s.style.fill_color.value);
    return;
  }
  const auto list = tokens(highlight->text(), "cpp");
  const Rgba8 expected = colour_at(list, *c.token_at);
  ASSERT_TRUE(fill.has_value());
  // Compares floats exactly, so glyph_fill has to convert a channel the same way, as the byte
  // divided by 255.
  EXPECT_EQ(*fill, (scene::Color{expected.r / 255.0f, expected.g / 255.0f, expected.b / 255.0f,
                                 expected.a / 255.0f}));
}

// Layout texts: line 0 "int" U+200C "(1)" (spans at bytes 0 and 6), line 2 "x" U+200C "// c" (0 and 4).
// Highlight text: "int(1)\n\nx// c" (spans at 0, 3, 8 and 9).
INSTANTIATE_TEST_SUITE_P(Glyphs, GlyphFillTest,
                         ::testing::Values(LookupCase{"InheritedFillTakesTokenColour", 0, 0, 1, 1},
                                           LookupCase{"SeparatorMapsToEndOfSpanText", 0, 0, 4, 3},
                                           LookupCase{"GlyphBeforeItsSpanMapsToSpanStart", 0, 1, 2, 3},
                                           LookupCase{"SetFillIsKept", 2, 0, 0, std::nullopt},
                                           LookupCase{"InheritedNoFillTakesTokenColour", 2, 1, 5, 10},
                                           LookupCase{"PastTheEndOfTheTextKeepsOwnFill", 2, 1, 20,
                                                      std::nullopt}),
                         [](const auto& info) { return info.param.name; });

TEST_F(HighlightTest, GlyphFillWithoutLanguageKeepsEverySpanFill) {
  scene::Text node;  // the renderers' call: straight from the node, which names no language here
  node.children = code_lines();
  node.sh_theme = scene::SharedStr("InspiredGitHub");
  const auto& lines = node.children;
  const auto highlight = TextHighlight::prepare(node.children, node.sh_language, node.sh_theme);
  ASSERT_TRUE(highlight.has_value());
  EXPECT_FALSE(highlight->active());
  std::vector<const scene::TextSpanData*> spans;
  text_layout::collect_spans(lines[2], spans);
  const auto layout = text_layout::build_span_text(spans);
  // With highlighting inactive an inherited empty fill stays empty; with a language, this same
  // glyph takes a token colour in InheritedNoFillTakesTokenColour.
  EXPECT_EQ(highlight->glyph_fill(2, layout.ranges[1], *spans[1], 5), std::nullopt);
  spans.clear();
  text_layout::collect_spans(lines[0], spans);
  EXPECT_EQ(highlight->glyph_fill(0, text_layout::build_span_text(spans).ranges[0], *spans[0], 0), kRed);
}

}  // namespace
