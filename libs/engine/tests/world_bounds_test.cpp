/*
 * Checks how node boxes are computed and written: their JSON form, the layout helpers that map a
 * box through a group's transform, and the walk that fills a map from node id to world box. The
 * walk tests share a fixture that loads a scene from JSON texts, then walks either from the roots
 * in order or from one chosen node, starting at the identity transform. Boxes that went through a
 * rotation are compared within a tolerance, the others exactly.
 */
#include "engine/world_bounds.hpp"

#include "engine/eval.hpp"
#include "layout_math.hpp"
#include "support/anim_builder.hpp"
#include "support/golden.hpp"
#include "support/test_fonts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace engine::animdef {
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// NodeBounds; failed comparisons then show the box as JSON.
void PrintTo(const NodeBounds& b, std::ostream* os) {
  *os << to_json(b);
}
}  // namespace engine::animdef

namespace {

using engine::animdef::BoundsMap;
using engine::animdef::NodeBounds;
using engine::eval::EvalCtx;
using engine_test::Fields;
using engine_test::node;
using engine_test::scene;
using NodeId = engine::basictypes::NodeId;
using renderer_core::transform::AffineTransform;
namespace math = engine::layout::math;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

using engine_test::PrintTo;

struct JsonCase {
  // Becomes the last part of the test's name, so it must be unique in the suite and hold only
  // letters, digits and underscores.
  const char* name;
  NodeBounds bounds;
  const char* json;
};

class NodeBoundsJson : public testing::TestWithParam<JsonCase> {};

TEST_P(NodeBoundsJson, WritesKeysInOrderWithSinglePrecisionNumbers) {
  EXPECT_EQ(engine::animdef::to_json(GetParam().bounds), GetParam().json);
}

// The limits are tried from both sides: 1e12 and 0.000001 stay plain, while 1e13 and 1e-7 take an
// exponent. One third must end at 0.33333334, the shortest text that reads back as the same float;
// going through double would print more digits.
INSTANTIATE_TEST_SUITE_P(
    Values, NodeBoundsJson,
    testing::Values(JsonCase{"WholeNumbersEndInPointZero",
                             {25, -25, 50, 100},
                             R"({"x":25.0,"y":-25.0,"width":50.0,"height":100.0})"},
                    JsonCase{"ZeroAndShortestFloatDigits",
                             {0, 0.1f, 1.0f / 3, 16777216},
                             R"({"x":0.0,"y":0.1,"width":0.33333334,"height":16777216.0})"},
                    JsonCase{"PlainNotationUpToTheLimits",
                             {1e12f, 0.000001f, 0, 0},
                             R"({"x":1000000000000.0,"y":0.000001,"width":0.0,"height":0.0})"},
                    JsonCase{"ExponentNotationBeyondThem",
                             {1e13f, 1e-7f, -2.5e-7f, 0},
                             R"({"x":1e+13,"y":1e-7,"width":-2.5e-7,"height":0.0})"},
                    JsonCase{"NonFiniteValuesAreNull",
                             {kNaN, kInf, -kInf, 1},
                             R"({"x":null,"y":null,"width":null,"height":1.0})"}),
    [](const testing::TestParamInfo<JsonCase>& info) { return std::string(info.param.name); });

TEST(BoundsOfPoints, NotANumberCoordinatesTakeNoPart) {
  // x is taken from 1, -3 and 5, giving -3 and a width of 8; y from 2, 4 and -6, giving -6 and a
  // height of 10.
  EXPECT_EQ(math::bounds_of({{{1, kNaN}, {kNaN, 2}, {-3, 4}, {5, -6}}}), (NodeBounds{-3, -6, 8, 10}));
  // An axis without any number: its start stays +inf and its extent -inf, both written as null.
  const NodeBounds none = math::bounds_of({{{kNaN, 0}, {kNaN, 0}, {kNaN, 0}, {kNaN, 0}}});
  EXPECT_EQ(none.x, kInf);
  EXPECT_EQ(none.width, -kInf);
  // The y values count although each shares its point with a NaN: numbers are left out one by one,
  // not point by point.
  EXPECT_EQ(none.height, 0.0f);
}

TEST(GroupLocalTransform, RotatesAboutThePivotInSinglePrecision) {
  // 100 x 50 at (10, 20) turned a quarter about its centre: the box swaps extents around the same centre.
  const auto t = math::group_local_transform(
      {.x = 10, .y = 20, .width = 100, .height = 50, .rotation = 90, .pivot_x = 0.5, .pivot_y = 0.5});
  // The transform already holds the group's position, so the box is given from its own corner 0,
  // 0. The centre is (10 + 50, 20 + 25) = (60, 45), and a 50 x 100 box around it starts at (35,
  // -5).
  const NodeBounds b = math::mapped_box(t, 0, 0, 100, 50);
  EXPECT_NEAR(b.x, 35, 1e-4);
  EXPECT_NEAR(b.y, -5, 1e-4);
  EXPECT_NEAR(b.width, 50, 1e-4);
  EXPECT_NEAR(b.height, 100, 1e-4);

  // Scaling about the origin corner keeps that corner in place.
  const auto s =
      math::group_local_transform({.x = 3, .y = 4, .width = 10, .height = 10, .scale_x = 2, .scale_y = 0.5});
  EXPECT_EQ(math::mapped_box(s, 0, 0, 10, 10), (NodeBounds{3, 4, 20, 5}));
}

// ---- Collecting the bounds of a frame
// ----------------------------------------------------------------------

MATCHER_P(NearBounds, expected, "") {
  // A NaN in either box fails the match, since a comparison with NaN is false; so do equal
  // infinities, whose difference is NaN.
  return std::abs(arg.x - expected.x) < 1e-4f && std::abs(arg.y - expected.y) < 1e-4f &&
         std::abs(arg.width - expected.width) < 1e-4f && std::abs(arg.height - expected.height) < 1e-4f;
}

// A call that fails whenever it is evaluated.
const char* const kFailing = R"({"fn":"default_x","node":999})";

// The values are JSON texts, not numbers, so an attribute can also be a call such as kFailing.
std::string rect(std::uint32_t id, const char* x, const char* y, const char* w, const char* h,
                 const Fields& extra = {}) {
  Fields fields{{"x", x}, {"y", y}, {"width", w}, {"height", h}};
  fields.insert(fields.end(), extra.begin(), extra.end());
  return node(id, "rect", fields);
}

class WorldBoundsTest : public testing::Test {
 protected:
  // Text is measured with these fonts, so the expected text sizes depend on them. Derived suites
  // inherit this, so it runs once for each suite.
  static void SetUpTestSuite() { renderer_core::test_fonts::init_with_fixture_fonts(); }

