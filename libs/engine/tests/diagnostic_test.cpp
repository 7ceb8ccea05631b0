/*
 * Pins down, character for character, the text that the diagnostic writers give for numbers,
 * strings, attribute expressions, ids and whole node definitions. Two parameter tables call the
 * number and string writers directly on an output string. The other tests mostly start from JSON:
 * it is read into expressions or a loaded animation, and the result goes through diagnostic_text,
 * so a change in reading, in a default or in field order shows here as well as a change in the
 * writers. Expected texts are compared whole.
 */
#include "engine/diagnostic.hpp"

#include "engine/animdef.hpp"
#include "engine/values.hpp"
#include "support/anim_builder.hpp"

#include "base/json_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using engine::diagnostic_text;
using engine::values::OptColor;
using engine::values::SharedStr;

// The name becomes the last part of the test's name, so it has to be unique in its table and made
// of letters, digits and underscores.
struct NumberCase {
  const char* name;
  double value;
  const char* expected;
};

// The plain TEST further down can use the same suite name, because the parameterized cases run
// under the prefixed name Doubles/NumberRule.
class NumberRule : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberRule, RendersShortestDigitsInTheRightLayout) {
  std::string out;
  engine::diagnostic::write_number(out, GetParam().value);
  EXPECT_EQ(out, GetParam().expected);
}

// Positional layout covers magnitudes from 0.0001 up to, but not including, 1e16, and anything
// outside turns scientific. The neighbours of both limits are here: nextafter gives the double
// just under 0.0001, and 9999999999999998 is the last double before 1e16. Whole numbers keep a
// ".0" in positional layout but not in a mantissa, hence "100.0" but "1e16". Negative zero keeps
// its sign.
INSTANTIATE_TEST_SUITE_P(
    Doubles, NumberRule,
    ::testing::Values(
        NumberCase{"zero", 0.0, "0.0"}, NumberCase{"negative_zero", -0.0, "-0.0"},
        NumberCase{"whole", 1.0, "1.0"}, NumberCase{"hundred", 100.0, "100.0"},
        NumberCase{"half", 0.5, "0.5"}, NumberCase{"third", 1.0 / 3.0, "0.3333333333333333"},
        NumberCase{"negative", -2.5, "-2.5"}, NumberCase{"smallest_positional", 0.0001, "0.0001"},
        NumberCase{"just_below_positional", std::nextafter(0.0001, 0.0), "9.999999999999999e-5"},
        NumberCase{"small_scientific", 0.00001, "1e-5"},
        NumberCase{"small_with_digits", 0.0000125, "1.25e-5"},
        NumberCase{"negative_small", -0.00001, "-1e-5"},
        NumberCase{"largest_positional", 9999999999999998.0, "9999999999999998.0"},
        NumberCase{"large_scientific", 1e16, "1e16"}, NumberCase{"large_with_digits", 1.5e300, "1.5e300"},
        NumberCase{"nan", std::numeric_limits<double>::quiet_NaN(), "NaN"},
        NumberCase{"infinity", -std::numeric_limits<double>::infinity(), "-inf"}),
    [](const auto& info) { return std::string(info.param.name); });

// A float must not be widened before its digits are chosen: 0.1f as a double would print as
// 0.10000000149011612. The calls also share one string, which shows that the writer appends and
// leaves earlier text in place.
TEST(NumberRule, SinglePrecisionUsesItsOwnShortestDigits) {
  std::string out;
  engine::diagnostic::write_number(out, 128.0f / 255.0f);
  out += ' ';
  engine::diagnostic::write_number(out, 0.1f);
  out += ' ';
  engine::diagnostic::write_number(out, 1e16f);
  EXPECT_EQ(out, "0.5019608 0.1 1e16");
}

// The text is a std::string, not a C string, so that a case can hold a NUL character.
struct StringCase {
  const char* name;
  std::string text;
  std::string expected;
};

class StringRule : public ::testing::TestWithParam<StringCase> {};

