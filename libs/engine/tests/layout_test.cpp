/*
 * Builds small animations as JSON text, loads them, and checks the sizes and positions that layout
 * gives their nodes. A test first calls the fixture's load and then either asks single nodes
 * through its helpers, which start a fresh evaluation context per question, or evaluates the whole
 * scene. The later tests evaluate the same scene with and without reuse of layout results and
 * require the same text from both, errors included. Tight limits on depth, layout steps and nodes
 * show how much work an evaluation does, since passing a limit gives an error that can be
 * compared.
 */
#include "engine/layout.hpp"

#include "engine/animdef.hpp"
#include "engine/eval.hpp"
#include "engine/node_defs.hpp"
#include "support/anim_builder.hpp"
#include "support/golden.hpp"
#include "support/test_fonts.hpp"
#include "support/worker_stack.hpp"

#include "renderer_core/scene_json.hpp"
#include "test_paths.hpp"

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
  // The fixtures derived from this class inherit this setup, so their expected numbers rest on the
  // same fonts.
  static void SetUpTestSuite() { renderer_core::test_fonts::init_with_fixture_fonts(); }

  // Replaces the definition held by the fixture, so one test may load several scenes in turn, as
  // the row and column test and the depth search do.
  void load(const std::vector<std::string>& nodes, const std::string& roots,
            const Fields& scene_fields = {}) {
    def_ = engine_test::load(scene(nodes, roots, scene_fields));
    ASSERT_FALSE(def_.scenes.empty());
  }
  [[nodiscard]] EvalCtx ctx(std::uint32_t frame = 0) const { return EvalCtx(def_.scenes.front(), frame); }
  // The reference points into the loaded definition, so it must not be kept across another load.
  [[nodiscard]] const Node& at(std::uint32_t id) const { return def_.scenes.front().nodes.at(NodeId{id}); }

  // Asks for the size that layout would give the node, not for its width attribute. An error is
  // recorded as a test failure and -1 is returned, so the test goes on without reading a missing
  // value.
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
  // Hands the result back unopened, unlike the size helpers, because some tests expect the error
  // and compare its message.
  [[nodiscard]] base::Result<double> x(std::uint32_t id, std::uint32_t frame = 0) const {
    auto c = ctx(frame);
    return Node::default_x(NodeId{id}, c);
  }
  [[nodiscard]] base::Result<double> y(std::uint32_t id) const {
    auto c = ctx();
    return Node::default_y(NodeId{id}, c);
  }

  // Contexts and nodes are taken from its first scene, so it has to outlive them.
  engine::animdef::AnimationDef def_;
};

