/*
 * Pins the exact JSON text of scenes: number and colour forms, key order, escaping, and which keys
 * are left out. Parts of a tree go through json_of(), which calls write_json() on a fresh string,
 * and whole scenes go through to_json(). Comparisons are on text, so a moved key or an added space
 * fails. A recurring theme is the difference between an inherited field, whose key is omitted, and
 * a set field, whose key is written even when its value is a default or no colour.
 */
#include "renderer_core/scene_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <string>

namespace renderer_core::scene {
namespace {

// The writer appends to `out` by reference, so `out` is declared first and outlives it. One
// template serves nodes and text children alike, as the overload of write_json() is chosen by the
// type of the value.
template <class T>
std::string json_of(const T& value) {
  std::string out;
  base::json::Writer writer(out);
  write_json(writer, value);
  return out;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Inherited fields are not written, so anything built with this style shows no style keys, and a
// test can then set the one field it is about. A default TextStyle would not do: its fields count
// as set and would all appear.
TextStyle all_inherited() {
  TextStyle s;
  s.fill_color = Inheritable<OptColor>::inherited(Color{1, 0, 0, 1});
  s.stroke_color = Inheritable<OptColor>::inherited(std::nullopt);
  s.stroke_width = Inheritable<double>::inherited(1.0);
  s.alpha = Inheritable<double>::inherited(1.0);
  s.font_family = Inheritable<SharedStr>::inherited(SharedStr("serif"));
  s.font_size = Inheritable<double>::inherited(12.0);
  s.font_weight = Inheritable<double>::inherited(400.0);
  s.italic = Inheritable<bool>::inherited(false);
  return s;
}

struct NumberCase {
  std::string name;
  double value;
  std::string expected;
  friend void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }
};
class NumberForm : public ::testing::TestWithParam<NumberCase> {};

// Through a rect's "x", so the test also pins that scene numbers take the double form.
TEST_P(NumberForm, WrittenAsRectX) {
  const Node node{1, Rect{GetParam().value, 0, 0, 0, {}, {}}};
  const std::string json = json_of(node);
  // Cuts the text off before the "y" key, so the rows depend on the start of the object only and
  // not on the other rect fields.
  EXPECT_EQ(json.substr(0, json.find(",\"y\"")), "{\"id\":1,\"kind\":\"rect\",\"x\":" + GetParam().expected);
}

// The rows sit on both sides of each switch of form: 1e15 is plain and 1e16 has an exponent, 1e-5
// is plain and 1e-6 has an exponent. Whole numbers keep ".0". The sum 0.1 + 0.2 needs 17 digits to
// read back as the same double. JSON has no literal for NaN or infinity, so these become null.
INSTANTIATE_TEST_SUITE_P(
    SceneJson, NumberForm,
    ::testing::Values(NumberCase{"zero", 0.0, "0.0"}, NumberCase{"negative_zero", -0.0, "-0.0"},
                      NumberCase{"whole", 1920.0, "1920.0"}, NumberCase{"fraction", 123.456, "123.456"},
                      NumberCase{"ten_to_15_plain", 1e15, "1000000000000000.0"},
                      NumberCase{"ten_to_16_exponent", 1e16, "1e+16"},
                      NumberCase{"ten_to_minus_5_plain", 1e-5, "0.00001"},
                      NumberCase{"ten_to_minus_6_exponent", 1e-6, "1e-6"},
                      NumberCase{"large_exponent", 1.5e300, "1.5e+300"},
                      NumberCase{"shortest_round_trip", 0.1 + 0.2, "0.30000000000000004"},
                      NumberCase{"nan", kNaN, "null"}, NumberCase{"infinity", kInf, "null"},
                      NumberCase{"negative_infinity", -kInf, "null"}),
    [](const auto& info) { return info.param.name; });

struct ColorCase {
  std::string name;
  Color color;
  std::string expected;
  friend void PrintTo(const ColorCase& c, std::ostream* os) { *os << c.name; }
};
class ColorForm : public ::testing::TestWithParam<ColorCase> {};

TEST_P(ColorForm, Hex) {
  EXPECT_EQ(format_color(GetParam().color), GetParam().expected);
}

constexpr float kFNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kFInf = std::numeric_limits<float>::infinity();

// A channel is clamped to 0..1, scaled by 255 and rounded: 0.5 gives 127.5, then 128, or 80 in
// hex. Whether alpha is written depends on the rounded value: 0.999 gives 254.7, then 255, and the
// digits are dropped, while 0.99 gives 252, or fc. NaN becomes 0, so a NaN alpha reads as
// transparent, not as opaque.
INSTANTIATE_TEST_SUITE_P(
    SceneJson, ColorForm,
    ::testing::Values(ColorCase{"opaque_six_digits", {1, 0.5f, 0, 1}, "#ff8000"},
                      ColorCase{"alpha_0_999_rounds_to_opaque", {0, 0, 0, 0.999f}, "#000000"},
                      ColorCase{"alpha_0_99_eight_digits", {0, 0, 0, 0.99f}, "#000000fc"},
                      ColorCase{"transparent", {1, 1, 1, 0}, "#ffffff00"},
                      ColorCase{"channels_out_of_range_clamp", {1.5f, -0.5f, 300, 1}, "#ff00ff"},
                      ColorCase{"infinities_clamp", {kFInf, -kFInf, 0, 1}, "#ff0000"},
                      ColorCase{"nan_channel_is_zero", {kFNaN, 1, 1, 1}, "#00ffff"},
                      ColorCase{"nan_alpha_is_zero", {1, 1, 1, kFNaN}, "#ffffff00"}),
    [](const auto& info) { return info.param.name; });

struct ShapeCase {
  std::string name;
  // A function and not a finished string, so the tree is built and written while the test runs,
  // and each row can pick json_of() or to_json().
  std::function<std::string()> write;
  std::string expected;
  friend void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }
};
class ObjectShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ObjectShape, ExactText) {
  EXPECT_EQ(GetParam().write(), GetParam().expected);
}