// The enclosing double quotes are part of what the writer produces, so each expected text contains
// them.
TEST_P(StringRule, QuotesAndEscapes) {
  std::string out;
  engine::diagnostic::write_string(out, GetParam().text);
  EXPECT_EQ(out, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Escapes, StringRule,
                         ::testing::Values(StringCase{"quote_and_backslash", "a\"b\\c", R"("a\"b\\c")"},
                                           StringCase{"controls", std::string("\t\r\n\0", 4),
                                                      R"("\t\r\n\0")"},
                                           StringCase{"single_quote_stays", "it's", R"("it's")"},
                                           StringCase{"other_control", "\x01", R"("\u{1}")"},
                                           StringCase{"non_ascii_printable", "grüß 字", "\"grüß 字\""},
                                           StringCase{"combining_mark", "e\u0301", R"("e\u{301}")"},
                                           StringCase{"no_break_space", "a\u00a0b", R"("a\u{a0}b")"},
                                           StringCase{"format_character", "\u200b", R"("\u{200b}")"},
                                           StringCase{"empty", "", R"("")"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Reads one JSON expression as type T and renders it as an attribute would be. ASSERT macros can't
// be used in a function that returns a value, so a failed step is recorded with EXPECT and an
// empty text is returned, which no caller expects.
template <class T>
std::string expr_text(const std::string& json) {
  auto value = base::json::parse(json);
  EXPECT_TRUE(value) << json;
  if (!value) return {};
  auto expr = engine::values::read_expr<T>(*value);
  EXPECT_TRUE(expr) << json;
  if (!expr) return {};
  // The wrapping into AttrExpr is why every expected text below starts with that name.
  return diagnostic_text(engine::nodes::AttrExpr<T>{std::move(*expr)});
}

// A bare JSON value reads as a constant, and each {"expr": ...} object stays visible as one
// Inherited level instead of being folded away.
TEST(Diagnostic, ExpressionForms) {
  EXPECT_EQ(expr_text<double>("3"), "AttrExpr(Const(3.0))");
  EXPECT_EQ(expr_text<double>(R"({"expr":5})"), "AttrExpr(Inherited { expr: Const(5.0) })");
  EXPECT_EQ(expr_text<double>(R"({"expr":{"expr":2}})"),
            "AttrExpr(Inherited { expr: Inherited { expr: Const(2.0) } })");
  EXPECT_EQ(expr_text<bool>("true"), "AttrExpr(Const(true))");
  EXPECT_EQ(expr_text<SharedStr>(R"("say \"hi\"\n")"), R"(AttrExpr(Const("say \"hi\"\n")))");
  // For an optional colour, null is a value of its own, so it renders as a constant None.
  EXPECT_EQ(expr_text<OptColor>("null"), "AttrExpr(Const(None))");
  EXPECT_EQ(expr_text<OptColor>(R"("#000000")"),
            "AttrExpr(Const(Some(Color(Color(Color { r: 0.0, g: 0.0, b: 0.0, a: 1.0 })))))");
  // Key frames in ascending frame order, whatever the order of the records.
  EXPECT_EQ(expr_text<double>(R"({"values":[{"frame":30,"op":"hold"},{"frame":0,"value":0,"tr":"L"}]})"),
            "AttrExpr(AnimValue(AnimatedValue { values: {FrameId(0): KeyFrame(KeyFrame { value: Const(0.0), "
            "tr: Linear }), FrameId(30): Hold} }))");
  // An empty list of key frames can be read and printed; it fails only when it is evaluated.
  EXPECT_EQ(expr_text<double>(R"({"values":[]})"), "AttrExpr(AnimValue(AnimatedValue { values: {} }))");
}

// Operators render under their word names, "+" as Add and "/" as Div, with both operands in a
// FloatParamsPair. Node references print as typed ids, and number arguments print as nested
// expressions, so calls within calls show their full structure.
TEST(Diagnostic, Calls) {
  EXPECT_EQ(
      expr_text<double>(R"({"fn":"+","a":1,"b":{"fn":"default_width","node":3}})"),
      "AttrExpr(Call(Add(FloatParamsPair { a: Const(1.0), b: Call(DefaultWidth { node: NodeId(3) }) })))");
  EXPECT_EQ(expr_text<double>(R"({"fn":"path_x","node":2,"t":0.5})"),
            "AttrExpr(Call(PathX(CallParamsPathPoint { node: NodeId(2), t: Const(0.5) })))");
  EXPECT_EQ(expr_text<double>(R"({"fn":"node_transform_x","source":1,"target":4,"x":0,"y":10})"),
            "AttrExpr(Call(NodeTransformX(CallParamsNodeTransform { source: NodeId(1), target: NodeId(4), x: "
            "Const(0.0), y: Const(10.0) })))");
  EXPECT_EQ(
      expr_text<double>(R"({"fn":"norm","a":{"fn":"/","a":1,"b":2},"b":{"fn":"path_length","node":0}})"),
      "AttrExpr(Call(Norm(FloatParamsPair { a: Call(Div(FloatParamsPair { a: Const(1.0), b: Const(2.0) "
      "})), b: Call(PathLength { node: NodeId(0) }) })))");
}

TEST(Diagnostic, IdsAndFrames) {
  using engine::basictypes::FrameId;
  using engine::basictypes::NodeId;
  EXPECT_EQ(diagnostic_text(NodeId{0}), "NodeId(0)");
  // The largest 32-bit id has to print unsigned; passing it through a signed int would give -1.
  EXPECT_EQ(diagnostic_text(NodeId{4294967295u}), "NodeId(4294967295)");
  EXPECT_EQ(diagnostic_text(FrameId{0}), "FrameId(0)");
  EXPECT_EQ(diagnostic_text(std::vector<NodeId>{}), "[]");
  EXPECT_EQ(diagnostic_text(std::vector<NodeId>{NodeId{1}, NodeId{2}}), "[NodeId(1), NodeId(2)]");
}

// The node definition of `id` in a one-scene animation of the given nodes.
std::string kind_text(const std::vector<std::string>& nodes, std::uint32_t id) {
  // The root list can stay empty because the node is looked up by id and nothing is built from the
  // scene.
  const auto def = engine_test::load(engine_test::scene(nodes, "[]"));
  // Without this check, a load that gives no scene would lead to indexing an empty list; the empty
  // text makes the caller's comparison fail instead.
  if (def.scenes.empty()) return {};
  return diagnostic_text(def.scenes[0].nodes.at(engine::basictypes::NodeId{id}).kind);
}

// The adjacent literals join without any separator, so the spaces at their ends count. In the
// colour, ff becomes 1.0 and 00 becomes 0.0, with alpha 1.0 for six hex digits.
const char kWorkedRect[] =
    "Rect { position: Position { x: AttrExpr(Const(10.0)), y: AttrExpr(Const(20.0)) }, size: Size { width: "
    "AttrExpr(Const(100.0)), height: AttrExpr(Const(50.0)) }, z_level: AttrExpr(Const(0.0)), style: Style { "
    "fill_color: AttrExpr(Const(Some(Color(Color(Color { r: 1.0, g: 0.0, b: 0.0, a: 1.0 }))))), "
    "stroke_color: "
    "AttrExpr(Const(None)), stroke_width: AttrExpr(Const(0.0)), alpha: AttrExpr(Const(1.0)) } }";

TEST(Diagnostic, WorkedRectExample) {
  // Keys in another order than the rendering's: the record order decides.
  EXPECT_EQ(
      kind_text({R"({"alpha":1,"stroke_width":0,"stroke_color":null,"fill_color":"#ff0000","z_level":0,)"
                 R"("height":50,"width":100,"y":20,"x":10,"kind":"rect","id":1})"},
                1),
      kWorkedRect);
}

// Attributes that a case doesn't set appear with their defaults, such as font "sans" at size 10,
// so changing a default means changing these texts.
TEST(Diagnostic, NodeKinds) {
  using engine_test::node;
  const std::string style =
      "Style { fill_color: AttrExpr(Const(None)), stroke_color: AttrExpr(Const(None)), stroke_width: "
      "AttrExpr(Const(0.0)), alpha: AttrExpr(Const(1.0)) }";
  const std::string text_style = "TextStyle { style: " + style +
                                 R"(, font: AttrExpr(Const("sans")), font_size: AttrExpr(Const(10.0)), )"
                                 "font_weight: AttrExpr(Const(400.0)), italic: AttrExpr(Const(false)) }";
  // A kind without fields renders as its bare name, with no braces.
  EXPECT_EQ(kind_text({node(1, "close")}, 1), "Close");
  EXPECT_EQ(kind_text({node(1, "t_span", {{"text", R"("a \"b\"\n")"}})}, 1),
            "TextSpan { text_style: " + text_style + R"(, text: AttrExpr(Const("a \"b\"\n")) })");
  // Children are listed as ids and not expanded into their own definitions. The sh_ fields are
  // plain optional strings, so they have no AttrExpr around them.
  EXPECT_EQ(kind_text({node(1, "text", {{"children", "[2, 3]"}}), node(2, "t_span"), node(3, "t_span")}, 1),
            "Text { position: Position { x: AttrExpr(Const(0.0)), y: AttrExpr(Const(0.0)) }, text_style: " +
                text_style +
                ", z_level: AttrExpr(Const(0.0)), sh_language: None, sh_theme: None, children: "
                "[NodeId(2), NodeId(3)] }");
  EXPECT_EQ(kind_text({node(1, "text", {{"sh_language", R"("python")"}})}, 1),
            "Text { position: Position { x: AttrExpr(Const(0.0)), y: AttrExpr(Const(0.0)) }, text_style: " +
                text_style +
                R"(, z_level: AttrExpr(Const(0.0)), sh_language: Some("python"), sh_theme: None, )"
                "children: [] }");
  // The layout list is positional: after the kind come the gap, 10, and the alignment, 0.5.
  EXPECT_EQ(
      kind_text({node(1, "group", {{"layout", R"(["column", 10, 0.5])"}, {"z_level", R"({"expr":5})"}})}, 1),
      "Group { position: Position { x: AttrExpr(Const(0.0)), y: AttrExpr(Const(0.0)) }, size: Size { "
      "width: AttrExpr(Const(100.0)), height: AttrExpr(Const(100.0)) }, alpha: AttrExpr(Const(1.0)), "
      "rotation: AttrExpr(Const(0.0)), pivot_x: AttrExpr(Const(0.0)), pivot_y: AttrExpr(Const(0.0)), "
      "scale_x: AttrExpr(Const(1.0)), scale_y: AttrExpr(Const(1.0)), z_level: AttrExpr(Inherited { expr: "
      "Const(5.0) }), clip_x: AttrExpr(Const(0.0)), clip_y: AttrExpr(Const(0.0)), clip_w: "
      "AttrExpr(Const(1.0)), clip_h: AttrExpr(Const(1.0)), layout: Column { gap: AttrExpr(Const(10.0)), "
      "align: AttrExpr(Const(0.5)) }, children: [] }");
  // The number layout holds inside a node too: 0.00001 is below the positional limit and prints as
  // 1e-5.
  EXPECT_EQ(kind_text({node(1, "cubic", {{"c2_y", "0.00001"}})}, 1),
            "Cubic { position: Position { x: AttrExpr(Const(0.0)), y: AttrExpr(Const(0.0)) }, c1_x: "
            "AttrExpr(Const(0.0)), c1_y: AttrExpr(Const(0.0)), c2_x: AttrExpr(Const(0.0)), c2_y: "
            "AttrExpr(Const(1e-5)) }");
  EXPECT_EQ(
      kind_text({node(1, "layer", {{"layer_name", R"("eyes")"}})}, 1),
      "Layer { position: Position { x: AttrExpr(Const(0.0)), y: AttrExpr(Const(0.0)) }, size: Size { width: "
      "AttrExpr(Const(10.0)), height: AttrExpr(Const(10.0)) }, z_level: AttrExpr(Const(0.0)), alpha: "
      R"(AttrExpr(Const(1.0)), layer_name: "eyes", children: [] })");
}

}  // namespace