// Gives the JSON of a query on a node: call("default_x", 5) is {"fn":"default_x","node":5}. The
// result can stand wherever an attribute value is written, or inside another expression.
std::string call(const char* fn, std::uint32_t id) {
  return std::string(R"({"fn":")") + fn + R"(","node":)" + std::to_string(id) + "}";
}

// std::to_string writes six decimals, so an align of 0.5 becomes 0.500000 and a finer value would
// be rounded. The gaps and aligns used here survive this unchanged.
std::string layout(const char* kind, double gap, double align) {
  return std::string(R"({"kind":")") + kind + R"(","gap":)" + std::to_string(gap) + R"(,"align":)" +
         std::to_string(align) + "}";
}

// A call that fails if it is ever evaluated.
const std::string kFailing = call("default_x", 999);

// The extra fields come after width and height, so a caller can give either of them a second time
// to put a call in place of the number. The later one counts: the measured text test gives a rect
// width 1, then a call, and expects the 10 that the call yields.
std::string rect(std::uint32_t id, double w, double h, const Fields& extra = {}) {
  Fields fields{{"width", std::to_string(w)}, {"height", std::to_string(h)}};
  fields.insert(fields.end(), extra.begin(), extra.end());
  return node(id, "rect", fields);
}

// The text goes between the quotes unescaped, so it must not hold quotes or backslashes. No font
// size is written; the expected sizes are those of size 10, where "abcd" is 4 x 5 = 20 wide.
std::string span(std::uint32_t id, const std::string& text) {
  return node(id, "t_span", {{"text", '"' + text + '"'}, {"font", R"("Tarni Sans")"}});
}

using engine_test::PrintTo;

// ---- Default sizes ----------------------------------------------------------------------------------------

struct ExtentCase {
  // The two vectors run side by side: widths[i] and visible[i] describe the child with id i + 2,
  // so they need the same length. The gap is JSON text rather than a number, which lets a case
  // pass a call that must not be evaluated.
  const char* name;
  const char* layout;  // "row", "column" or "center"
  std::vector<double> widths;
  std::vector<bool> visible;
  std::string gap;
  double expected;
};

class GroupWidth : public LayoutTest, public testing::WithParamInterface<ExtentCase> {};

// The group is node 1 and its children follow from 2 in list order. Each child is 1 high, since
// only the width is checked.
TEST_P(GroupWidth, FollowsTheLayout) {
  const auto& c = GetParam();
  std::vector<std::string> nodes;
  std::string children;
  for (std::size_t i = 0; i < c.widths.size(); ++i) {
    const auto id = static_cast<std::uint32_t>(i + 2);
    // The width is asked at frame 0, so a child that starts at frame 5 is not visible yet.
    nodes.push_back(rect(id, c.widths[i], 1, c.visible[i] ? Fields{} : Fields{{"start", "5"}}));
    children += (children.empty() ? "" : ",") + std::to_string(id);
  }
  const std::string kind = c.layout;
  // A centred layout is written without gap and align, which is why the case for it can leave its
  // gap empty.
  const std::string group_layout = kind == "center"
                                       ? R"({"kind":"center"})"
                                       : R"({"kind":")" + kind + R"(","gap":)" + c.gap + R"(,"align":0})";
  nodes.push_back(node(1, "group", {{"layout", group_layout}, {"children", "[" + children + "]"}}));
  load(nodes, "[1]");
  EXPECT_EQ(width(1), c.expected);
}

// Three visible children have two gaps: 10 + 20 + 30 + 2 x 5 = 70. Without the middle one, one gap
// remains: 10 + 30 + 5 = 45. With no visible child the gap is a failing call, so the 0 shows that
// it was not evaluated. A column differs from a row in counting its invisible child of 50, and its
// maximum does not fall below 0 when all widths are negative.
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
  // 10 + 20 + 0 plus two gaps of 5. A child without height still brings its gap.
  EXPECT_EQ(height(1), 40);  // the path counts, with its default height 0
}

TEST_F(LayoutTest, TextIsMeasuredLineByLineWithTheFixtureFont) {
  load({span(3, "abcd"), span(4, "ab"), node(5, "t_group", {{"children", "[4]"}}),
        node(2, "text", {{"children", "[3,5]"}})},
       "[2]");
  // Each direct child of the text is one line, so the span and the group make two lines: the width
  // is the larger of 20 and 10, and the height is 2 x 10.
  EXPECT_EQ(width(2), 20);
  EXPECT_EQ(height(2), 20);
  EXPECT_EQ(width(5), 10);
  EXPECT_EQ(height(4), 10);
}

// ---- Images -----------------------------------------------------------------------------------------------

const std::string kImage200x100 = '"' + test_paths::test_data() + "/natural-200x100.svg\"";

// Path, width and height are JSON text, so the path carries its own quotes and the sizes may be
// numbers or calls.
struct ImageCase {
  const char* name;
  std::string path;
  std::string width;
  std::string height;
  double expected_width;
  double expected_height;
};

class ImageSize : public LayoutTest, public testing::WithParamInterface<ImageCase> {};

// Each default follows the other attribute and keeps the natural proportions. For the 200 by 100
// image with width 400 and height 50, the default width is 200 x 50 / 100 = 100 and the default
// height is 100 x 400 / 200 = 200.
TEST_P(ImageSize, ScalesTheNaturalSizeByTheOtherAttribute) {
  const auto& c = GetParam();
  load({node(1, "image", {{"path", c.path}, {"width", c.width}, {"height", c.height}})}, "[1]");
  EXPECT_EQ(width(1), c.expected_width);
  EXPECT_EQ(height(1), c.expected_height);
}

// An attribute that is directly the image's own default call does not scale the other one, so the
// first case gives the natural size instead of a cycle. An image that cannot be read measures 0
// without an error, as the size helpers would record one.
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
  // The test writes no size for the layer or for the image, so these numbers are the natural size
  // of the file.
  EXPECT_EQ(width(2), 200);
  EXPECT_EQ(height(2), 100);
  EXPECT_EQ(width(3), 0);  // no parent
}

// ---- Default positions ------------------------------------------------------------------------------------

TEST_F(LayoutTest, RowPlacesChildrenAfterTheVisibleSiblingsBeforeThem) {
  // Rect 3 ends at frame 0 and so is already gone at frame 0: its 99 and its gap must not show in
  // the offsets. Rect 4 then sits at 10 + 5 = 15 and rect 5 at 15 + 20 + 5 = 40.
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

// Without a parent the scene itself is the box: (200 - 40) / 2 = 80 and (50 - 10) / 2 = 20.
TEST_F(LayoutTest, ParentlessRectIsCentredInTheScene) {
  load({rect(1, 40, 10)}, "[1]", {{"width", "200"}, {"height", "50"}});
  EXPECT_EQ(x(1).value(), 80);
  EXPECT_EQ(y(1).value(), 20);
}

// The turned group occupies 50 by 100, and its box begins 50 to the left of its own position. To
// bring that box to the row's start at 0, the position has to be 0 - (-50) = 50. Group 3 has the
// same size unturned and stays at 0, which shows that the shift comes from the rotation alone.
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

// No root reaches these nodes, yet the rect's parent is known, so the query fails on the kind of
// the parent rather than treating the rect as parentless and centring it.
TEST_F(LayoutTest, RectInsideATextHasNoGroupToBeLaidOutBy) {
  load({rect(3, 1, 1), node(2, "text", {{"children", "[3]"}})}, "[]");
  const auto result = x(3);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "the parent of node NodeId(3) is not a group");
}

// ---- Positions inside a text ------------------------------------------------------------------------------

