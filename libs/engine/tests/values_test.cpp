/*
 * Checks how JSON values become typed expressions, and how CSS colour texts become channels. Most
 * expression tests are table rows: read() parses a JSON text, reads it as an expression of one
 * type and renders the result with the show() overloads, so a row compares two short strings
 * instead of walking a tree. Further tests cover what such strings can't show: variant indices,
 * deep nesting, shared string objects and the error positions reported when an expression sits
 * inside a larger record.
 */
#include "engine/values.hpp"

#include "engine/nodes.hpp"

#include "base/overloaded.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <sstream>
#include <string>
#include <variant>

namespace {

using engine::values::Color;
using engine::values::Expr;
using engine::values::FloatCall;
using engine::values::OptColor;
using engine::values::SharedStr;

// A compact rendering of an expression tree, so that the tables below can state the expected shape.
std::string show(double v) {
  // Default stream formatting keeps six significant digits and drops trailing zeros, so 3.0 shows
  // as 3 and -2.5 stays -2.5.
  std::ostringstream out;
  out << v;
  return out.str();
}
// Without its own overload a bool would convert to double and show as 1 or 0, hiding the
// difference between the types.
std::string show(bool v) {
  return v ? "true" : "false";
}
// Quotes inside the text are not escaped, which is why the row for a"b expects three quote
// characters in a row of output.
std::string show(const SharedStr& v) {
  return "\"" + v.str() + "\"";
}
std::string show(const OptColor& v) {
  if (!v) return "None";
  return "rgba(" + show(static_cast<double>(v->color.r)) + "," + show(static_cast<double>(v->color.g)) + "," +
         show(static_cast<double>(v->color.b)) + "," + show(static_cast<double>(v->color.a)) + ")";
}

// Declared ahead because calls hold expressions and expressions hold calls, so the two overloads
// recurse into each other.
template <class T>
std::string show(const Expr<T>& e);

std::string show(const FloatCall& call) {
  auto pair = [](const char* tag, const auto& p) {
    return std::string(tag) + "(" + show(p->a) + "," + show(p->b) + ")";
  };
  auto node = [](const char* tag, auto id) {
    return std::string(tag) + "(" + std::to_string(id.value) + ")";
  };
  // The node comes first whatever the key order in the JSON, so a path_y call with `t` written
  // before `node` 2 still shows as py(2,...).
  auto point = [](const char* tag, const auto& p) {
    return std::string(tag) + "(" + std::to_string(p->node.value) + "," + show(p->t) + ")";
  };
  auto transform = [](const char* tag, const auto& p) {
    return std::string(tag) + "(" + std::to_string(p->source.value) + "," + std::to_string(p->target.value) +
           "," + show(p->x) + "," + show(p->y) + ")";
  };
  // There is one handler per call kind. A new kind in the variant stops this from compiling until
  // it gets a tag here.
  return std::visit(
      base::Overloaded{[&](const FloatCall::NodeTransformX& c) { return transform("tx", c.params); },
                       [&](const FloatCall::NodeTransformY& c) { return transform("ty", c.params); },
                       [&](const FloatCall::Add& c) { return pair("+", c.params); },
                       [&](const FloatCall::Sub& c) { return pair("-", c.params); },
                       [&](const FloatCall::Mul& c) { return pair("*", c.params); },
                       [&](const FloatCall::Div& c) { return pair("/", c.params); },
                       [&](const FloatCall::Norm& c) { return pair("norm", c.params); },
                       [&](const FloatCall::DefaultWidth& c) { return node("dw", c.node); },
                       [&](const FloatCall::DefaultHeight& c) { return node("dh", c.node); },
                       [&](const FloatCall::DefaultX& c) { return node("dx", c.node); },
                       [&](const FloatCall::DefaultY& c) { return node("dy", c.node); },
                       [&](const FloatCall::PathLength& c) { return node("len", c.node); },
                       [&](const FloatCall::PathX& c) { return point("px", c.params); },
                       [&](const FloatCall::PathY& c) { return point("py", c.params); }},
      call.call);
}

template <class T>
std::string show(const Expr<T>& e) {
  using E = Expr<T>;
  return std::visit(
      base::Overloaded{[](const typename E::Const& c) { return show(c.value); },
                       [](const typename E::Call& c) -> std::string {
                         // The choice is made at compile time because only number expressions have
                         // a call type that show() can render.
                         if constexpr (std::is_same_v<T, double>) {
                           return show(c);
                         } else {
                           return "NoCall";
                         }
                       },
                       [](const typename E::AnimValue& a) {
                         std::string out = "{";
                         // Entries are shown in the container's own order, so the rows also check
                         // sorting: frames given as 30, 0 must come out as {0:1/S 30:2/L}.
                         for (const auto& [frame, entry] : a.values) {
                           // A length above one means that an entry already follows the opening
                           // brace, so a separating space is needed.
                           if (out.size() > 1) out += " ";
                           out += std::to_string(frame.value) + ":";
                           if (auto* key = std::get_if<engine::avalue::KeyFrame<T>>(&entry)) {
                             out += show(key->value);
                             // Only Step shows as /S; any other transition shows as /L.
                             out += key->tr == engine::nodes::Transition::Step ? "/S" : "/L";
                           } else {
                             out += "hold";
                           }
                         }
                         return out + "}";
                       },
                       [](const typename E::Inherited& i) { return "inh(" + show(*i.expr) + ")"; }},
      e.form);
}

// "!" stands for the untagged failure.
template <class T>
std::string read(const std::string& text) {
  const auto json = base::json::parse(text);
  EXPECT_TRUE(json) << json.error().message;
  // A text that is not JSON gives "?", kept apart from "!" so that a typing error in a row can't
  // pass as an expected refusal.
  if (!json) return "?";
  const auto e = engine::values::read_expr<T>(*json);
  if (!e) {
    // Every refusal must carry this exact message, so rows that expect "!" check the wording as
    // well as the failure.
    EXPECT_EQ(e.error().message, "data did not match any variant of untagged enum Expr");
    return "!";
  }
  return show(*e);
}

// Lets a table row name at run time the type that read() needs as a template argument; the switch
// in the test maps one to the other.
enum class Type { number, boolean, string, color };

struct FormCase {
  const char* name;
  Type type;
  std::string json;
  std::string expected;
};

// gtest finds this through argument-dependent lookup, so it has to stay in the namespace of the
// row type. A listing then shows the row's name instead of its contents.
void PrintTo(const FormCase& c, std::ostream* os) {
  *os << c.name;
}

class ExprForms : public ::testing::TestWithParam<FormCase> {};

TEST_P(ExprForms, ReadAsTheFirstFormThatFits) {
  const FormCase& c = GetParam();
  std::string got;
  switch (c.type) {
    case Type::number:
      got = read<double>(c.json);
      break;
    case Type::boolean:
      got = read<bool>(c.json);
      break;
    case Type::string:
      got = read<SharedStr>(c.json);
      break;
    case Type::color:
      got = read<OptColor>(c.json);
      break;
  }
  EXPECT_EQ(got, c.expected) << c.json;
}

// Short aliases keep each row of the tables below to a line or two.
constexpr Type N = Type::number;
constexpr Type B = Type::boolean;
constexpr Type S = Type::string;
constexpr Type C = Type::color;

// No conversion between types takes place: 1 is not a boolean and "3" is not a number. Null is a
// constant for colours alone, where it means None.
INSTANTIATE_TEST_SUITE_P(
    Constants, ExprForms,
    ::testing::Values(
        FormCase{"integer_is_number", N, "3", "3"}, FormCase{"negative_fraction", N, "-2.5", "-2.5"},
        FormCase{"string_is_not_number", N, R"("3")", "!"}, FormCase{"true_is_not_number", N, "true", "!"},
        FormCase{"null_is_not_number", N, "null", "!"}, FormCase{"boolean", B, "false", "false"},
        FormCase{"one_is_not_boolean", B, "1", "!"}, FormCase{"null_is_not_boolean", B, "null", "!"},
        FormCase{"string", S, R"("a\"b")", R"("a"b")"}, FormCase{"null_is_not_string", S, "null", "!"},
        FormCase{"null_colour_is_none", C, "null", "None"},
        FormCase{"named_colour", C, R"("red")", "rgba(1,0,0,1)"},
        FormCase{"rejected_colour", C, R"("reddish")", "!"}, FormCase{"number_is_not_colour", C, "0", "!"},
        FormCase{"array_fits_nothing", N, "[1]", "!"}),
    [](const auto& info) { return std::string(info.param.name); });

// These rows fix the order in which forms are tried. A complete call wins over an `expr` beside
// it, giving +(1,2). Without `b` the call try fails and the same object is read as a wrapper,
// giving inh(5), or as key frames if it has `values`. Node ids must fit 32 unsigned bits, so
// 4294967295 is read and 4294967296 is not.
INSTANTIATE_TEST_SUITE_P(
    Calls, ExprForms,
    ::testing::Values(
        FormCase{"nested_call", N, R"({"fn":"+","a":1,"b":{"fn":"*","a":2,"b":3}})", "+(1,*(2,3))"},
        FormCase{"tag_anywhere", N, R"({"b":2,"a":1,"fn":"/"})", "/(1,2)"},
        FormCase{"incomplete_call", N, R"({"fn":"+","a":1})", "!"},
        FormCase{"incomplete_call_beside_expr", N, R"({"fn":"+","a":1,"expr":5})", "inh(5)"},
        FormCase{"call_beside_expr", N, R"({"fn":"+","a":1,"b":2,"expr":5})", "+(1,2)"},
        FormCase{"incomplete_call_beside_values", N, R"({"fn":"norm","b":1,"values":[]})", "{}"},
        FormCase{"variant_name_is_not_tag", N, R"({"fn":"Add","a":1,"b":2})", "!"},
        FormCase{"padded_tag", N, R"({"fn":" + ","a":1,"b":2})", "!"},
        FormCase{"tag_twice", N, R"({"fn":"+","fn":"+","a":1,"b":2})", "!"},
        FormCase{"operand_twice", N, R"({"fn":"+","a":1,"a":1,"b":2})", "!"},
        FormCase{"operand_of_no_form", N, R"({"fn":"+","a":"1","b":2})", "!"},
        FormCase{"extra_key_ignored", N, R"({"fn":"default_width","node":3,"note":[]})", "dw(3)"},
        FormCase{"largest_node_id", N, R"({"fn":"path_length","node":4294967295})", "len(4294967295)"},
        FormCase{"negative_node_id", N, R"({"fn":"default_x","node":-1})", "!"},
        FormCase{"fractional_node_id", N, R"({"fn":"default_x","node":1.5})", "!"},
        FormCase{"node_id_past_u32", N, R"({"fn":"default_x","node":4294967296})", "!"},
        FormCase{"path_point", N, R"({"fn":"path_y","t":{"expr":0.5},"node":2})", "py(2,inh(0.5))"},
        FormCase{"node_transform", N, R"({"fn":"node_transform_x","source":1,"target":4,"x":0,"y":10})",
                 "tx(1,4,0,10)"},
        FormCase{"node_transform_missing_y", N, R"({"fn":"node_transform_y","source":1,"target":4,"x":0})",
                 "!"},
        FormCase{"no_call_for_strings", S, R"({"fn":"path_length","node":1})", "!"},
        FormCase{"tag_text_is_a_string", S, R"("path_length")", R"("path_length")"},
        FormCase{"call_keys_ignored_for_booleans", B, R"({"fn":"+","a":1,"b":2,"expr":true})", "inh(true)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Key frames are tried before the wrapper, so an object with both `values` and `expr` shows as
// {0:1/S} and the 5 is dropped. A repeated `expr` fails instead of taking the last one, unlike
// unknown keys, which are ignored.
INSTANTIATE_TEST_SUITE_P(
    Wrappers, ExprForms,
    ::testing::Values(FormCase{"nested_inherited", N, R"({"expr":{"expr":2}})", "inh(inh(2))"},
                      FormCase{"expr_twice", N, R"({"expr":1,"expr":2})", "!"},
                      FormCase{"other_keys_ignored", S, R"({"x":1,"expr":"f"})", R"(inh("f"))"},
                      FormCase{"inherited_none", C, R"({"expr":null})", "inh(None)"},
                      FormCase{"inner_of_no_form", N, R"({"expr":"2"})", "!"},
                      FormCase{"values_beside_expr", N,
                               R"({"values":[{"frame":0,"value":1,"tr":"S"}],"expr":5})", "{0:1/S}"}),
    [](const auto& info) { return std::string(info.param.name); });

// A null `value`, `tr` or `op` counts as absent, so a colour key frame of None has to be written
// as {"expr":null}. A hold ignores its value, yet the value must still be readable, as the "x" row
// shows. Of two records for one frame the later wins, giving {0:2/L}, but the earlier one must be
// complete too.
INSTANTIATE_TEST_SUITE_P(
    KeyFrames, ExprForms,
    ::testing::Values(
        FormCase{
            "sorted_by_frame", N,
            R"({"values":[{"frame":30,"value":2,"tr":"L"},{"frame":0,"value":1,"tr":"S","op":"other"}]})",
            "{0:1/S 30:2/L}"},
        FormCase{"hold_ignores_value_and_tr", N,
                 R"({"values":[{"frame":0,"value":1,"tr":"L"},{"frame":5,"op":"hold","value":2,"tr":"S"}]})",
                 "{0:1/L 5:hold}"},
        FormCase{"hold_needs_nothing_else", B, R"({"values":[{"frame":3,"op":"hold"}]})", "{3:hold}"},
        FormCase{"capital_hold_is_no_hold", N, R"({"values":[{"frame":0,"op":"Hold"}]})", "!"},
        FormCase{"missing_value", N, R"({"values":[{"frame":0,"tr":"S"}]})", "!"},
        FormCase{"missing_tr", N, R"({"values":[{"frame":0,"value":1}]})", "!"},
        FormCase{"null_value_is_absent", N, R"({"values":[{"frame":0,"value":null,"tr":"S"}]})", "!"},
        FormCase{"null_tr_is_absent", N, R"({"values":[{"frame":0,"value":1,"tr":null}]})", "!"},
        FormCase{"null_op_is_absent", N, R"({"values":[{"frame":0,"value":1,"tr":"L","op":null}]})",
                 "{0:1/L}"},
        FormCase{"colour_null_value_is_absent", C, R"({"values":[{"frame":0,"value":null,"tr":"S"}]})", "!"},
        FormCase{"colour_none_key_frame", C, R"({"values":[{"frame":0,"value":{"expr":null},"tr":"S"}]})",
                 "{0:inh(None)/S}"},
        FormCase{"later_equal_frame_wins", N,
                 R"({"values":[{"frame":0,"value":1,"tr":"S"},{"frame":0,"value":2,"tr":"L"}]})", "{0:2/L}"},
        FormCase{"first_incomplete_record_fails", N,
                 R"({"values":[{"frame":0,"tr":"S"},{"frame":0,"value":2,"tr":"L"}]})", "!"},
        FormCase{"hold_with_malformed_value", N, R"({"values":[{"frame":0,"op":"hold","value":"x"}]})", "!"},
        FormCase{"empty_list", N, R"({"values":[]})", "{}"},
        FormCase{"lower_case_tr", N, R"({"values":[{"frame":0,"value":1,"tr":"s"}]})", "!"},
        FormCase{"op_not_string", N, R"({"values":[{"frame":0,"value":1,"tr":"S","op":1}]})", "!"},
        FormCase{"frame_missing", N, R"({"values":[{"value":1,"tr":"S"}]})", "!"},
        FormCase{"frame_negative", N, R"({"values":[{"frame":-1,"value":1,"tr":"S"}]})", "!"},
        FormCase{"largest_frame", N, R"({"values":[{"frame":4294967295,"value":1,"tr":"S"}]})",
                 "{4294967295:1/S}"},
        FormCase{"record_key_twice", N, R"({"values":[{"frame":0,"frame":1,"value":1,"tr":"S"}]})", "!"},
        FormCase{"values_twice", N, R"({"values":[],"values":[]})", "!"},
        FormCase{"values_not_a_list", N, R"({"values":{}})", "!"},
        FormCase{"record_not_an_object", N, R"({"values":[[0,1,"S"]]})", "!"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FloatCall, EveryTagSelectsItsKindInDeclarationOrder) {
  // The order must match the alternatives of the call variant, since the loop compares positions:
  // "+" has to give index 2 and "path_length" index 11.
  const char* tags[] = {
      "node_transform_x", "node_transform_y", "+",         "-",         "*",           "/",      "norm",
      "default_width",    "default_height",   "default_x", "default_y", "path_length", "path_x", "path_y"};
  for (std::size_t i = 0; i < std::size(tags); ++i) {
    // One object carries the operands of all the tags at once. Each call picks the keys it needs
    // and ignores the rest, so only the tag changes between rounds.
    const std::string text =
        std::string(R"({"source":1,"target":2,"x":3,"y":4,"a":5,"b":6,"node":7,"t":8,"fn":")") + tags[i] +
        "\"}";
    const auto e = engine::values::read_expr<double>(*base::json::parse(text));
    ASSERT_TRUE(e) << tags[i];
    const auto* call = std::get_if<FloatCall>(&e->form);
    ASSERT_NE(call, nullptr) << tags[i];
    EXPECT_EQ(call->call.index(), i) << tags[i];
  }
}

// Attributes have their own entry point, so one accepted wrapper and one refused type show that it
// follows the same rules as read_expr().
TEST(Attributes, ReadLikeExpressions) {
  const auto attr = engine::nodes::read_attr_expr<double>(*base::json::parse(R"({"expr":1})"));
  ASSERT_TRUE(attr);
  EXPECT_EQ(show(attr->expr), "inh(1)");
  EXPECT_FALSE(engine::nodes::read_attr_expr<bool>(*base::json::parse("0")));
}

// Each level is an incomplete call (no `b`) whose operand is the next level, beside an `expr`: every level
// reads its operand in the call try before falling back to the wrapper, the pattern that makes naive form
// tries blow up. About 4 KB, just inside the nesting limit.
std::string crafted_chain(int levels, const std::string& innermost) {
  std::string text;
  // Level 0 is the outermost, so its wrapper decides the result. One level around "0" gives
  // {"fn":"-","expr":{"expr":0},"a":0}, which lacks `b` and therefore reads as inh(inh(0)).
  for (int i = 0; i < levels; ++i) text += R"({"fn":"-","expr":{"expr":)" + std::to_string(i) + R"(},"a":)";
  text += innermost;
  for (int i = 0; i < levels; ++i) text += "}";
  return text;
}

TEST(FormTries, CraftedDeepInputIsDecidedCorrectly) {
  const std::string accepted = crafted_chain(120, "0");
  // Guards the size of the input: 120 levels come to 4091 characters, so a change to the level
  // text that shrinks it noticeably will show up here.
  EXPECT_GT(accepted.size(), 4000u);
  EXPECT_EQ(read<double>(accepted), "inh(inh(0))");

  // The same depth with an operand that fits no form anywhere: still the wrapper at the top, since the
  // operand failing only fails each call try.
  EXPECT_EQ(read<double>(crafted_chain(120, R"("x")")), "inh(inh(0))");

  // Calls that are complete at every level nest all the way down.
  std::string nested = "1";
  // Each round wraps the text so far as operand `a`, which leaves the constant 1 at the very
  // bottom, under 120 additions.
  for (int i = 0; i < 120; ++i) nested = R"({"fn":"+","a":)" + nested + R"(,"b":{"expr":2}})";
  const auto json = base::json::parse(nested);
  ASSERT_TRUE(json);
  const auto e = engine::values::read_expr<double>(*json);
  ASSERT_TRUE(e);
  // The pointer walks inside the tree owned by `e`, which has to outlive the loop. It follows `a`
  // down until a level is no longer a call.
  const Expr<double>* level = &*e;
  int depth = 0;
  while (auto* call = std::get_if<FloatCall>(&level->form)) {
    // std::get throws if a level is some other call, which fails the test rather than miscounting
    // the depth.
    level = &std::get<FloatCall::Add>(call->call).params->a;
    ++depth;
  }
  EXPECT_EQ(depth, 120);
  EXPECT_EQ(show(*level), "1");
}

TEST(CollectStrings, InsertsEveryConstantOnce) {
  // Sorted by frame, this leaves a hold at 1, b.png at 4, a.png at 7 and a.png at 9. The text of
  // the hold is not kept, and dropped.png is replaced by the later record for frame 7, so neither
  // may be collected. b.png sits under two wrappers to show that collecting goes through them.
  const auto json = base::json::parse(R"({"expr":{"values":[
      {"frame":9,"value":"a.png","tr":"S"},
      {"frame":1,"op":"hold","value":"held.png"},
      {"frame":4,"value":{"expr":{"expr":"b.png"}},"tr":"L"},
      {"frame":7,"value":"dropped.png","tr":"S"},
      {"frame":7,"value":"a.png","tr":"S"}]}})");
  ASSERT_TRUE(json);
  const auto e = engine::values::read_expr<SharedStr>(*json);
  ASSERT_TRUE(e);

  engine::values::StringSet set;
  // Put in before collecting, so that the two equal constants in the tree meet a member that is
  // already there.
  const SharedStr earlier("a.png");
  set.insert(earlier);
  e->collect_strings(set);
  // One a.png and one b.png: duplicates add nothing, whether they come from the tree or from the
  // earlier insertion.
  ASSERT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.begin()->same_object(earlier));  // the member already present stays
  EXPECT_EQ(std::next(set.begin())->str(), "b.png");
}

// ---- An expression inside a record read from the text

// A record with one colour expression, read the way the scene definition reads its `fill_color`: the
// untagged failure carries the position where it leaves the record.
base::Result<std::string> read_fill(std::string_view text) {
  return base::json::read_text(text, [](base::json::Reader& r) -> base::json::ReadResult<std::string> {
    // The optional tells a missing key from a null one: null gives an engaged expression holding
    // None, so a second `fill_color` after it still counts as a duplicate.
    std::optional<Expr<OptColor>> fill;
    auto on_key = [&](std::string_view key) -> base::json::ReadStatus {
      if (key != "fill_color") return {};
      // Checked before the second value is read, so the error points at the end of the repeated
      // key and not somewhere in its value.
      if (fill) return base::fail(base::json::duplicate_field("fill_color"));
      // Malformed JSON fails here, before any expression form is tried, and so keeps its own
      // message instead of the untagged one.
      auto json = r.value();
      if (!json) return tl::make_unexpected(std::move(json).error());
      auto e = engine::values::read_expr<OptColor>(*json);
      if (!e) return tl::make_unexpected(std::move(e).error());
      fill = std::move(*e);
      return {};
    };
    // The errors returned by the callback pass through here on their way out of the record, and
    // the table below states the positions they end up with.
    TV_TRY_STATUS(r.object("struct SceneDef", on_key));
    return fill ? show(*fill) : "absent";
  });
}

struct TextCase {
  const char* name;
  const char* text;
  const char* message;
};

void PrintTo(const TextCase& c, std::ostream* os) {
  *os << c.name;
}

class ExprInText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ExprInText, FailsWithThePositionOfTheRecord) {
  const auto result = read_fill(GetParam().text);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, GetParam().message);
}