// The one child makes the place of "z_level" visible: the rows show that it comes before
// "children" in a group and is missing altogether when inherited.
Node group_with(Inheritable<double> z_level) {
  Group g;
  g.z_level = z_level;
  g.children.emplace_back(2, Rect{});
  return Node{1, std::move(g)};
}

// Style and child are fully inherited, so the output differs only by the three arguments. Here
// "z_level" follows "children", unlike in a group.
Node text_with(std::optional<SharedStr> language, std::optional<SharedStr> theme, Inheritable<double> z) {
  Text t;
  t.style = all_inherited();
  t.sh_language = std::move(language);
  t.sh_theme = std::move(theme);
  t.children.emplace_back(TextSpanData{3, SharedStr("a"), all_inherited()});
  t.z_level = z;
  return Node{1, std::move(t)};
}

// The text of a default Rect with id 2, the child that group_with() adds. Its z level appears as
// 0.0 because a default level counts as set.
const std::string kRect2 =
    R"({"id":2,"kind":"rect","x":0.0,"y":0.0,"width":0.0,"height":0.0,"fill_color":null,)"
    R"("stroke_color":null,"stroke_width":0.0,"alpha":1.0,"z_level":0.0})";
// Ends with a comma after "clip_h", the last key before the optional "z_level", so a row can
// continue with either "z_level" or "children".
const std::string kGroupHead =
    R"({"id":1,"kind":"group","x":0.0,"y":0.0,"width":0.0,"height":0.0,"alpha":1.0,"scale_x":1.0,)"
    R"("scale_y":1.0,"rotation":0.0,"pivot_x":0.0,"pivot_y":0.0,"clip_x":0.0,"clip_y":0.0,"clip_w":1.0,)"
    R"("clip_h":1.0,)";

