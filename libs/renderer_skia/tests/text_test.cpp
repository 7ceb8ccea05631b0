#include "renderer_skia/render.hpp"

#include "renderer_core/highlight.hpp"
#include "support/scenes.hpp"
#include "support/test_fonts.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace renderer_skia::render {
namespace {

using namespace renderer_skia::testing;  // NOLINT: test builders

// Fixture font "Tarni Sans" at size 20: every glyph advances 10 units and is drawn from x = 1 to 9 of its
// cell, lines are 20 units high with the baseline 16 below their top, and a letter rises at least 8 units
// above the baseline. Probes sit one unit above the baseline in the middle of a cell, deep inside the glyph.

struct SpanStyle {
  scene::OptColor fill = std::nullopt;
  bool fill_inherited = false;
  scene::OptColor stroke = std::nullopt;
  double stroke_width = 1;
  double alpha = 1;
};

scene::TextSpanData span(std::string text, SpanStyle style) {
  scene::TextSpanData s;
  s.text = scene::SharedStr(std::move(text));
  s.style.fill_color = style.fill_inherited ? scene::Inheritable<scene::OptColor>::inherited(style.fill)
                                            : scene::Inheritable<scene::OptColor>::set(style.fill);
  s.style.stroke_color = scene::Inheritable<scene::OptColor>::set(style.stroke);
  s.style.stroke_width = scene::Inheritable<double>::set(style.stroke_width);
  s.style.alpha = scene::Inheritable<double>::set(style.alpha);
  s.style.font_family = scene::Inheritable<scene::SharedStr>::set(scene::SharedStr("Tarni Sans"));
  s.style.font_size = scene::Inheritable<double>::set(20);
  s.style.font_weight = scene::Inheritable<double>::set(400);
  s.style.italic = scene::Inheritable<bool>::set(false);
  return s;
}

// One line made of the given spans, nested in a text group so that span collection is exercised too.
scene::TextChild line(std::vector<scene::TextSpanData> spans) {
  scene::TextGroup group;
  for (auto& s : spans) group.children.emplace_back(std::move(s));
  return group;
}

scene::Node text_node(std::vector<scene::TextChild> lines,
                      std::optional<std::string> language = std::nullopt) {
  scene::Text text;
  text.children = std::move(lines);
  if (language) text.sh_language = scene::SharedStr(*language);
  return {0, std::move(text)};
}

Pixmap render(const scene::Scene& s) {
  auto pixmap = RasterRenderer::render_scene(s, 1);
  EXPECT_TRUE(pixmap) << pixmap.error().message;
  if (!pixmap) return std::move(*Pixmap::create(1, 1));
  return std::move(*pixmap);
}

Rgba8 opaque(renderer_core::highlight::Rgba8 c) {
  return {c.r, c.g, c.b, 255};
}

// The theme's colour for the token at byte `at` of `code`.
Rgba8 token_colour(std::string_view code, std::size_t at) {
  const auto tokens = renderer_core::highlight::highlight_text(code, "cpp", "InspiredGitHub");
  EXPECT_TRUE(tokens) << tokens.error().message;
  renderer_core::highlight::Rgba8 colour{};
  for (const auto& token : *tokens)
    if (token.offset <= at) colour = token.colour;
  return opaque(colour);
}

class TextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { renderer_core::test_fonts::init_with_fixture_fonts(); }
};

TEST_F(TextTest, LinesStackByTheirHeightsAndLinesWithoutSpansTakeNoRoom) {
  const auto node =
      text_node({line({span("a", {.fill = kRed})}), line({}), line({span("b", {.fill = kBlue})})});
  expect_probes(render(make_scene(20, 60, {node})), {{5, 15, kRedPx}, {5, 35, kBluePx}, {5, 55, kClearPx}},
                "stacked");
}

TEST_F(TextTest, SpaceDrawsNothingEvenWithAStroke) {
  const auto node = text_node({line({span("  ", {.fill = kRed, .stroke = kBlue, .stroke_width = 3})})});
  const Pixmap pixmap = render(make_scene(20, 20, {node}));
  for (std::uint32_t y = 0; y < 20; ++y)
    for (std::uint32_t x = 0; x < 20; ++x) ASSERT_EQ(pixmap.pixel(x, y), kClearPx) << x << "," << y;
}