  void load(const std::vector<std::string>& nodes, const std::string& roots) {
    def_ = engine_test::load(scene(nodes, roots));
    // The assertion returns from the function it stands in, so load() must return void and leave
    // its result in def_. The collecting methods read the first scene without checking.
    ASSERT_FALSE(def_.scenes.empty());
  }

  // What the node-bounds answer does: one context and one map for all roots, in order, from the identity.
  BoundsMap collect_roots(std::uint32_t frame = 0) const {
    const auto& s = def_.scenes.front();
    EvalCtx ctx(s, frame);
    BoundsMap out;
    for (const NodeId root : s.scene.children) {
      engine::animdef::collect_world_bounds(s.nodes, root, ctx, AffineTransform::identity(), out);
    }
    return out;
  }

  // Starts at any id, whether or not the roots reach it or the map holds it. A smaller
  // `layout_steps` lets a test exhaust the limit quickly.
  BoundsMap collect_from(std::uint32_t id, std::size_t layout_steps = engine::eval::kMaxLayoutSteps) const {
    const auto& s = def_.scenes.front();
    EvalCtx ctx(s, 0, {.layout_steps = layout_steps});
    BoundsMap out;
    engine::animdef::collect_world_bounds(s.nodes, NodeId{id}, ctx, AffineTransform::identity(), out);
    // However the walk ended, by a loop, an unknown node or spent steps, no node may stay marked
    // as being evaluated.
    EXPECT_EQ(ctx.evaluating_count(), 0u);
    return out;
  }