INSTANTIATE_TEST_SUITE_P(
    SceneJson, ObjectShape,
    ::testing::Values(
        ShapeCase{"group_inherited_z_level_left_out",
                  [] { return json_of(group_with(Inheritable<double>::inherited(3))); },
                  kGroupHead + R"("children":[)" + kRect2 + "]}"},
        ShapeCase{"group_z_level_before_children",
                  [] { return json_of(group_with(Inheritable<double>::set(3))); },
                  kGroupHead + R"("z_level":3.0,"children":[)" + kRect2 + "]}"},
        ShapeCase{
            "text_z_level_after_children_language_only",
            [] { return json_of(text_with(SharedStr("rs"), std::nullopt, Inheritable<double>::set(2))); },
            R"({"id":1,"kind":"text","x":0.0,"y":0.0,"sh_language":"rs",)"
            R"("children":[{"kind":"t_span","id":3,"text":"a"}],"z_level":2.0})"},
        ShapeCase{
            "text_without_highlighting_or_z_level",
            [] { return json_of(text_with(std::nullopt, std::nullopt, Inheritable<double>::inherited(2))); },
            R"({"id":1,"kind":"text","x":0.0,"y":0.0,"children":[{"kind":"t_span","id":3,"text":"a"}]})"},
        ShapeCase{"text_style_set_keys_in_order",
                  [] {
                    TextStyle s;  // every field set; a set colour that is none is null
                    s.fill_color = Inheritable<OptColor>::set(std::nullopt);
                    // Alpha 0.5 rounds to 80 in hex, so the colour has eight digits. Stroke width,
                    // alpha, font size and weight are left untouched and are written as 0.0.
                    s.stroke_color = Inheritable<OptColor>::set(Color{0, 0, 1, 0.5f});
                    s.font_family = Inheritable<SharedStr>::set(SharedStr("DejaVu Sans, monospace"));
                    s.italic = Inheritable<bool>::set(true);
                    // Text children put "kind" before "id", as path commands do, while nodes put
                    // "id" first.
                    return json_of(TextChild{TextGroup{4, s, {}}});
                  },
                  R"({"kind":"t_group","id":4,"fill_color":null,"stroke_color":"#0000ff80",)"
                  R"("stroke_width":0.0,"alpha":0.0,"font_family":"DejaVu Sans, monospace",)"
                  R"("font_size":0.0,"font_weight":0.0,"italic":true,"children":[]})"},
        ShapeCase{
            "rect_without_fill_or_stroke",
            [] {
              // Both colours are none and are written as null, while the inherited z level leaves
              // no key behind. The two kinds of absence must not be mixed up.
              Rect r{1, 2, 3, 4, {std::nullopt, std::nullopt, 1.5, 0.5}, Inheritable<double>::inherited(0)};
              return json_of(Node{9, r});
            },
            R"({"id":9,"kind":"rect","x":1.0,"y":2.0,"width":3.0,"height":4.0,)"
            R"("fill_color":null,"stroke_color":null,"stroke_width":1.5,"alpha":0.5})"},
        ShapeCase{"image_without_layers",
                  [] {
                    Image i;
                    i.path = SharedStr("a.png");
                    // The list is held through a shared pointer. Here it points to an empty list;
                    // in the next row it is null, and both must give "[]".
                    i.all_svg_layers = std::make_shared<const std::vector<SharedStr>>();
                    return json_of(Node{5, i});
                  },
                  R"({"id":5,"kind":"image","x":0.0,"y":0.0,"width":0.0,"height":0.0,"alpha":1.0,)"
                  R"("z_level":0.0,"path":"a.png","keep_aspect":false,"layers":[],"hidden_layers":[],)"
                  R"("all_svg_layers":[]})"},
        ShapeCase{"image_null_layer_list_reads_empty",
                  [] {
                    // A default Image has no list behind the pointer, so the writer must not
                    // dereference it unchecked. Only the text from that key to the end is
                    // compared.
                    const std::string json = json_of(Node{5, Image{}});
                    return json.substr(json.find("\"all_svg"));
                  },
                  R"("all_svg_layers":[]})"},
        ShapeCase{
            "string_escaping",
            [] {
              return json_of(TextChild{
                  TextSpanData{1, SharedStr("l1\n\"q\"\\\t\x01\x1f/\x7f\xc3\xa9"), all_inherited()}});
            },
            "{\"kind\":\"t_span\",\"id\":1,\"text\":\"l1\\n\\\"q\\\"\\\\\\t\\u0001\\u001f/\x7f\xc3\xa9\"}"},
        ShapeCase{"empty_scene_keeps_size_and_background",
                  [] {
                    return to_json(Scene{1920, 1080, Color{0, 0, 0, 1}, {}});
                  },
                  R"({"width":1920.0,"height":1080.0,"fill_color":"#000000","children":[]})"}),
    [](const auto& info) { return info.param.name; });

// Every node kind, text child kind and path command kind in one tree.
TEST(SceneJson, FullTreeGolden) {
  Scene scene{640, 360.5, Color{1, 1, 1, 1}, {}};

  Group group;
  // Only some fields are assigned in these nodes; the others appear in the expected text with
  // their defaults, so a changed default fails this test too.
  group.x = 10;
  group.width = 100;
  group.height = 50;
  group.alpha = 0.5;
  group.rotation = 45;
  group.pivot_x = 0.5;
  group.clip_w = 0.25;
  group.z_level = Inheritable<double>::set(1);
  // The trailing empty braces give the default z level, which counts as set and is written as 0.0.
  group.children.emplace_back(11, Ellipse{1, 2, 3, 4, {Color{0, 1, 0, 1}, Color{0, 0, 0, 0.5f}, 2, 1}, {}});
  scene.children.emplace_back(10, std::move(group));

  Path path;
  path.style = {std::nullopt, Color{1, 0, 0, 1}, 3, 1};
  // Inherited, so the path object has no "z_level" key in the expected text.
  path.z_level = Inheritable<double>::inherited(5);
  path.crop_end = 0.75;
  // The cubic takes its end point first and then the two control points, in the order of the
  // written keys: x, y, c1_x, c1_y, c2_x, c2_y.
  path.children = {MoveCommand{21, 0, 0}, LineCommand{22, 10, 0}, CubicCommand{23, 10, 10, 1, 2, -1, -2},
                   CloseCommand{24}};
  scene.children.emplace_back(20, std::move(path));

  Text text;
  text.x = 5;
  text.y = 6;
  text.style = all_inherited();
  // The single set field among inherited ones, so "font_size" is the only style key of the text;
  // the group below shows only "italic" in the same way.
  text.style.font_size = Inheritable<double>::set(24);
  text.sh_language = SharedStr("py");
  text.sh_theme = SharedStr("InspiredGitHub");
  TextStyle group_style = all_inherited();
  group_style.italic = Inheritable<bool>::set(true);
  TextGroup line{31, group_style, {}};
  line.children.emplace_back(TextSpanData{32, SharedStr("x = 1"), all_inherited()});
  text.children.emplace_back(std::move(line));
  text.children.emplace_back(TextSpanData{33, SharedStr(""), all_inherited()});
  text.z_level = Inheritable<double>::set(-1);
  scene.children.emplace_back(30, std::move(text));

  Image image;
  image.width = 64;
  image.height = 32;
  image.path = SharedStr("assets/pic.svg");
  image.keep_aspect = true;
  // The layer's inherited z level is left out as well, so its object ends with "alpha".
  image.layers.push_back({41, SharedStr("eyes"), 1.5, -2, 10, 20, 0.25, Inheritable<double>::inherited(0)});
  image.hidden_layers = {SharedStr("mouth")};
  image.all_svg_layers =
      std::make_shared<const std::vector<SharedStr>>(std::vector{SharedStr("eyes"), SharedStr("mouth")});
  scene.children.emplace_back(40, std::move(image));

  // 0.25 * 255 = 63.75 rounds to 64, which gives the final 40 in "#00000040".
  scene.children.emplace_back(50, Rect{0, 0, 640, 360, {Color{0, 0, 0, 0.25f}, std::nullopt, 0, 1}, {}});

  // Siblings are written in list order and are not sorted by level: the text at level -1 still
  // follows the group at level 1.
  EXPECT_EQ(
      to_json(scene),
      R"({"width":640.0,"height":360.5,"fill_color":"#ffffff","children":[)"
      R"({"id":10,"kind":"group","x":10.0,"y":0.0,"width":100.0,"height":50.0,"alpha":0.5,)"
      R"("scale_x":1.0,"scale_y":1.0,"rotation":45.0,"pivot_x":0.5,"pivot_y":0.0,"clip_x":0.0,)"
      R"("clip_y":0.0,"clip_w":0.25,"clip_h":1.0,"z_level":1.0,"children":[)"
      R"({"id":11,"kind":"ellipse","x":1.0,"y":2.0,"width":3.0,"height":4.0,"fill_color":"#00ff00",)"
      R"("stroke_color":"#00000080","stroke_width":2.0,"alpha":1.0,"z_level":0.0}]},)"
      R"({"id":20,"kind":"path","fill_color":null,"stroke_color":"#ff0000","stroke_width":3.0,)"
      R"("alpha":1.0,"crop_start":0.0,"crop_end":0.75,"children":[)"
      R"({"kind":"move","id":21,"x":0.0,"y":0.0},{"kind":"line","id":22,"x":10.0,"y":0.0},)"
      R"({"kind":"cubic","id":23,"x":10.0,"y":10.0,"c1_x":1.0,"c1_y":2.0,"c2_x":-1.0,"c2_y":-2.0},)"
      R"({"kind":"close","id":24}]},)"
      R"({"id":30,"kind":"text","x":5.0,"y":6.0,"font_size":24.0,"sh_language":"py",)"
      R"("sh_theme":"InspiredGitHub","children":[)"
      R"({"kind":"t_group","id":31,"italic":true,"children":[{"kind":"t_span","id":32,"text":"x = 1"}]},)"
      R"({"kind":"t_span","id":33,"text":""}],"z_level":-1.0},)"
      R"({"id":40,"kind":"image","x":0.0,"y":0.0,"width":64.0,"height":32.0,"alpha":1.0,)"
      R"("z_level":0.0,"path":"assets/pic.svg","keep_aspect":true,"layers":[)"
      R"({"id":41,"layer_name":"eyes","x":1.5,"y":-2.0,"width":10.0,"height":20.0,"alpha":0.25}],)"
      R"("hidden_layers":["mouth"],"all_svg_layers":["eyes","mouth"]},)"
      R"({"id":50,"kind":"rect","x":0.0,"y":0.0,"width":640.0,"height":360.0,"fill_color":"#00000040",)"
      R"("stroke_color":null,"stroke_width":0.0,"alpha":1.0,"z_level":0.0}]})");
}

TEST(SceneJson, InheritableWriterRefusesInheritedState) {
  std::string out;
  base::json::Writer writer(out);
  EXPECT_TRUE(write_inheritable(writer, Inheritable<double>::set(2)).has_value());
  // The refusal must come before any output. The buffer still holds only the "2.0" of the accepted
  // value, so a caller that handles the error is not left with a half-written number.
  const auto refused = write_inheritable(writer, Inheritable<bool>::inherited(true));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Inherited fields must be skipped via skip_serializing_if");
  EXPECT_EQ(out, "2.0");
}

// The engine links a flat node list, so chains this deep are reachable; the writer must not recurse.
TEST(SceneJson, DeepChainsWriteWithoutRecursion) {
  constexpr int kDepth = 10'000;
  Node root{0, Group{}};
  // Follows the innermost group. Each list gets exactly one element, added before the pointer
  // steps into it, so no later growth moves the node that `tail` points to.
  Group* tail = &std::get<Group>(root.kind);
  for (int i = 1; i < kDepth; ++i) {
    tail->children.emplace_back(i, Group{});
    tail = &std::get<Group>(tail->children.back().kind);
  }
  TextGroup text_root{0, all_inherited(), {}};
  // The same kind of chain for text groups, which nest through TextChild and not through Node. It
  // is finished before text_root is moved into the text node.
  TextGroup* text_tail = &text_root;
  for (int i = 1; i < kDepth; ++i) {
    text_tail->children.emplace_back(TextGroup{0, all_inherited(), {}});
    text_tail = &std::get<TextGroup>(text_tail->children.back().value);
  }
  Text text;
  text.children.emplace_back(std::move(text_root));
  text.z_level = Inheritable<double>::set(7);
  // Hangs the text under the innermost group, so one write has to go down 10,000 groups and then
  // 10,000 text groups.
  tail->children.emplace_back(kDepth, std::move(text));
  Scene scene{1, 1, {}, {}};
  // Moved only when both chains are complete, as `tail` is not used after this.
  scene.children.push_back(std::move(root));

  const std::string json = to_json(scene);
  const std::string innermost = R"({"kind":"t_group","id":0,"children":[]})";
  std::string tail_text = innermost;
  // The innermost group closes itself, so 9,999 parents remain, each closed by "]}". The text node
  // then closes its own list and writes its level after it, which shows that keys due after the
  // children are not lost on the way back up.
  for (int i = 1; i < kDepth; ++i) tail_text += "]}";
  tail_text += R"(],"z_level":7.0})";
  EXPECT_NE(json.find(tail_text), std::string::npos);
  // The end of the text comes from the outer groups and the scene itself, so a writer that stopped
  // early would fail here.
  EXPECT_EQ(json.substr(json.size() - 6), "]}]}]}");
  std::size_t groups = 0;
  // The quote before "group" keeps "t_group" out of the count, so only the 10,000 scene groups are
  // found.
  for (std::size_t at = json.find("\"kind\":\"group\""); at != std::string::npos;
       at = json.find("\"kind\":\"group\"", at + 1))
    ++groups;
  EXPECT_EQ(groups, static_cast<std::size_t>(kDepth));
}

}  // namespace
}  // namespace renderer_core::scene