// A probe at the middle of glyph cell `cell` that expects the theme's colour for byte `at` of kCode.
struct TokenProbe {
  std::uint32_t cell;
  std::size_t at;
};
constexpr std::string_view kCode = "int x";  // "int" and "x" take different colours in C++

struct GlyphCase {
  std::string name;
  std::vector<scene::TextSpanData> spans;
  std::optional<std::string> language;
  std::vector<Probe> probes;
  std::vector<TokenProbe> token_probes = {};
  friend void PrintTo(const GlyphCase& c, std::ostream* os) { *os << c.name; }
};
class GlyphPaintTest : public TextTest, public ::testing::WithParamInterface<GlyphCase> {};

TEST_P(GlyphPaintTest, PaintsEachGlyphFromItsSpan) {
  const auto& c = GetParam();
  auto probes = c.probes;
  for (const auto& t : c.token_probes) probes.push_back({t.cell * 10 + 5, 15, token_colour(kCode, t.at)});
  ASSERT_NE(token_colour(kCode, 0), token_colour(kCode, 4));
  expect_probes(render(make_scene(60, 20, {text_node({line(c.spans)}, c.language)})), probes, c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Raster, GlyphPaintTest,
    ::testing::Values(
        GlyphCase{"set_fill_beats_token_colours",
                  {span("int x", {.fill = kRed})},
                  "cpp",
                  {{5, 15, kRedPx}, {45, 15, kRedPx}}},
        GlyphCase{"inherited_fill_takes_token_colours",
                  {span("int x", {.fill = kRed, .fill_inherited = true})},
                  "cpp",
                  {},
                  {{0, 0}, {4, 4}}},
        GlyphCase{"inherited_absent_fill_takes_token_colours",
                  {span("int x", {.fill_inherited = true})},
                  "cpp",
                  {},
                  {{2, 2}, {4, 4}}},
        // The highlighter sees "int x" although the layout text has a separator after "in".
        GlyphCase{"token_runs_across_spans",
                  {span("in", {.fill_inherited = true}), span("t x", {.fill_inherited = true})},
                  "cpp",
                  {},
                  {{2, 2}, {4, 4}}},
        GlyphCase{"without_language_inherited_fill_stays",
                  {span("int", {.fill = kRed, .fill_inherited = true})},
                  std::nullopt,
                  {{5, 15, kRedPx}}},
        GlyphCase{"without_fill_nothing_is_filled", {span("ab", {})}, std::nullopt, {{5, 12, kClearPx}}},
        // The outline runs along the baseline: a stroke 2 wide covers the rows on both sides of it.
        GlyphCase{"stroke_only_span",
                  {span("ab", {.stroke = kBlue, .stroke_width = 2})},
                  std::nullopt,
                  {{5, 12, kClearPx}, {5, 15, kBluePx}, {5, 16, kBluePx}, {5, 18, kClearPx}}},
        GlyphCase{"span_alpha_multiplies_the_fill_alpha",
                  {span("a", {.fill = scene::Color{1, 0, 0, 0.5f}, .alpha = 0.5})},
                  std::nullopt,
                  {{5, 12, {64, 0, 0, 64}, 1}}},
        GlyphCase{"invalid_stroke_colour_is_black",
                  {span("a", {.stroke = scene::Color{0, 0, 2, 1}, .stroke_width = 2})},
                  std::nullopt,
                  {{5, 15, kBlackPx}}}),
    [](const auto& info) { return info.param.name; });

TEST_F(TextTest, DirectCallDrawsUnderTheGivenTransformAndOpacity) {
  auto pixmap = Pixmap::create(40, 40);
  ASSERT_TRUE(pixmap);
  const std::vector<scene::TextChild> lines = {line({span("a", {.fill = kRed})})};
  ASSERT_TRUE(RasterRenderer::render_text_lines(lines, *pixmap, {2, 0, 0, 2, 0, 0}, std::nullopt, 0.5f));
  expect_probes(*pixmap, {{10, 30, Rgba8{128, 0, 0, 128}, 1}, {10, 1, kClearPx}}, "scaled");
}

}  // namespace
}  // namespace renderer_skia::render