  engine::animdef::AnimationDef def_;
};

TEST_F(WorldBoundsTest, TranslatedGroupMovesItsChildren) {
  load({node(1, "group", {{"x", "100"}, {"children", "[2]"}}), rect(2, "10", "20", "30", "40")}, "[1]");
  const BoundsMap bounds = collect_roots();
  // The group sets no size and measures 100 x 100, the size the failure cases below also start
  // from.
  EXPECT_EQ(bounds.at(1), (NodeBounds{100, 0, 100, 100}));
  EXPECT_EQ(bounds.at(2), (NodeBounds{110, 20, 30, 40}));
}

TEST_F(WorldBoundsTest, GroupTurnedAboutItsCentreTurnsItsChildren) {
  load({node(1, "group",
             {{"width", "100"},
              {"height", "50"},
              {"rotation", "90"},
              {"pivot_x", "0.5"},
              {"pivot_y", "0.5"},
              {"children", "[2]"}}),
        rect(2, "0", "0", "100", "50")},
       "[1]");
  const BoundsMap bounds = collect_roots();
  EXPECT_THAT(bounds.at(1), NearBounds(NodeBounds{25, -25, 50, 100}));
  EXPECT_THAT(bounds.at(2), NearBounds(NodeBounds{25, -25, 50, 100}));
}

struct FailedCase {
  const char* name;
  Fields group;
  NodeBounds expected;
};

// Joins the fixture's loading and collecting with a parameter, which TEST_P needs.
class FailedGroupValue : public WorldBoundsTest, public testing::WithParamInterface<FailedCase> {};

TEST_P(FailedGroupValue, CountsAsNeutral) {
  Fields fields = GetParam().group;
  fields.emplace_back("children", "[2]");
  load({node(1, "group", fields), rect(2, "0", "0", "10", "10")}, "[1]");
  EXPECT_EQ(collect_roots().at(1), GetParam().expected);
}

// A failure affects its own attribute alone: with `x` failing, `y` still reads 5. A failed width
// gives 0, not the 100 of a group that sets none.
INSTANTIATE_TEST_SUITE_P(
    Attributes, FailedGroupValue,
    testing::Values(FailedCase{"ScaleReadsOne", {{"scale_x", kFailing}, {"scale_y", "2"}}, {0, 0, 100, 200}},
                    FailedCase{"RotationReadsZero", {{"rotation", kFailing}}, {0, 0, 100, 100}},
                    FailedCase{"PositionReadsZero", {{"x", kFailing}, {"y", "5"}}, {0, 5, 100, 100}},
                    FailedCase{"WidthReadsZero", {{"width", kFailing}}, {0, 0, 0, 100}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorldBoundsTest, ChildrenOfOtherKindsStayInTheirParentsFrame) {
  load({node(1, "group", {{"x", "100"}, {"children", "[2,4,6]"}}),
        node(2, "image", {{"x", "50"}, {"y", "50"}, {"children", "[3]"}}),
        rect(3, "10", "20", "30", "40", {{"end", "0"}}),  // not visible at the frame: measured all the same
        node(4, "path", {{"children", "[5]"}}), node(5, "line", {{"x", "7"}, {"y", "8"}}),
        node(6, "text", {{"x", "10"}, {"y", "20"}, {"children", "[7]"}}),
        node(7, "t_span", {{"text", R"("abcd")"}, {"font", R"("Tarni Sans")"}})},
       "[1]");
  const BoundsMap bounds = collect_roots();
  EXPECT_EQ(bounds.size(), 7u);
  EXPECT_EQ(bounds.at(2), (NodeBounds{150, 50, 10, 10}));
  // 100 + 10, not 150 + 10: the image's own offset does not reach its child.
  EXPECT_EQ(bounds.at(3), (NodeBounds{110, 20, 30, 40}));
  EXPECT_EQ(bounds.at(4), (NodeBounds{100, 0, 0, 0}));
  EXPECT_EQ(bounds.at(5), (NodeBounds{107, 8, 0, 0}));
  EXPECT_EQ(bounds.at(6), (NodeBounds{110, 20, 20, 10}));  // measured: 4 glyphs of 5, one line of 10
  EXPECT_EQ(bounds.at(7), (NodeBounds{100, 0, 20, 10}));
}

TEST_F(WorldBoundsTest, NodeListedTwiceKeepsItsLastVisit) {
  load({node(1, "group", {{"children", "[3]"}}), node(2, "group", {{"x", "50"}, {"children", "[3]"}}),
        rect(3, "0", "0", "10", "10")},
       "[1,2]");
  // The first visit puts the node at 0, the second at 50, so the order of the roots decides the
  // result.
  EXPECT_EQ(collect_roots().at(3), (NodeBounds{50, 0, 10, 10}));
}

TEST_F(WorldBoundsTest, UnknownChildIsSkippedAndItsSiblingsMeasured) {
  // The id to be removed comes first, so a walk that stopped there would miss node 2.
  load({node(1, "group", {{"children", "[3,2]"}}), rect(2, "1", "2", "3", "4"), rect(3, "0", "0", "1", "1")},
       "[1]");
  // Loading refuses unknown ids; a map handed in by the caller may still lack them.
  def_.scenes.front().nodes.erase(NodeId{3});
  const BoundsMap bounds = collect_from(1);
  EXPECT_EQ(bounds.size(), 2u);
  EXPECT_EQ(bounds.at(2), (NodeBounds{1, 2, 3, 4}));
  EXPECT_TRUE(collect_from(99).empty());
}

TEST_F(WorldBoundsTest, LoopAmongUnreachedNodesEndsTheWalk) {
  // The cycle check at loading covers only what the roots reach.
  load({node(1, "group", {{"x", "10"}, {"children", "[2]"}}),
        node(2, "group", {{"x", "10"}, {"children", "[1]"}})},
       "[]");
  const BoundsMap bounds = collect_from(1);
  EXPECT_EQ(bounds.size(), 2u);
  // Both offsets add up, 10 + 10; the way back to node 1 adds nothing more.
  EXPECT_EQ(bounds.at(2), (NodeBounds{20, 0, 100, 100}));
}

TEST_F(WorldBoundsTest, SharedSubtreesThatDoubleAtEveryLevelStopWhenTheLayoutStepsAreSpent) {
  constexpr std::uint32_t kLevels = 40;  // 2^40 visits without a limit
  std::vector<std::string> nodes;
  for (std::uint32_t id = 1; id <= kLevels; ++id) {
    const std::string next = std::to_string(id + 1);
    // The last level has no children, as there is no node 41 to name.
    nodes.push_back(node(id, "group", {{"children", id < kLevels ? "[" + next + "," + next + "]" : "[]"}}));
  }
  load(nodes, "[]");
  // Going depth first, the first descent already measures all 40 levels, so running out of steps
  // cuts off only repeated visits and loses no entry.
  EXPECT_EQ(collect_from(1, 1000).size(), static_cast<std::size_t>(kLevels));
}

}  // namespace