TEST_F(LayoutTest, SpanOnTheSecondLineSitsBelowTheFirstLineAtItsFirstGlyph) {
  // The first line is "x" and the second is "ab" followed by "cd". Span 5 therefore starts after
  // two glyphs of 5, at 10, and one line of 10 down. Its group starts at the line's beginning. The
  // empty span has no glyph to take a place from and reads (0, 0), not a place below the second
  // line.
  load({span(3, "x"), span(4, "ab"), span(5, "cd"), node(6, "t_group", {{"children", "[4,5]"}}), span(7, ""),
        node(2, "text", {{"children", "[3,6,7]"}})},
       "[2]");
  auto c = ctx();
  using Pos = std::pair<float, float>;
  EXPECT_EQ(engine::layout::text_default_pos(c, NodeId{5}).value(), (Pos{10, 10}));
  EXPECT_EQ(engine::layout::text_default_pos(c, NodeId{6}).value(), (Pos{0, 10}));
  EXPECT_EQ(engine::layout::text_default_pos(c, NodeId{7}).value(), (Pos{0, 0}));  // no glyph anywhere
  // For a span the general position queries give the same place as the text query above.
  EXPECT_EQ(x(5).value(), 10);
  EXPECT_EQ(y(5).value(), 10);
}

// A text group does not count as the text: the walk up the parents must meet a text node, and here
// it ends at group 2.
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
  // The walk up from span 4 meets 2, then 3, then 2 again. It has to stop there and report the
  // same error as for a span whose parents simply run out.
  const auto pos = engine::layout::text_default_pos(c, NodeId{4});
  ASSERT_FALSE(pos);
  EXPECT_EQ(pos.error().message, "node NodeId(4) has no Text ancestor");
}

// ---- Limits -----------------------------------------------------------------------------------------------

// A chain of groups, each as wide as its only child: one level of depth per group.
std::vector<std::string> group_size_chain(std::uint32_t depth, const std::string& innermost_width = "") {
  // Group id sits at index id - 1 and lists group id + 1 as its child; the last one has no
  // children. With an innermost width of "7" every group above takes 7, and without one the
  // innermost group is empty and measures 0.
  std::vector<std::string> nodes;
  for (std::uint32_t id = 1; id <= depth; ++id) {
    const std::string children = id < depth ? "[" + std::to_string(id + 1) + "]" : "[]";
    const std::string width =
        id == depth && !innermost_width.empty() ? innermost_width : call("default_width", id);
    nodes.push_back(node(id, "group", {{"width", width}, {"children", children}}));
  }
  return nodes;
}