// A refused last member is reported at the closing brace: in the first row the 5 is at column 26
// and the brace at 28. With another member after it, the position is the end of the value, column
// 20 for "nope". The two-line row shows that columns restart after a newline. The syntax error
// points at the character that broke the word, the brace after `nul` at column 26.
INSTANTIATE_TEST_SUITE_P(
    Table, ExprInText,
    ::testing::Values(TextCase{"last_member_at_closing_brace", R"({"frames":1,"fill_color":5 })",
                               "data did not match any variant of untagged enum Expr at line 1 column 28"},
                      TextCase{"mid_object_after_value", R"({"fill_color":"nope", "frames":1})",
                               "data did not match any variant of untagged enum Expr at line 1 column 20"},
                      TextCase{
                          "bad_colour_inside_key_frame",
                          "{\"fill_color\":\n  {\"values\":[{\"frame\":0,\"value\":\"#12\",\"tr\":\"S\"}]}}",
                          "data did not match any variant of untagged enum Expr at line 2 column 50"},
                      TextCase{"duplicate_before_value", R"({"fill_color":null,"fill_color":5})",
                               "duplicate field `fill_color` at line 1 column 31"},
                      TextCase{"syntax_inside_expression", R"({"fill_color":{"expr":nul}})",
                               "expected ident at line 1 column 26"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExprInText, ReadsAValidExpression) {
  // The second key starts with the name of the first, so this also shows that keys are compared
  // whole and that an unknown one is passed over.
  const auto result = read_fill(R"({"fill_color":{"expr":"red"},"fill_color_note":1})");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, "inh(rgba(1,0,0,1))");
}

// ---- Colours

struct ColorCase {
  const char* name;
  const char* text;
  float r, g, b, a;
};

void PrintTo(const ColorCase& c, std::ostream* os) {
  *os << c.name;
}

class CssColor : public ::testing::TestWithParam<ColorCase> {};

// The comparison allows a few units in the last place, because channels such as 51/255 are not
// exactly 0.2 in float.
TEST_P(CssColor, ParsesToChannels) {
  const auto color = Color::parse(GetParam().text);
  ASSERT_TRUE(color) << color.error().message;
  EXPECT_FLOAT_EQ(color->color.r, GetParam().r);
  EXPECT_FLOAT_EQ(color->color.g, GetParam().g);
  EXPECT_FLOAT_EQ(color->color.b, GetParam().b);
  EXPECT_FLOAT_EQ(color->color.a, GetParam().a);
}

// Byte 128, or 80 in hex, as a channel. It is slightly more than a half, so 0.5 would not match.
constexpr float k128 = 128.0f / 255.0f;

// Short hex digits are doubled, so the alpha 8 of #0f08 becomes 88 in hex, or 136. Channels
// outside the range are clamped: 300 gives 1, -5 gives 0 and an alpha of 2 gives 1. Hues wrap
// around, so -120 degrees equals 240 and is blue, while 0.5turn is 180 degrees, cyan, and at 25%
// lightness gives 0.5 in green and blue.
INSTANTIATE_TEST_SUITE_P(
    Table, CssColor,
    ::testing::Values(
        ColorCase{"hex3", "#f00", 1, 0, 0, 1}, ColorCase{"hex4", "#0f08", 0, 1, 0, 136.0f / 255.0f},
        ColorCase{"hex6", "#336699", 0.2f, 0.4f, 0.6f, 1}, ColorCase{"hex8", "#00ff0080", 0, 1, 0, k128},
        ColorCase{"upper_hex", "#FFFFFF", 1, 1, 1, 1}, ColorCase{"named", "navy", 0, 0, k128, 1},
        ColorCase{"named_any_case_trimmed", " RebeccaPurple ", 0.4f, 0.2f, 0.6f, 1},
        ColorCase{"transparent", "transparent", 0, 0, 0, 0},
        ColorCase{"rgb_commas", "rgb(255, 128, 0)", 1, k128, 0, 1},
        ColorCase{"rgba_commas", "rgba(0,0,255,0.5)", 0, 0, 1, 0.5f},
        ColorCase{"rgb_percent_space_slash", "rgb(100% 50% 0% / 25%)", 1, 0.5f, 0, 0.25f},
        ColorCase{"rgb_clamped", "rgb(300, -5, 0, 2)", 1, 0, 0, 1},
        ColorCase{"hsl", "hsl(120, 100%, 50%)", 0, 1, 0, 1},
        ColorCase{"hsla_space", "hsla(240deg 100% 50% / 0.5)", 0, 0, 1, 0.5f},
        ColorCase{"hsl_turn", "hsl(0.5turn, 100%, 25%)", 0, 0.5f, 0.5f, 1},
        ColorCase{"hsl_negative_hue", "hsl(-120, 100%, 50%)", 0, 0, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CssColor, RejectsWhatIsNotAColour) {
  // Hex texts need 3, 4, 6 or 8 digits. Functions must keep to one separator style, so "rgb(1, 2
  // 3)" fails, and a fourth value without commas needs a slash before it.
  for (const char* text :
       {"", "#", "#ff", "#ggg", "#12345", "#1234567", "red2", "bogus", "rgb(1,2)", "rgb(1 2 3 4)",
        "rgb(1,2,3", "rgb(1, 2 3)", "rgb(a,b,c)", "rgb(1,2,3,)", "rgb(1 2 / 3 4)", "hsl(1,2,3,4,5)",
        "hsl(10px, 50%, 50%)", "rgb(nan,0,0)", "cmyk(0,0,0,0)"}) {
    const auto color = Color::parse(text);
    EXPECT_FALSE(color) << text;
    // error() may be read only on a failure, so a colour accepted by mistake is reported above and
    // the loop goes on to the next text.
    if (!color) {
      EXPECT_EQ(color.error().message, "invalid color '" + std::string(text) + "'");
    }
  }
}

}  // namespace
