#include "renderer_core/highlight.hpp"
#include "renderer_pdf/pdf.hpp"
#include "support/pdf_tools.hpp"
#include "support/test_fonts.hpp"
#include "support/test_scenes.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace renderer_pdf::testing {
namespace {

using Rgb = std::array<int, 3>;
constexpr Rgb kRedRgb{255, 0, 0};
constexpr Rgb kWhiteRgb{255, 255, 255};

class PdfText : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { renderer_core::test_fonts::init_with_fixture_fonts(); }

  static std::string render(std::vector<scene::Node> nodes) {
    const scene::Scene s = make_scene(100, 100, std::move(nodes));
    auto bytes = render_to_pdf({&s, 1});
    EXPECT_TRUE(bytes) << bytes.error().message;
    return bytes.value_or(std::string{});
  }

  // The glyph drawings, the background left out.
  static std::vector<PaintOp> glyph_ops(std::vector<scene::Node> nodes) {
    std::vector<PaintOp> ops = PdfFile(render(std::move(nodes))).paint_ops(1);
    EXPECT_FALSE(ops.empty());
    if (!ops.empty()) ops.erase(ops.begin());
    return ops;
  }

  static Rgb token_rgb(std::string_view text, std::string_view at,
                       std::string_view theme = "InspiredGitHub") {
    const auto tokens = renderer_core::highlight::highlight_text(text, "cpp", theme);
    EXPECT_TRUE(tokens && !tokens->empty());
    Rgb rgb{};
    for (const auto& token : tokens.value_or(std::vector<renderer_core::highlight::Token>{}))
      if (token.offset <= text.find(at)) rgb = {token.colour.r, token.colour.g, token.colour.b};
    return rgb;
  }
};

// Glyph geometry: see text_span.
TEST_F(PdfText, LinesStackDownwardsAndEmptyLinesAddNoHeight) {
  const PdfFile pdf(render({text_node(
      10, 5, {text_line({text_span("a", kRed)}), text_line({}), text_line({text_span("b", kRed)})})}));
  const PageImage page = pdf.render(1);
  EXPECT_EQ(page.at(15, 19), kRedRgb);    // first line, just above its baseline at 5 + 16
  EXPECT_EQ(page.at(15, 39), kRedRgb);    // the third line sits right below the first
  EXPECT_EQ(page.at(15, 59), kWhiteRgb);  // not one more line further down
  EXPECT_EQ(page.at(15, 23), kWhiteRgb);  // below the first baseline
  EXPECT_EQ(page.at(25, 19), kWhiteRgb);  // right of the one glyph
}

TEST_F(PdfText, GlyphsAreOutlinesAndSpacesWriteNothing) {
  const std::string bytes = render({text_node(0, 0, {text_line({text_span("a b", kRed)})})});
  const PdfFile pdf(bytes);
  EXPECT_EQ(pdf.paint_ops(1).size(), 3u);  // background and two glyphs
  EXPECT_EQ(pdf.qdf().find("/Font"), std::string::npos);
}

// The fixture fonts hold letters, digits and the space only, so the code is made of words.
TEST_F(PdfText, SyntaxColoursOnlyInheritedFillsWithTheDefaultTheme) {
  const scene::Color blue{0, 0, 1, 1};
  const auto lines = [&] {
    return std::vector<scene::TextChild>{
        text_line({text_span("return", blue), text_span(" int", std::nullopt, true)})};
  };
  const Rgb type = token_rgb("return int", "int");
  ASSERT_NE(type, (Rgb{0, 0, 255}));

  // "return" keeps its own colour inside its keyword token; "int" takes the token's.
  const auto ops = glyph_ops({text_node(0, 0, lines(), "cpp")});
  ASSERT_EQ(ops.size(), 9u);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    EXPECT_EQ(ops[i].op, "f") << i;
    EXPECT_EQ(ops[i].fill, (i < 6 ? Rgb{0, 0, 255} : type)) << i;
  }
  // Named explicitly, the default theme gives the same colours; without a language the span has no fill.
  const auto named = glyph_ops({text_node(0, 0, lines(), "cpp", "InspiredGitHub")});
  ASSERT_EQ(named.size(), ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) EXPECT_EQ(named[i].fill, ops[i].fill) << i;
  EXPECT_EQ(glyph_ops({text_node(0, 0, lines())}).size(), 6u);
}

TEST_F(PdfText, HighlightingCountsEmptyLines) {
  // "x" is found at its place in "int\n\nx", past the line that has no spans.
  const auto ops = glyph_ops({text_node(0, 0,
                                        {text_line({text_span("int", std::nullopt, true)}), text_line({}),
                                         text_line({text_span("x", std::nullopt, true)})},
                                        "cpp")});
  ASSERT_EQ(ops.size(), 4u);
  EXPECT_EQ(ops[0].fill, token_rgb("int\n\nx", "int"));
  EXPECT_EQ(ops[3].fill, token_rgb("int\n\nx", "x"));
  EXPECT_NE(ops[3].fill, ops[0].fill);
}

