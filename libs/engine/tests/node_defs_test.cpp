/*
 * Checks how JSON objects become animation nodes and how JSON values become layouts, down to the
 * exact error text and which error wins when an input has several. Two tables of named cases drive
 * this: each case holds JSON text and either the expected variant index or the expected message,
 * and one parameterised test body per table runs it. Node cases go through a helper that parses
 * the text and passes its members to the node reader, while layout cases pass the parsed value
 * straight to the layout reader. A separate test looks inside the nodes that were read, at
 * constants, nulls, strings and child lists.
 */
#include "engine/node_defs.hpp"

#include "base/json_reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <variant>

namespace {

using engine::nodes::Layout;
using engine::nodes::NodeKind;
using engine::nodes::NumberAttr;

// The members of a JSON object text, as the animation reader hands them over.
base::json::Value::Object members(const std::string& object_text) {
  // The parser has to keep repeated keys: cases such as `tag_twice` expect "duplicate field" from
  // the node reader, which sees only what this returns.
  auto value = base::json::parse(object_text);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot be
  // used in a function that returns one.
  EXPECT_TRUE(value && value->as_object()) << object_text;
  // Text that does not parse, or is not an object, gives an empty member list. The test is already
  // marked failed by then, so the reader's later "missing field" message is only a follow-on.
  return value && value->as_object() ? *value->as_object() : base::json::Value::Object{};
}

base::Result<NodeKind> read_kind(const std::string& object_text) {
  return engine::nodes::read_node_kind(members(object_text));
}

// Gives nullopt when the expression is in any form but a constant, so comparing the result with a
// number fails the expectation instead of dereferencing a null pointer.
std::optional<double> constant(const NumberAttr& attr) {
  const auto* c = std::get_if<engine::values::Expr<double>::Const>(&attr.expr.form);
  return c ? std::optional<double>(c->value) : std::nullopt;
}

// The nine keys of a rect or ellipse, all constants.
const std::string kShape =
    R"("x":10,"y":20,"width":100,"height":50,"z_level":0,"fill_color":"#ff0000","stroke_color":null,)"
    R"("stroke_width":0,"alpha":1)";
// Holds `fill_color`, so a case that puts its own `fill_color` in front of this text has that key
// twice. It has no position, `z_level` or `text`, which each case supplies or leaves out on
// purpose.
const std::string kTextStyle =
    R"("font":"serif","font_size":12,"font_weight":400,"italic":false,"fill_color":null,"stroke_color":null,)"
    R"("stroke_width":0,"alpha":1)";
// Leaves out `layout` and `children`, so that cases can test each of them absent, null or
// malformed.
const std::string kGroup =
    R"("x":0,"y":0,"width":10,"height":10,"alpha":1,"rotation":0,"pivot_x":0,"pivot_y":0,"scale_x":1,)"
    R"("scale_y":1,"z_level":0,"clip_x":0,"clip_y":0,"clip_w":1,"clip_h":1)";
const std::string kBox = R"("x":0,"y":0,"width":10,"height":10,"z_level":0,"alpha":1)";

// ---- Node kinds -------------------------------------------------------------------------------------------

struct KindCase {
  // Becomes the last part of the gtest name, so it must be unique in the table and use only
  // letters, digits and underscores.
  const char* name;
  std::string object;
  // Not looked at when `message` is set; the error cases pass 0 just to reach the next member.
  std::size_t index;  // the kind read, when `message` is empty
  std::string message = {};
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of `KindCase`.
// Without it, a failing parameter is printed as raw bytes.
void PrintTo(const KindCase& c, std::ostream* os) {
  *os << c.name;
}

class NodeKindReading : public ::testing::TestWithParam<KindCase> {};

// An empty `message` means the read must succeed. The text is compared in full, so rewording an
// error in the reader breaks the matching cases.
TEST_P(NodeKindReading, ReadsTheKindOrReportsTheFirstErrorInCheckOrder) {
  const KindCase& c = GetParam();
  const auto kind = read_kind(c.object);
  if (c.message.empty()) {
    ASSERT_TRUE(kind) << kind.error().message;
    EXPECT_EQ(kind->index(), c.index);
  } else {
    // The streamed text is evaluated only when the assertion fails, which is exactly when `kind`
    // holds a value, so the dereference is valid.
    ASSERT_FALSE(kind) << "read as kind " << kind->index();
    EXPECT_EQ(kind.error().message, c.message);
  }
}

// The tags stand in variant order, so a tag's place, counted from 0, is the index that cases
// expect: `rect` is 1, `cubic` is 9, `layer` is 12. A new kind changes this list and also the 13
// in the out-of-range case.
const std::string kAllTags =
    "one of `group`, `rect`, `ellipse`, `path`, `text`, `t_group`, `t_span`, `move`, `line`, `cubic`, "
    "`close`, "
    "`image`, `layer`";

// Several cases hold two faults to pin the check order. A bad tag wins over a bad `x`. With `x`
// malformed and `z_level` absent, the absent key is reported; add `z_level` and the `x` error
// appears. A text node lacking `z_level` or `y` reports that before its repeated `fill_color`, so
// its own keys are checked before the style keys. Absent and null also differ: a group without
// `children` is read as kind 0, but `"children":null` is an error.
INSTANTIATE_TEST_SUITE_P(
    Table, NodeKindReading,
    ::testing::Values(
        // The tag
        KindCase{"rect_with_unknown_key", R"({"kind":"rect",)" + kShape + R"(,"note":"ignored"})", 1},
        KindCase{"tag_written_last", "{" + kShape + R"(,"kind":"ellipse"})", 2},
        KindCase{"tag_as_index", R"({"kind":1,)" + kShape + "}", 1},
        KindCase{"tag_index_out_of_range", R"({"kind":13,)" + kShape + "}", 0,
                 "invalid value: integer `13`, expected variant index 0 <= i < 13"},
        KindCase{"unknown_tag", R"({"kind":"Rect",)" + kShape + "}", 0,
                 "unknown variant `Rect`, expected " + kAllTags},
        KindCase{"tag_of_other_type", R"({"kind":true,)" + kShape + "}", 0,
                 "invalid type: boolean `true`, expected variant identifier"},
        KindCase{"negative_tag", R"({"kind":-1})", 0,
                 "invalid type: integer `-1`, expected variant identifier"},
        KindCase{"no_tag", "{" + kShape + "}", 0, "missing field `kind`"},
        KindCase{"tag_twice", R"({"kind":"rect",)" + kShape + R"(,"kind":"rect"})", 0,
                 "duplicate field `kind`"},
        KindCase{"tag_errors_come_first", R"({"x":{},"kind":"blob"})", 0,
                 "unknown variant `blob`, expected " + kAllTags},
        // Required and repeated keys
        KindCase{"rect_without_fill_color",
                 R"({"kind":"rect","x":10,"y":20,"width":100,"height":50,)"
                 R"("z_level":0,"stroke_color":null,"stroke_width":0,"alpha":1})",
                 0, "missing field `fill_color`"},
        KindCase{"rect_with_x_twice", R"({"kind":"rect","x":1,)" + kShape + "}", 0, "duplicate field `x`"},
        KindCase{"rect_bad_x_is_reported_after_missing_z_level",
                 R"({"kind":"rect","x":{"bad":1},"y":20,"width":100,"height":50,"fill_color":"#ff0000",)"
                 R"("stroke_color":null,"stroke_width":0,"alpha":1})",
                 0, "missing field `z_level`"},
        KindCase{"rect_bad_x",
                 R"({"kind":"rect","x":{"bad":1},"y":20,"width":100,"height":50,"z_level":0,)"
                 R"("fill_color":"#ff0000","stroke_color":null,"stroke_width":0,"alpha":1})",
                 0, "data did not match any variant of untagged enum Expr"},
        KindCase{"group_without_children", R"({"kind":"group",)" + kGroup + R"(,"layout":{"kind":"center"}})",
                 0},
        KindCase{"group_without_layout", R"({"kind":"group",)" + kGroup + "}", 0, "missing field `layout`"},
        KindCase{"group_children_null",
                 R"({"kind":"group",)" + kGroup + R"(,"layout":["center"],"children":null})", 0,
                 "invalid type: null, expected a sequence"},
        KindCase{"group_child_negative",
                 R"({"kind":"group",)" + kGroup + R"(,"layout":["center"],"children":[-1]})", 0,
                 "invalid value: integer `-1`, expected u32"},
        KindCase{"text_without_highlighting", R"({"kind":"text","x":0,"y":0,"z_level":0,)" + kTextStyle + "}",
                 4},
        KindCase{"text_theme_of_other_type",
                 R"({"kind":"text","x":0,"y":0,"z_level":0,"sh_theme":3,)" + kTextStyle + "}", 0,
                 "invalid type: integer `3`, expected a string"},
        KindCase{"text_fill_color_twice",
                 R"({"kind":"text","x":0,"y":0,"z_level":0,"fill_color":"red",)" + kTextStyle + "}", 0,
                 "duplicate field `fill_color`"},
        KindCase{"text_own_keys_before_style",
                 R"({"kind":"text","x":0,"y":0,"fill_color":"red",)" + kTextStyle + "}", 0,
                 "missing field `z_level`"},
        KindCase{"text_position_before_style",
                 R"({"kind":"text","x":0,"z_level":0,"fill_color":"red",)" + kTextStyle + "}", 0,
                 "missing field `y`"},
        KindCase{"t_group", R"({"kind":"t_group","children":[1],)" + kTextStyle + "}", 5},
        KindCase{"t_span_without_font",
                 R"({"kind":"t_span","text":"a","font_size":12,"font_weight":400,"italic":false,)"
                 R"("fill_color":null,"stroke_color":null,"stroke_width":0,"alpha":1})",
                 0, "missing field `font`"},
        KindCase{"t_span_without_text", R"({"kind":"t_span",)" + kTextStyle + "}", 0, "missing field `text`"},
        KindCase{"move_without_y", R"({"kind":"move","x":1})", 0, "missing field `y`"},
        KindCase{"cubic", R"({"kind":"cubic","x":1,"y":2,"c1_x":0,"c1_y":0,"c2_x":0,"c2_y":0})", 9},
        KindCase{"close_ignores_every_other_key", R"({"kind":10,"x":{},"children":null})", 10},
        KindCase{"image_keep_aspect_number",
                 R"({"kind":"image",)" + kBox + R"(,"path":"a.png","keep_aspect":1})", 0,
                 "data did not match any variant of untagged enum Expr"},
        KindCase{"layer", R"({"kind":"layer",)" + kBox + R"(,"layer_name":"eyes"})", 12},
        KindCase{"layer_name_null", R"({"kind":"layer",)" + kBox + R"(,"layer_name":null})", 0,
                 "invalid type: null, expected a string"},
        KindCase{"layer_name_animated", R"({"kind":"layer",)" + kBox + R"(,"layer_name":{"values":[]}})", 0,
                 "invalid type: map, expected a string"},
        KindCase{"layer_without_name", R"({"kind":"layer",)" + kBox + "}", 0, "missing field `layer_name`"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NodeKind, KeepsValuesListsAndPlainStringsAsWritten) {
  const auto rect = read_kind(R"({"kind":"rect",)" + kShape + "}");
  ASSERT_TRUE(rect) << rect.error().message;
  const auto& r = std::get<engine::nodes::Rect>(*rect);
  EXPECT_EQ(constant(r.position.x), 10.0);
  EXPECT_EQ(constant(r.size.height), 50.0);
  // `constant` handles only numbers, so the colour is unpacked by hand. A JSON null must come out
  // as a constant whose value is nullopt: the pointer check proves the first half, the value check
  // the second.
  const auto* stroke =
      std::get_if<engine::values::Expr<engine::values::OptColor>::Const>(&r.style.stroke_color.expr.form);
  ASSERT_NE(stroke, nullptr);
  EXPECT_EQ(stroke->value, std::nullopt);

  const auto text =
      read_kind(R"({"kind":"text","x":0,"y":0,"z_level":0,"sh_language":"python","sh_theme":null,)" +
                kTextStyle + R"(,"children":[3,1,3]})");
  ASSERT_TRUE(text) << text.error().message;
  const auto& t = std::get<engine::nodes::Text>(*text);
  ASSERT_TRUE(t.sh_language);
  EXPECT_EQ(*t.sh_language, "python");
  // An explicit null is accepted here and reads as no theme, unlike `layer_name`, where null is an
  // error.
  EXPECT_EQ(t.sh_theme, std::nullopt);
  // Order and repeats are both kept: [3,1,3] stays three entries, neither sorted nor reduced to
  // two.
  EXPECT_EQ(t.children, (std::vector<engine::basictypes::NodeId>{{3}, {1}, {3}}));
  EXPECT_EQ(engine::nodes::children_of(*text).size(), 3u);
  // A rect has no child list, and `children_of` answers with an empty range for it rather than
  // failing.
  EXPECT_TRUE(engine::nodes::children_of(*rect).empty());
}

// ---- Layouts ----------------------------------------------------------------------------------------------
struct LayoutCase {
  const char* name;
  std::string json;
  // The default lets a case give only a name and JSON, which then means a successful read as
  // Center.
  std::size_t index = 0;  // Center, Column, Row, when `message` is empty
  std::string message = {};
};

void PrintTo(const LayoutCase& c, std::ostream* os) {
  *os << c.name;
}

class LayoutReading : public ::testing::TestWithParam<LayoutCase> {};

// The JSON itself must parse in every case, even those expecting an error, so that the message
// compared comes from `read_layout` and not from the parser.
TEST_P(LayoutReading, ReadsObjectAndArrayForms) {
  const LayoutCase& c = GetParam();
  const auto json = base::json::parse(c.json);
  ASSERT_TRUE(json) << json.error().message;
  const auto layout = engine::nodes::read_layout(*json);
  if (!c.message.empty()) {
    ASSERT_FALSE(layout);
    EXPECT_EQ(layout.error().message, c.message);
    // Error cases stop here, since `layout` holds no value to inspect below.
    return;
  }
  ASSERT_TRUE(layout) << layout.error().message;
  ASSERT_EQ(layout->value.index(), c.index);
  // Generic because Row and Column are separate types that share the member names `gap` and
  // `align`.
  auto gap_align = [](const auto& l) { return std::pair(constant(l.gap), constant(l.align)); };
  // Every row or column case that succeeds must therefore use gap 4 and align 0.5. Center matches
  // neither branch, so only its index is checked.
  if (const auto* row = std::get_if<Layout::Row>(&layout->value)) {
    EXPECT_EQ(gap_align(*row), std::pair(std::optional(4.0), std::optional(0.5)));
  }
  if (const auto* column = std::get_if<Layout::Column>(&layout->value)) {
    EXPECT_EQ(gap_align(*column), std::pair(std::optional(4.0), std::optional(0.5)));
  }
}

// In the array form the tag comes first and is not counted in the reported length: `["column",4]`
// has length 1 and `["row",4,0.5,1]` has length 3. Fields are read before surplus ones are
// noticed, so `["row",4,"x",1]` reports the bad `"x"` and not its length. The object form ignores
// unknown keys, whereas `["center",1]` is rejected for its extra element.
INSTANTIATE_TEST_SUITE_P(
    Table, LayoutReading,
    ::testing::Values(
        LayoutCase{"row_object_with_extra_key", R"({"kind":"row","gap":4,"align":0.5,"note":1})", 2},
        LayoutCase{"column_object_tag_last", R"({"align":0.5,"gap":4,"kind":"column"})", 1},
        LayoutCase{"center_object_ignores_gap", R"({"kind":"center","gap":4})", 0},
        LayoutCase{"row_object_without_align", R"({"kind":"row","gap":4})", 0, "missing field `align`"},
        LayoutCase{"row_object_gap_twice", R"({"kind":"row","gap":4,"gap":5,"align":0})", 0,
                   "duplicate field `gap`"},
        LayoutCase{"object_without_tag", R"({"gap":4,"align":0.5})", 0, "missing field `kind`"},
        LayoutCase{"object_tag_out_of_range", R"({"kind":3})", 0,
                   "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        LayoutCase{"object_unknown_tag", R"({"kind":"grid"})", 0,
                   "unknown variant `grid`, expected one of `center`, `column`, `row`"},
        LayoutCase{"row_array", R"(["row",4,0.5])", 2},
        LayoutCase{"row_array_tag_as_index", R"([2,4,0.5])", 2},
        LayoutCase{"column_array_too_short", R"(["column",4])", 0,
                   "invalid length 1, expected struct variant Layout::Column with 2 elements"},
        LayoutCase{"row_array_empty_fields", R"(["row"])", 0,
                   "invalid length 0, expected struct variant Layout::Row with 2 elements"},
        LayoutCase{"row_array_too_long", R"(["row",4,0.5,1])", 0,
                   "invalid length 3, expected 2 elements in sequence"},
        LayoutCase{"row_array_bad_field_before_length", R"(["row",4,"x",1])", 0,
                   "data did not match any variant of untagged enum Expr"},
        LayoutCase{"center_array", R"(["center"])", 0},
        LayoutCase{"center_array_with_field", R"(["center",1])", 0,
                   "invalid length 1, expected 0 elements in sequence"},
        LayoutCase{"empty_array", "[]", 0, "missing field `kind`"},
        LayoutCase{"bare_string", R"("row")", 0,
                   "invalid type: string \"row\", expected internally tagged enum Layout"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