// The recursion is run on a worker's stack because a depth the limit allows must also fit there.
// The chain is 10,000 groups deep: under a limit above that it has to reach the innermost 7, and
// under 5,000 it has to end in an error.
TEST_F(LayoutTest, DeepChainOfGroupSizesIsMeasuredOrFailsCleanlyOnAWorkerStack) {
  load(group_size_chain(10'000, "7"), "[1]");
  for (const std::size_t limit : {engine::eval::kMaxEvalDepth, std::size_t{5'000}}) {
    SCOPED_TRACE(limit);
    EvalCtx c(def_.scenes.front(), 0, {.depth = limit});
    engine_test::run_on_worker_stack([&] {
      const auto w = at(1).default_width(c);
      if (limit > 10'000) {
        EXPECT_EQ(w.value(), 7.0);
      } else {
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().message, "evaluation nested too deeply (more than 5000 levels)");
      }
    });
    // Whatever the evaluation entered it has also left, after a failure in the middle of the chain
    // as well as after success.
    EXPECT_EQ(c.evaluating_count(), 0u);
  }
}

// The innermost width decides whether the chain is a plain one or closes on itself by asking for
// the size of group 1.
struct DoublingCase {
  const char* name;
  std::string innermost_width;  // "" for its own default width
  const char* expected;         // the error, or "" when it is measured
};

class SharedSubtrees : public LayoutTest, public testing::WithParamInterface<DoublingCase> {};

// Each group lists the next one twice, so measuring the outermost walks 2^40 groups unless the size of each
// is kept after its first walk. Kept sizes take one walk per group; where the innermost group reads the
// outermost's size, every walk re-enters it, and the sizes are kept while it is being measured: one walk
// per group as well, the re-entered size reading 0.
TEST_P(SharedSubtrees, AreMeasuredOnceOrRunOutOfLayoutSteps) {
  // Only group 40 stays as the chain made it. The 39 above it are replaced at index id - 1 by
  // groups that list their successor twice.
  constexpr std::uint32_t kLevels = 40;
  std::vector<std::string> nodes = group_size_chain(kLevels, GetParam().innermost_width);
  for (std::uint32_t id = 1; id < kLevels; ++id) {
    const std::string next = std::to_string(id + 1);
    nodes[id - 1] = node(id, "group",
                         {{"width", call("default_width", id)}, {"children", "[" + next + "," + next + "]"}});
  }
  load(nodes, "[]");
  // Enough steps for one walk for each of the 40 groups, but far too few for 2^40 walks, so a size
  // that is not kept ends in an error instead of running on and on.
  EvalCtx limited(def_.scenes.front(), 0, {.layout_steps = 10'000});
  const auto w = at(1).default_width(limited);
  if (*GetParam().expected) {
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message, GetParam().expected);
  } else {
    EXPECT_EQ(w.value(), 0.0);
  }
}

// In the second case group 40 asks for the width of group 1, which is still being measured, so the
// sizes in between are found while a cycle is open. Both cases measure 0, as no group holds
// anything with a width.
INSTANTIATE_TEST_SUITE_P(Doubling, SharedSubtrees,
                         testing::Values(DoublingCase{"Kept", "", ""},
                                         DoublingCase{"ReenteredAtTheBottom", call("default_width", 1), ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Reuse of layout results within a build
// ----------------------------------------------------------------

using engine::eval::Reuse;

// The built scene as JSON, or its error, with or without reusing layout results.
std::string built(const engine::animdef::AnimationDef& def, Reuse reuse,
                  const engine::eval::Limits& limits = {}) {
  // Each call evaluates in a context of its own, so nothing kept by one build can help the next.
  // An error becomes text starting with "error: ", which lets scenes and failures be compared
  // alike; the searches below tell a failed build by that prefix.
  EvalCtx ctx(def.scenes.front(), 0, limits, reuse);
  auto scene = def.scenes.front().scene.eval(ctx);
  EXPECT_EQ(ctx.evaluating_count(), 0u);
  return scene ? renderer_core::scene::to_json(*scene) : "error: " + scene.error().message;
}

// list(2, 3) is [2,3,4]. Callers that need other ids in front cut off the opening bracket with
// substr(1) and write their own start.
std::string list(std::uint32_t first, std::uint32_t count) {
  std::string ids;
  for (std::uint32_t id = first; id < first + count; ++id)
    ids += (ids.empty() ? "" : ",") + std::to_string(id);
  return "[" + ids + "]";
}

// Both operands are JSON text, so numbers, calls and further sums can be nested freely.
std::string plus(const std::string& a, const std::string& b) {
  return R"({"fn":"+","a":)" + a + R"(,"b":)" + b + "}";
}

// Children placed by default_x and default_y, in a group sized by default_width and default_height.
Fields placed(std::uint32_t id) {
  return {{"x", call("default_x", id)}, {"y", call("default_y", id)}};
}

// Appends, so a field given again in the second list comes later and takes the place of the first.
Fields with(Fields fields, const Fields& more) {
  fields.insert(fields.end(), more.begin(), more.end());
  return fields;
}

// The group's size asks for its content and its position asks for its parent's layout, so a child
// that refers back to this group closes a cycle. The extra fields come last.
std::string sized_group(std::uint32_t id, const std::string& group_layout, const std::string& children,
                        const Fields& extra = {}) {
  Fields fields = placed(id);
  fields.insert(fields.end(), {{"width", call("default_width", id)},
                               {"height", call("default_height", id)},
                               {"layout", group_layout},
                               {"children", children}});
  fields.insert(fields.end(), extra.begin(), extra.end());
  return node(id, "group", fields);
}

TEST_F(LayoutTest, LongRowAndColumnPlaceEveryChildAfterItsVisibleSiblings) {
  // Every fifth child is invisible at frame 0, and the sizes repeat with periods 7 and 4, so that
  // a wrong offset does not happen to match the right one.
  constexpr std::uint32_t kChildren = 2000;
  for (const char* kind : {"row", "column"}) {
    SCOPED_TRACE(kind);
    const bool row = std::string(kind) == "row";
    std::vector<std::string> nodes;
    for (std::uint32_t i = 0; i < kChildren; ++i) {
      Fields fields = placed(i + 2);
      if (i % 5 == 3) fields.emplace_back("start", "5");  // not visible at frame 0
      const double along = 0.25 + i % 7;
      const double across = 1 + i % 4;
      nodes.push_back(row ? rect(i + 2, along, across, fields) : rect(i + 2, across, along, fields));
    }
    nodes.push_back(sized_group(1, layout(kind, 1.5, 0.5), list(2, kChildren)));
    load(nodes, "[1]");
    // One context serves all the queries of a pass, so offsets kept for one child are there for
    // the next.
    auto c = ctx();
    // The comparison is exact, which holds only if the additions are made in the same order. The
    // first offsets are 0, 0.25 + 1.5 = 1.75 and 1.75 + 1.25 + 1.5 = 4.5.
    double sum = 0.0;  // the walk's own order of additions
    for (std::uint32_t i = 0; i < kChildren; ++i) {
      const NodeId id{i + 2};
      auto along = row ? Node::default_x(id, c) : Node::default_y(id, c);
      ASSERT_TRUE(along) << along.error().message;
      ASSERT_EQ(*along, sum) << "child " << i;
      // An invisible child has a position too, the sum so far, but adds nothing: children 3 and 4
      // both stand at 8.25.
      if (i % 5 != 3) sum += (0.25 + i % 7) + 1.5;
    }
    auto across = row ? Node::default_y(NodeId{2}, c) : Node::default_x(NodeId{2}, c);
    ASSERT_TRUE(across) << across.error().message;
    EXPECT_EQ(*across, (4 - 1) * 0.5);  // the widest child across, visible or not, is 4
  }
}

struct ReuseCase {
  const char* name;
  std::vector<std::string> nodes;
  std::string roots;
};

class LayoutReuseCase : public LayoutTest, public testing::WithParamInterface<ReuseCase> {};

// Attributes that reach themselves through layout read as 0 at the inner reference, and what they give
// depends on which attribute asks first: keeping results must not change a single digit or message.
TEST_P(LayoutReuseCase, BuildsWhatAFreshEvaluationBuilds) {
  // There are no expected values here. The build without reuse is the reference, and the texts
  // must be identical, so a case that ends in an error checks its message in the same way.
  load(GetParam().nodes, GetParam().roots);
  const std::string fresh = built(def_, Reuse::off);
  EXPECT_EQ(built(def_, Reuse::on), fresh);
}

const std::string kRow = layout("row", 2, 0.5);
const std::string kColumn = layout("column", 3, 0.25);

// Most cases close a cycle through layout. In the first, rect 3 is as wide as its row, whose width
// is the sum over its children, rect 3 among them; the inner question reads 0. Others pass the
// cycle through sibling positions, a column's cross axis, a scaled and rotated group, or the font
// size of a span. In the last, text groups 11 and 12 list each other and are met only because a
// rect asks for the width of the text above them.
INSTANTIATE_TEST_SUITE_P(
    SelfReferences, LayoutReuseCase,
    testing::Values(
        ReuseCase{"ChildAsWideAsItsRow",
                  {sized_group(1, kRow, "[2,3,4,5]"), rect(2, 10, 4, placed(2)),
                   rect(3, 1, 4, with(placed(3), {{"width", call("default_width", 1)}})),
                   rect(4, 20, 4, placed(4)), rect(5, 5, 4, placed(5))},
                  "[1]"},
        ReuseCase{"SiblingsSizedByEachOthersPositions",
                  {sized_group(1, kRow, "[2,3,4,5]"), rect(2, 7, 4, placed(2)),
                   rect(3, 1, 4, with(placed(3), {{"width", plus(call("default_x", 5), "1")}})),
                   rect(4, 1, 4, with(placed(4), {{"height", call("default_y", 3)}})),
                   rect(5, 1, 4, with(placed(5), {{"width", call("default_x", 3)}}))},
                  "[1]"},
        ReuseCase{
            "ChildWidthFromItsPositionInAColumn",
            {sized_group(1, kColumn, "[2,3,4]"),
             rect(2, 1, 5, with(placed(2), {{"width", plus(call("default_x", 2), "10")}})),
             rect(3, 30, 5, placed(3)), rect(4, 1, 5, with(placed(4), {{"width", call("default_x", 3)}}))},
            "[1]"},
        ReuseCase{"ParentlessRectWidthFromItsOwnPosition",
                  {rect(1, 1, 1, {{"width", call("default_x", 1)}}),
                   rect(2, 1, 1, {{"x", call("default_width", 1)}})},
                  "[1,2]"},
        ReuseCase{
            "RotatedGroupScaledBySiblingOffsets",
            {sized_group(1, kRow, "[2,3,6]"), rect(2, 8, 4, placed(2)),
             sized_group(3, kColumn, "[4,5]",
                         {{"rotation", "30"}, {"scale_x", plus(call("default_x", 6), "0.5")}}),
             rect(4, 6, 2, placed(4)), rect(5, 3, 9, with(placed(5), {{"height", call("default_y", 6)}})),
             rect(6, 4, 4, placed(6))},
            "[1]"},
        ReuseCase{
            "SpanPlacedInATextPlacedInARow",
            {sized_group(1, kRow, "[2,3]"), rect(2, 12, 4, placed(2)),
             node(3, "text", {{"x", call("default_x", 3)}, {"y", call("default_y", 3)}, {"children", "[4]"}}),
             node(4, "t_span",
                  {{"text", R"("ab")"},
                   {"font", R"("Tarni Sans")"},
                   {"font_size", plus(call("default_x", 4), call("default_width", 1))}})},
            "[1]"},
        ReuseCase{"TextSizedByItsOwnHeight",
                  {sized_group(1, kRow, "[2,3,5]"), rect(2, 6, 4, placed(2)),
                   node(3, "text", with(placed(3), {{"children", "[4]"}})),
                   node(4, "t_span",
                        {{"text", R"("ab")"},
                         {"font", R"("Tarni Sans")"},
                         {"font_size", plus(call("default_height", 3), "4")}}),
                   rect(5, 1, 1,
                        with(placed(5),
                             {{"width", call("default_width", 3)}, {"height", call("default_height", 3)}}))},
                  "[1]"},
        ReuseCase{
            "TextHeightAskedBeforeItsWidth",
            {node(1, "group",
                  {{"layout", kColumn}, {"children", "[2,3,6,8]"}, {"width", "100"}, {"height", "80"}}),
             rect(2, 6, 4, placed(2)),
             node(3, "text", {{"x", "1"}, {"y", call("default_y", 3)}, {"children", "[4,5]"}}),
             node(4, "t_span", {{"text", R"("first")"}, {"font", R"("Tarni Sans")"}, {"font_size", "11"}}),
             node(5, "t_group",
                  {{"font", R"("Tarni Sans")"},
                   {"font_size", plus(call("default_x", 2), "9")},
                   {"children", "[7]"}}),
             rect(6, 1, 1,
                  with(placed(6),
                       {{"height", call("default_height", 3)}, {"width", call("default_width", 5)}})),
             node(7, "t_span", {{"text", R"("second")"}, {"font", R"("Tarni Sans")"}}),
             rect(8, 1, 1, with(placed(8), {{"width", call("default_width", 3)}}))},
            "[1]"},
        ReuseCase{"TextGroupLoopMetThroughMeasurement",
                  {sized_group(1, kRow, "[2,3]"), rect(2, 4, 4, placed(2)),
                   rect(3, 1, 4, with(placed(3), {{"width", call("default_width", 10)}})),
                   node(10, "text", {{"children", "[11]"}}), node(11, "t_group", {{"children", "[12]"}}),
                   node(12, "t_group", {{"children", "[11]"}})},
                  "[1]"}),
    [](const auto& info) { return std::string(info.param.name); });

// A chain of groups each as wide as its content, kept when the root is built, and a rect whose x asks for
// the outermost width again through `links` paths, each starting where the next one does, and `wraps`
// additions: deep enough, computing the width afresh there runs out of depth.
std::vector<std::string> width_asked_deep(std::uint32_t links, std::uint32_t wraps) {
  // Twelve nested groups end in rect 100, so every width in the chain is 5. Measuring group 1
  // afresh descends through all of them, whereas a kept width needs no descent; that difference is
  // what the depth test looks at.
  constexpr std::uint32_t kGroups = 12;
  std::vector<std::string> nodes;
  for (std::uint32_t id = 1; id <= kGroups; ++id) {
    const std::string child = id < kGroups ? "[" + std::to_string(id + 1) + "]" : "[100]";
    nodes.push_back(node(id, "group", {{"width", call("default_width", id)}, {"children", child}}));
  }
  nodes.push_back(rect(100, 5, 5));
  // Path i has the even id 200 + 2i and its move the odd id after it. With two links rect 101 asks
  // path 200, whose move asks path 202, whose move asks for the width of group 1. At least one
  // link is needed, since rect 101 names path 200.
  for (std::uint32_t i = 0; i < links; ++i) {
    const std::uint32_t path = 200 + 2 * i;
    const std::string x = i + 1 < links ? R"({"fn":"path_x","t":0,"node":)" + std::to_string(path + 2) + "}"
                                        : call("default_width", 1);
    nodes.push_back(node(path, "path", {{"children", "[" + std::to_string(path + 1) + "]"}}));
    nodes.push_back(node(path + 1, "move", {{"x", x}}));
  }
  std::string x = R"({"fn":"path_x","t":0,"node":200})";
  // Adding 0 leaves the value as it is and only nests the question deeper.
  for (std::uint32_t i = 0; i < wraps; ++i) x = plus("0", x);
  nodes.push_back(rect(101, 5, 5, {{"x", x}}));
  return nodes;
}

// A width kept from building group 1 could let the deep question succeed where computing it again
// would run out of depth. The result would then depend on reuse, so a kept result has to fail at
// the same depth as a fresh one.
TEST_F(LayoutTest, KeptResultsMeetTheDepthLimitWhereAFreshEvaluationDoes) {
  engine_test::run_on_worker_stack([&] {
    // Compares both builds at this depth and reports whether the fresh one failed, so every probe
    // of the search below is a check as well.
    const auto too_deep = [&](std::uint32_t links, std::uint32_t wraps) {
      load(width_asked_deep(links, wraps), "[1,101]");
      const std::string fresh = built(def_, Reuse::off, {.depth = 256});
      EXPECT_EQ(built(def_, Reuse::on, {.depth = 256}), fresh)
          << links << " links, " << wraps << " additions";
      return fresh.starts_with("error: evaluation nested too deeply");
    };
    // The fewest links that run out of depth, then each depth around it (a link is a level).
    std::uint32_t fits = 1;
    std::uint32_t fails = 400;
    ASSERT_FALSE(too_deep(fits, 0));
    ASSERT_TRUE(too_deep(fails, 0));
    // One link is known to build and 400 to fail. Halving keeps it so that `fits` builds and
    // `fails` does not, until the two are neighbours and the limit lies between them.
    while (fails - fits > 1) {
      const std::uint32_t mid = (fits + fails) / 2;
      (too_deep(mid, 0) ? fails : fits) = mid;
    }
    // Only the comparison inside matters here, so the answer is dropped. One to three additions go
    // on top of the longest chain that still fits.
    for (std::uint32_t wraps = 1; wraps < 4; ++wraps) (void)too_deep(fits, wraps);
  });
}

// The fewest layout steps that build the animation.
std::size_t fewest_steps(const engine::animdef::AnimationDef& def, Reuse reuse) {
  // Halves the range between 0 steps, taken to fail, and a million, taken to build, neither of
  // which is tried. Any error counts as too few steps, so the animation must build without trouble
  // when it has enough.
  std::size_t fails = 0;
  std::size_t builds = 1'000'000;
  while (builds - fails > 1) {
    const std::size_t mid = (fails + builds) / 2;
    (built(def, reuse, {.layout_steps = mid}).starts_with("error: ") ? fails : builds) = mid;
  }
  return builds;
}

// A row's children are placed from the running offsets of their siblings: walked once with kept offsets,
// again for every child without.
TEST_F(LayoutTest, KeptSiblingOffsetsAreNotWalkedAgain) {
  // For 60 children the kept offsets must stay within 3 x 60 = 180 steps, while walking the
  // siblings again for each child takes more than 60 x 60 / 2 = 1,800. The bounds are loose on
  // purpose of growth: linear against quadratic.
  constexpr std::size_t kChildren = 60;
  std::vector<std::string> nodes;
  for (std::uint32_t i = 0; i < kChildren; ++i) nodes.push_back(rect(i + 2, 1 + i % 3, 2, placed(i + 2)));
  nodes.push_back(sized_group(1, kRow, list(2, kChildren)));
  load(nodes, "[1]");
  const std::size_t kept = fewest_steps(def_, Reuse::on);
  EXPECT_LE(kept, 3 * kChildren);
  EXPECT_GT(fewest_steps(def_, Reuse::off), kChildren * kChildren / 2);
  // The step count found is a sharp edge: with exactly that many the scene equals the fresh one,
  // and with one fewer the error names the limit.
  EXPECT_EQ(built(def_, Reuse::on, {.layout_steps = kept}), built(def_, Reuse::off));
  EXPECT_EQ(built(def_, Reuse::on, {.layout_steps = kept - 1}),
            "error: layout too large: more than " + std::to_string(kept - 1) + " layout steps in one frame");
}

// A text measured by ten rects, evaluated afresh for each without reuse: its lines are layout work, and only
// the nodes of the tree count towards the node limit.
struct CountCase {
  // The node limit and the step limit are set separately, so a case can tighten one while the
  // other leaves just enough room.
  const char* name;
  Reuse reuse;
  std::size_t max_scene_nodes;
  std::size_t max_layout_steps;
  const char* expected_error;  // "" when it builds
};

class MeasuredText : public LayoutTest, public testing::WithParamInterface<CountCase> {};

// The three spans are three lines, and the ten rects each ask for the width of the text. The text
// is measured for its width alone, yet its lines must not be counted again as nodes of the scene.
TEST_P(MeasuredText, CountsItsLinesAsLayoutStepsAndItsTreeAsNodes) {
  std::vector<std::string> nodes{node(2, "text", {{"children", "[3,4,5]"}}), span(3, "ab"), span(4, "c"),
                                 span(5, "de")};
  for (std::uint32_t id = 10; id < 20; ++id)
    nodes.push_back(rect(id, 1, 1, {{"width", call("default_width", 2)}}));
  // The list's opening bracket is cut off so that the text can stand before the ten rects.
  load(nodes, "[2," + list(10, 10).substr(1));  // 14 nodes in the tree: the text, its spans and the rects
  const CountCase& c = GetParam();
  EvalCtx limited(def_.scenes.front(), 0,
                  {.scene_nodes = c.max_scene_nodes, .layout_steps = c.max_layout_steps}, c.reuse);
  auto scene = def_.scenes.front().scene.eval(limited);
  if (*c.expected_error) {
    ASSERT_FALSE(scene);
    EXPECT_EQ(scene.error().message, c.expected_error);
  } else {
    ASSERT_TRUE(scene) << scene.error().message;
    // The last root is rect 19, and its width is that of "ab" or "de", two glyphs of 5.
    EXPECT_EQ(std::get<renderer_core::scene::Rect>(scene->children.back().kind).width,
              10.0);  // the widest line
  }
}

// Without reuse, ten measurements of three lines take 30 steps; with it, the first takes 3 and the
// others none. The limits are inclusive: 14 nodes pass a limit of 14 and fail at 13, and likewise
// 30 steps against 29 and 3 against 2.
INSTANTIATE_TEST_SUITE_P(
    Limits, MeasuredText,
    testing::Values(CountCase{"TreeFitsTheNodeLimit", Reuse::off, 14, 30, ""},
                    CountCase{"TreeExceedsTheNodeLimit", Reuse::off, 13, 30,
                              "scene too large: more than 13 nodes in one frame"},
                    CountCase{"EveryMeasurementTakesSteps", Reuse::off, 14, 29,
                              "layout too large: more than 29 layout steps in one frame"},
                    CountCase{"KeptLinesTakeStepsOnce", Reuse::on, 14, 3, ""},
                    CountCase{"FirstMeasurementTakesSteps", Reuse::on, 14, 2,
                              "layout too large: more than 2 layout steps in one frame"}),
    [](const auto& info) { return std::string(info.param.name); });

// Scenes of modest size, placed entirely by layout, build within the default limits.
struct ModestCase {
  // The nodes are given as a function, so the large scenes are put together when a test runs and
  // not when the cases are registered.
  const char* name;
  std::vector<std::string> (*nodes)();
  std::string roots;
  std::size_t tree_nodes;
  std::uint32_t probe;  // a node whose position is checked
  double probe_x;
  double probe_y;
};

// A column sized by its content, holding 900 one-line texts.
std::vector<std::string> column_of_texts() {
  // The texts have ids 2 to 901 and their spans 1000 to 1899, so the two ranges do not meet.
  std::vector<std::string> nodes{sized_group(1, layout("column", 0, 0), list(2, 900))};
  for (std::uint32_t i = 0; i < 900; ++i) {
    nodes.push_back(
        node(i + 2, "text", with(placed(i + 2), {{"children", "[" + std::to_string(i + 1000) + "]"}})));
    nodes.push_back(span(i + 1000, "line " + std::to_string(i)));
  }
  return nodes;
}

// A listing of 30 lines of 24 two-letter tokens, with a marker box placed at each token.
std::vector<std::string> listing_with_markers() {
  std::vector<std::string> nodes;
  std::string lines;
  for (std::uint32_t line = 0; line < 30; ++line) {
    std::string tokens;
    for (std::uint32_t token = 0; token < 24; ++token) {
      const std::uint32_t id = 1000 + line * 24 + token;
      nodes.push_back(span(id, "ab"));
      nodes.push_back(rect(id + 1000, 10, 10, {{"x", call("default_x", id)}, {"y", call("default_y", id)}}));
      tokens += (tokens.empty() ? "" : ",") + std::to_string(id);
    }
    nodes.push_back(node(100 + line, "t_group", {{"children", "[" + tokens + "]"}}));
    lines += (lines.empty() ? "" : ",") + std::to_string(100 + line);
  }
  nodes.push_back(node(1, "text", {{"children", "[" + lines + "]"}}));
  return nodes;
}

// A row of 50,000 rects one unit wide.
std::vector<std::string> long_row() {
  // Each position depends on all the siblings before it, so adding them up anew for every child
  // would take over a billion additions.
  std::vector<std::string> nodes{sized_group(1, layout("row", 0, 0), list(2, 50'000))};
  for (std::uint32_t i = 0; i < 50'000; ++i) nodes.push_back(rect(i + 2, 1, 1, placed(i + 2)));
  return nodes;
}

class ModestScene : public LayoutTest, public testing::WithParamInterface<ModestCase> {};

TEST_P(ModestScene, BuildsWithinTheDefaultLimits) {
  const ModestCase& c = GetParam();
  load(c.nodes(), c.roots);
  // The local variable hides the fixture's method of the same name, hence the explicit this.
  auto ctx = this->ctx();
  auto scene = def_.scenes.front().scene.eval(ctx);
  ASSERT_TRUE(scene) << scene.error().message;
  // Counts the built tree with lists of pending nodes instead of recursion. Texts need a second
  // list because their lines are of another type than scene nodes; the text itself is counted
  // first, then every span and text group below it.
  std::size_t count = 0;
  std::vector<const renderer_core::scene::Node*> pending;
  for (const auto& root : scene->children) pending.push_back(&root);
  while (!pending.empty()) {
    const auto* n = pending.back();
    pending.pop_back();
    ++count;
    if (const auto* g = std::get_if<renderer_core::scene::Group>(&n->kind)) {
      for (const auto& child : g->children) pending.push_back(&child);
    } else if (const auto* t = std::get_if<renderer_core::scene::Text>(&n->kind)) {
      std::vector<const renderer_core::scene::TextChild*> lines;
      for (const auto& line : t->children) lines.push_back(&line);
      while (!lines.empty()) {
        const auto* line = lines.back();
        lines.pop_back();
        ++count;
        if (const auto* tg = std::get_if<renderer_core::scene::TextGroup>(&line->value)) {
          for (const auto& child : tg->children) lines.push_back(&child);
        }
      }
    }
  }
  EXPECT_EQ(count, c.tree_nodes);
  // These queries run in new contexts, so they check the layout answer on its own and not a value
  // left over from the build.
  EXPECT_EQ(x(c.probe).value(), c.probe_x);
  EXPECT_EQ(y(c.probe).value(), c.probe_y);
}

INSTANTIATE_TEST_SUITE_P(
    Layout, ModestScene,
    testing::Values(ModestCase{"ColumnOf900Texts", column_of_texts, "[1]", 1 + 900 + 900, 901, 0.0, 8990.0},
                    ModestCase{"ListingWith720Markers", listing_with_markers,
                               "[1," + list(2000, 720).substr(1), 1 + 30 + 720 + 720, 1000 + 29 * 24 + 23,
                               230.0, 290.0},
                    ModestCase{"RowOf50000Rects", long_row, "[1]", 50'001, 50'001, 49'999.0, 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A whole example, laid out -----------------------------------------------------------------------

struct FrameCase {
  const char* name;
  std::uint32_t frame;  // global frame of the sequence
};

// Takes only the font setup from the layout fixture; the animation comes from a file and the
// fixture's own definition stays empty.
class LaidOutExample : public LayoutTest, public testing::WithParamInterface<FrameCase> {};

// The example animation places its nodes with every layout call: a turning row with text and an image
// that does not load, a column holding a rotated group.
TEST_P(LaidOutExample, MatchesGolden) {
  engine_test::expect_frame_matches_golden(test_paths::test_data() + "/example-animation.json",
                                           GetParam().frame, GetParam().name);
}

// The case names also name the golden files' frames and contain hyphens, which GoogleTest does not
// accept in test names, so they pass through a conversion that the other suites do not need.
INSTANTIATE_TEST_SUITE_P(Example, LaidOutExample,
                         testing::Values(FrameCase{"example-laid-out-frame-35", 35},
                                         FrameCase{"example-laid-out-frame-80", 80}),
                         [](const auto& info) { return engine_test::test_name_of(info.param.name); });

}  // namespace