TEST_F(PdfText, StrokedSpansAndAlphas) {
  scene::TextSpanData outlined = text_span("ab", std::nullopt);
  outlined.style.stroke_color.value = scene::Color{0, 0, 1, 1};
  outlined.style.stroke_width.value = 1.5;
  scene::TextSpanData faded = text_span("c", scene::Color{1, 0, 0, 0.5f});
  faded.style.alpha.value = 0.5;
  const auto ops = glyph_ops({text_node(0, 0, {text_line({outlined, faded})})});
  ASSERT_EQ(ops.size(), 3u);
  for (int i : {0, 1}) {
    EXPECT_EQ(ops[i].op, "S");
    EXPECT_EQ(ops[i].stroke, (Rgb{0, 0, 255}));
    EXPECT_DOUBLE_EQ(ops[i].line_width, 1.5);
  }
  EXPECT_EQ(ops[2].op, "f");
  EXPECT_NEAR(ops[2].fill_opacity, 0.25, 1e-5);
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// 2,000 glyphs of 60 letters and digits, each of its own shape (see text_span), on every page: each outline
// is written once per document, as a form, and one more form per text node places them. The pages still
// show every glyph.
TEST_F(PdfText, EachGlyphOutlineIsWrittenOncePerDocument) {
  const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwx";
  std::vector<scene::TextChild> lines;
  for (int line = 0; line < 40; ++line) {
    std::string text;
    for (int i = 0; i < 50; ++i) text += alphabet[(line * 50 + i) % alphabet.size()];
    lines.push_back(text_line({text_span(text, kRed)}));
  }
  const scene::Scene page = make_scene(500, 800, {text_node(0, 0, lines)});
  for (const std::size_t pages : {1u, 2u}) {
    SCOPED_TRACE(std::to_string(pages) + " pages");
    auto bytes = render_to_pdf(std::vector<scene::Scene>(pages, page));
    ASSERT_TRUE(bytes) << bytes.error().message;
    const PdfFile pdf(*bytes);
    EXPECT_EQ(count(pdf.qdf(), "/Subtype /Form"), 60 + pages);
    const auto ops = pdf.paint_ops(static_cast<int>(pages));
    ASSERT_EQ(ops.size(), 2001u);  // the background and every glyph
    EXPECT_EQ(ops.back().fill, kRedRgb);
    const PageImage image = pdf.render(static_cast<int>(pages));
    EXPECT_EQ(image.at(5, 15), kRedRgb);       // the first glyph, just above its baseline
    EXPECT_EQ(image.at(495, 799), kWhiteRgb);  // below the last one's baseline
    EXPECT_EQ(image.at(495, 795), kRedRgb);    // the last glyph of the last line
  }
}

// One outline filled and stroked at two widths has a form per paint and width, each written once however
// often the glyph is drawn with it, and every drawing keeps its own paint.
TEST_F(PdfText, AnOutlineHasAFormPerFillAndStrokeWidth) {
  const auto stroked = [](std::string text, scene::OptColor fill, double width) {
    scene::TextSpanData span = text_span(std::move(text), fill);
    span.style.stroke_color.value = scene::Color{0, 0, 1, 1};
    span.style.stroke_width.value = width;
    return span;
  };
  const PdfFile pdf(render({text_node(
      0, 0, {text_line({stroked("abab", kRed, 1)}), text_line({stroked("ba", std::nullopt, 2)})})}));
  // "a" and "b" each filled, stroked 1 wide and stroked 2 wide, and the text node's form.
  EXPECT_EQ(count(pdf.qdf(), "/Subtype /Form"), 7u);
  const auto ops = pdf.paint_ops(1);
  ASSERT_EQ(ops.size(), 11u);  // the background, four glyphs filled and stroked, two stroked
  for (std::size_t i = 1; i < 9; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ops[i].op, i % 2 == 1 ? "f" : "S");
    if (i % 2 == 1)
      EXPECT_EQ(ops[i].fill, kRedRgb);
    else
      EXPECT_DOUBLE_EQ(ops[i].line_width, 1);
  }
  for (std::size_t i : {9u, 10u}) {
    EXPECT_EQ(ops[i].op, "S");
    EXPECT_EQ(ops[i].stroke, (Rgb{0, 0, 255}));
    EXPECT_DOUBLE_EQ(ops[i].line_width, 2);
  }
}

// A stroke wider than a form can hold is drawn as the strokes of shapes are: beyond reach it covers the
// page (the raster renderer's frame too), and one that is not finite draws nothing. The file stays valid.
TEST_F(PdfText, AStrokeTooWideForAFormIsDrawnAsTheStrokesOfShapesAre) {
  const Rgb blue{0, 0, 255};
  for (const auto& [width, covers] : {std::pair{1e13, true}, std::pair{1e30, true},
                                      std::pair{std::numeric_limits<double>::infinity(), false}}) {
    SCOPED_TRACE(width);
    scene::TextSpanData span = text_span("a", kRed);
    span.style.stroke_color.value = scene::Color{0, 0, 1, 1};
    span.style.stroke_width.value = width;
    const PdfFile pdf(render({text_node(10, 5, {text_line({span})})}));
    EXPECT_EQ(pdf.render(1).at(15, 19), covers ? blue : kRedRgb);
    EXPECT_EQ(pdf.render(1).at(50, 50), covers ? blue : kWhiteRgb);
  }
}

}  // namespace
}  // namespace renderer_pdf::testing
