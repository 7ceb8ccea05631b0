#include "engine/layout.hpp"

#include "engine/animdef.hpp"
#include "engine/eval.hpp"
#include "engine/node_defs.hpp"
#include "support/anim_builder.hpp"
#include "support/golden.hpp"
#include "support/test_fonts.hpp"
#include "support/worker_stack.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using engine::eval::EvalCtx;
using engine::nodes::Node;
using engine_test::Fields;
using engine_test::node;
using engine_test::scene;
using NodeId = engine::basictypes::NodeId;

// Fixture fonts only: "Tarni Sans" advances 0.5 em and its lines are 1 em high, so at size 10 every glyph is
// 5 wide and every line 10 high.
class LayoutTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { renderer_core::test_fonts::init_with_fixture_fonts(); }

  void load(const std::vector<std::string>& nodes, const std::string& roots,
            const Fields& scene_fields = {}) {
    def_ = engine_test::load(scene(nodes, roots, scene_fields));
    ASSERT_FALSE(def_.scenes.empty());
  }
  [[nodiscard]] EvalCtx ctx(std::uint32_t frame = 0) const { return EvalCtx(def_.scenes.front(), frame); }
  [[nodiscard]] const Node& at(std::uint32_t id) const { return def_.scenes.front().nodes.at(NodeId{id}); }

  [[nodiscard]] double width(std::uint32_t id, std::uint32_t frame = 0) const {
    auto c = ctx(frame);
    auto w = at(id).default_width(c);
    EXPECT_TRUE(w) << w.error().message;
    return w.value_or(-1);
  }
  [[nodiscard]] double height(std::uint32_t id) const {
    auto c = ctx();
    auto h = at(id).default_height(c);
    EXPECT_TRUE(h) << h.error().message;
    return h.value_or(-1);
  }
  [[nodiscard]] base::Result<double> x(std::uint32_t id, std::uint32_t frame = 0) const {
    auto c = ctx(frame);
    return Node::default_x(NodeId{id}, c);
  }
  [[nodiscard]] base::Result<double> y(std::uint32_t id) const {
    auto c = ctx();
    return Node::default_y(NodeId{id}, c);
  }

  engine::animdef::AnimationDef def_;
};

std::string call(const char* fn, std::uint32_t id) {
  return std::string(R"({"fn":")") + fn + R"(","node":)" + std::to_string(id) + "}";
}

std::string layout(const char* kind, double gap, double align) {
  return std::string(R"({"kind":")") + kind + R"(","gap":)" + std::to_string(gap) + R"(,"align":)" +
         std::to_string(align) + "}";
}

// A call that fails if it is ever evaluated.
const std::string kFailing = call("default_x", 999);

std::string rect(std::uint32_t id, double w, double h, const Fields& extra = {}) {
  Fields fields{{"width", std::to_string(w)}, {"height", std::to_string(h)}};
  fields.insert(fields.end(), extra.begin(), extra.end());
  return node(id, "rect", fields);
}

std::string span(std::uint32_t id, const std::string& text) {
  return node(id, "t_span", {{"text", '"' + text + '"'}, {"font", R"("Tarni Sans")"}});
}

using engine_test::PrintTo;

// ---- Default sizes ----------------------------------------------------------------------------------------

struct ExtentCase {
  const char* name;
  const char* layout;  // "row", "column" or "center"
  std::vector<double> widths;
  std::vector<bool> visible;
  std::string gap;
  double expected;
};

class GroupWidth : public LayoutTest, public testing::WithParamInterface<ExtentCase> {};

TEST_P(GroupWidth, FollowsTheLayout) {
  const auto& c = GetParam();
  std::vector<std::string> nodes;
  std::string children;
  for (std::size_t i = 0; i < c.widths.size(); ++i) {
    const auto id = static_cast<std::uint32_t>(i + 2);
    nodes.push_back(rect(id, c.widths[i], 1, c.visible[i] ? Fields{} : Fields{{"start", "5"}}));
    children += (children.empty() ? "" : ",") + std::to_string(id);
  }
  const std::string kind = c.layout;
  const std::string group_layout = kind == "center"
                                       ? R"({"kind":"center"})"
                                       : R"({"kind":")" + kind + R"(","gap":)" + c.gap + R"(,"align":0})";
  nodes.push_back(node(1, "group", {{"layout", group_layout}, {"children", "[" + children + "]"}}));
  load(nodes, "[1]");
  EXPECT_EQ(width(1), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, GroupWidth,
    testing::Values(
        ExtentCase{"RowAddsGapsBetweenChildren", "row", {10, 20, 30}, {true, true, true}, "5", 70},
        ExtentCase{"RowSkipsInvisibleChildren", "row", {10, 20, 30}, {true, false, true}, "5", 45},
        ExtentCase{
            "RowWithoutVisibleChildNeverEvaluatesTheGap", "row", {10, 20}, {false, false}, kFailing, 0},
        ExtentCase{
            "ColumnTakesTheWidestChildVisibleOrNot", "column", {10, 50, 30}, {true, false, true}, "5", 50},
        ExtentCase{"ColumnOfNegativeWidthsIsZero", "column", {-10, -20}, {true, true}, "5", 0},
        ExtentCase{"CenterTakesTheWidestChild", "center", {10, 40}, {true, true}, "", 40}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LayoutTest, ColumnHeightIsTheRowRuleOnTheOtherAxis) {
  load({rect(2, 1, 10), rect(3, 1, 20), node(4, "path"),
        node(1, "group", {{"layout", layout("column", 5, 0)}, {"children", "[2,3,4]"}})},
       "[1]");
  EXPECT_EQ(height(1), 40);  // the path counts, with its default height 0
}

TEST_F(LayoutTest, TextIsMeasuredLineByLineWithTheFixtureFont) {
  load({span(3, "abcd"), span(4, "ab"), node(5, "t_group", {{"children", "[4]"}}),
        node(2, "text", {{"children", "[3,5]"}})},
       "[2]");
  EXPECT_EQ(width(2), 20);
  EXPECT_EQ(height(2), 20);
  EXPECT_EQ(width(5), 10);
  EXPECT_EQ(height(4), 10);
}

// ---- Images -----------------------------------------------------------------------------------------------

const std::string kImage200x100 = '"' + std::string(TARNIVOLK_TEST_DATA) + "/natural-200x100.svg\"";

struct ImageCase {
  const char* name;
  std::string path;
  std::string width;
  std::string height;
  double expected_width;
  double expected_height;
};

class ImageSize : public LayoutTest, public testing::WithParamInterface<ImageCase> {};

TEST_P(ImageSize, ScalesTheNaturalSizeByTheOtherAttribute) {
  const auto& c = GetParam();
  load({node(1, "image", {{"path", c.path}, {"width", c.width}, {"height", c.height}})}, "[1]");
  EXPECT_EQ(width(1), c.expected_width);
  EXPECT_EQ(height(1), c.expected_height);
}

INSTANTIATE_TEST_SUITE_P(
    Images, ImageSize,
    testing::Values(ImageCase{"OwnDefaultsGiveTheNaturalSize", kImage200x100, call("default_width", 1),
                              call("default_height", 1), 200, 100},
                    ImageCase{"HeightFiftyHalvesTheNaturalWidth", kImage200x100, "400", "50", 100, 200},
                    // Wrapped, the calls are no longer the image's own defaults as written: they are
                    // evaluated, and each reads the other re-entered as 0.
                    ImageCase{"WrappedOwnDefaultsAreEvaluated", kImage200x100,
                              R"({"expr":)" + call("default_width", 1) + "}",
                              R"({"expr":)" + call("default_height", 1) + "}", 0, 0},
                    ImageCase{"UnreadableImageIsZero", R"("no-such-image.png")", "10", "10", 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LayoutTest, LayerTakesTheSizeOfItsImage) {
  load({node(2, "layer"), node(1, "image", {{"path", kImage200x100}, {"children", "[2]"}}), node(3, "layer")},
       "[1]");
  EXPECT_EQ(width(2), 200);
  EXPECT_EQ(height(2), 100);
  EXPECT_EQ(width(3), 0);  // no parent
}

// ---- Default positions ------------------------------------------------------------------------------------

TEST_F(LayoutTest, RowPlacesChildrenAfterTheVisibleSiblingsBeforeThem) {
  load({rect(2, 10, 1), rect(3, 99, 1, {{"end", "0"}}), rect(4, 20, 1), rect(5, 30, 1),
        node(1, "group", {{"layout", layout("row", 5, 0.5)}, {"children", "[2,3,4,5]"}})},
       "[1]");
  EXPECT_EQ(x(2).value(), 0);
  EXPECT_EQ(x(4).value(), 15);
  EXPECT_EQ(x(5).value(), 40);
  EXPECT_EQ(y(5).value(), 49.5);  // the cross axis: (100 - 1) x align
}

struct CrossCase {
  const char* name;
  std::string layout;
  double expected;
};

class CrossAxis : public LayoutTest, public testing::WithParamInterface<CrossCase> {};

TEST_P(CrossAxis, AlignsTheOuterWidthInTheParentsWidth) {
  load({rect(2, 40, 10),
        node(1, "group", {{"width", "100"}, {"layout", GetParam().layout}, {"children", "[2]"}})},
       "[1]");
  EXPECT_EQ(x(2).value(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Layouts, CrossAxis,
                         testing::Values(CrossCase{"ColumnAlignHalf", layout("column", 5, 0.5), 30},
                                         CrossCase{"ColumnAlignEnd", layout("column", 5, 1), 60},
                                         CrossCase{"Center", R"({"kind":"center"})", 30}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LayoutTest, ParentlessRectIsCentredInTheScene) {
  load({rect(1, 40, 10)}, "[1]", {{"width", "200"}, {"height", "50"}});
  EXPECT_EQ(x(1).value(), 80);
  EXPECT_EQ(y(1).value(), 20);
}

TEST_F(LayoutTest, QuarterTurnedGroupTakesItsRotatedBoxInARow) {
  load({node(2, "group", {{"width", "100"}, {"height", "50"}, {"rotation", "90"}}),
        node(3, "group", {{"width", "100"}, {"height", "50"}}),
        node(1, "group", {{"layout", layout("row", 0, 0)}, {"children", "[2]"}}),
        node(4, "group", {{"layout", layout("row", 0, 0)}, {"children", "[3]"}})},
       "[1,4]");
  auto c = ctx();
  EXPECT_NEAR(at(2).get_outer_width(c).value(), 50, 1e-12);
  EXPECT_NEAR(at(2).get_outer_height(c).value(), 100, 1e-12);
  EXPECT_EQ(at(2).aabb_offset(c).value().first, -50);
  EXPECT_EQ(x(2).value(), 50);
  EXPECT_EQ(x(3).value(), 0);
}

TEST_F(LayoutTest, RectInsideATextHasNoGroupToBeLaidOutBy) {
  load({rect(3, 1, 1), node(2, "text", {{"children", "[3]"}})}, "[]");
  const auto result = x(3);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "the parent of node NodeId(3) is not a group");
}

// ---- Positions inside a text ------------------------------------------------------------------------------

TEST_F(LayoutTest, SpanOnTheSecondLineSitsBelowTheFirstLineAtItsFirstGlyph) {
  load({span(3, "x"), span(4, "ab"), span(5, "cd"), node(6, "t_group", {{"children", "[4,5]"}}), span(7, ""),
        node(2, "text", {{"children", "[3,6,7]"}})},
       "[2]");
  auto c = ctx();
  using Pos = std::pair<float, float>;
  EXPECT_EQ(engine::layout::text_default_pos(c, NodeId{5}).value(), (Pos{10, 10}));
  EXPECT_EQ(engine::layout::text_default_pos(c, NodeId{6}).value(), (Pos{0, 10}));
  EXPECT_EQ(engine::layout::text_default_pos(c, NodeId{7}).value(), (Pos{0, 0}));  // no glyph anywhere
  EXPECT_EQ(x(5).value(), 10);
  EXPECT_EQ(y(5).value(), 10);
}

TEST_F(LayoutTest, SpanWithoutTextAncestorFails) {
  load({span(3, "a"), node(2, "t_group", {{"children", "[3]"}})}, "[]");
  auto c = ctx();
  const auto pos = engine::layout::text_default_pos(c, NodeId{3});
  ASSERT_FALSE(pos);
  EXPECT_EQ(pos.error().message, "node NodeId(3) has no Text ancestor");
}

TEST_F(LayoutTest, SpanUnderALoopOfTextGroupsFailsInsteadOfWalkingForever) {
  // Nodes no root reaches may loop; their parent links then loop as well.
  load({span(4, "a"), node(2, "t_group", {{"children", "[3,4]"}}), node(3, "t_group", {{"children", "[2]"}})},
       "[]");
  auto c = ctx();
  const auto pos = engine::layout::text_default_pos(c, NodeId{4});
  ASSERT_FALSE(pos);
  EXPECT_EQ(pos.error().message, "node NodeId(4) has no Text ancestor");
}

// ---- Limits -----------------------------------------------------------------------------------------------

TEST_F(LayoutTest, DeepChainOfGroupSizesFailsCleanlyOnAWorkerStack) {
  constexpr std::uint32_t kDepth = 3000;
  std::vector<std::string> nodes;
  for (std::uint32_t id = 1; id <= kDepth; ++id) {
    const std::string children = id < kDepth ? "[" + std::to_string(id + 1) + "]" : "[]";
    nodes.push_back(node(id, "group", {{"width", call("default_width", id)}, {"children", children}}));
  }
  load(nodes, "[1]");
  auto c = ctx();
  engine_test::run_on_worker_stack([&] {
    const auto w = at(1).default_width(c);
    ASSERT_FALSE(w);
    EXPECT_THAT(w.error().message, testing::HasSubstr("nested too deeply"));
  });
  EXPECT_EQ(c.evaluating_count(), 0u);
}

TEST_F(LayoutTest, SharedSubtreesThatDoubleAtEveryLevelRunOutOfLayoutSteps) {
  // Each group lists the next one twice, so its default width walks 2^40 groups.
  constexpr std::uint32_t kLevels = 40;
  std::vector<std::string> nodes;
  for (std::uint32_t id = 1; id <= kLevels; ++id) {
    const std::string next = std::to_string(id + 1);
    const std::string children = id < kLevels ? "[" + next + "," + next + "]" : "[]";
    nodes.push_back(node(id, "group", {{"width", call("default_width", id)}, {"children", children}}));
  }
  load(nodes, "[]");
  const EvalCtx limited(def_.scenes.front(), 0, engine::eval::kMaxSceneNodes, 10'000);
  const auto w = at(1).default_width(limited);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "layout too large: more than 10000 layout steps in one frame");
}

// ---- A whole example, laid out -----------------------------------------------------------------------

struct FrameCase {
  const char* name;
  std::uint32_t frame;  // global frame of the sequence
};

class LaidOutExample : public LayoutTest, public testing::WithParamInterface<FrameCase> {};

// The example animation places its nodes with every layout call: a turning row with text and an image
// that does not load, a column holding a rotated group.
TEST_P(LaidOutExample, MatchesGolden) {
  engine_test::expect_frame_matches_golden(TARNIVOLK_TEST_DATA "/example-animation.json", GetParam().frame,
                                           GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Example, LaidOutExample,
                         testing::Values(FrameCase{"example-laid-out-frame-35", 35},
                                         FrameCase{"example-laid-out-frame-80", 80}),
                         [](const auto& info) { return engine_test::test_name_of(info.param.name); });

}  // namespace
