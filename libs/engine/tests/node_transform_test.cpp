/*
 * Checks how a point given in one node's frame comes out in another's, using a scene that is
 * loaded once and read by the table of cases and by some of the edge tests. Each test makes its
 * own evaluation context at frame 0. The table holds round trips, out of a group and back into it,
 * which catch a step applied in the wrong order or not inverted. The edge tests cover what a table
 * of finite results cannot: a zero scale, the list of ancestors, a loop of parent links and the
 * log spans.
 */
#include "engine/eval.hpp"

#include "engine/animdef.hpp"
#include "support/anim_builder.hpp"

#include "base/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

namespace {

using engine::basictypes::NodeId;
using engine_test::node;
using engine_test::scene;

// Roots: group 1 at (100, 50); group 2 at (10, 20) rotated 90° about its origin; group 3 at (30, 40), 100 ×
// 50, rotated 37° and scaled (2, 0.5) about its centre; rect 9 alone in the scene frame. Group 4 at (7, 7)
// holds rects 5 and 6 and group 7 at (10, 0) scaled by 2, which holds rect 8; group 10 has scale_x 0.
const std::string kScene =
    scene({node(1, "group", {{"x", "100"}, {"y", "50"}}),
           node(2, "group", {{"x", "10"}, {"y", "20"}, {"rotation", "90"}}),
           node(3, "group",
                {{"x", "30"},
                 {"y", "40"},
                 {"width", "100"},
                 {"height", "50"},
                 {"rotation", "37"},
                 {"scale_x", "2"},
                 {"scale_y", "0.5"},
                 {"pivot_x", "0.5"},
                 {"pivot_y", "0.5"}}),
           node(4, "group", {{"x", "7"}, {"y", "7"}, {"rotation", "15"}, {"children", "[5, 6, 7]"}}),
           node(5, "rect"), node(6, "rect"),
           node(7, "group", {{"x", "10"}, {"scale_x", "2"}, {"scale_y", "2"}, {"children", "[8]"}}),
           node(8, "rect"), node(9, "rect"), node(10, "group", {{"scale_x", "0"}})},
          "[1, 2, 3, 4, 9, 10]");

// The point (x, y) is given in the source's frame and expected in the target's. The name becomes
// the suffix of the test's name, so it must be unique in the table and hold only letters, digits
// and underscores.
struct TransformCase {
  const char* name;
  std::uint32_t source;
  std::uint32_t target;
  double x, y;
  double expected_x, expected_y;
};

// GoogleTest finds this overload through the argument's namespace and prints the case by name
// instead of dumping its bytes.
void PrintTo(const TransformCase& c, std::ostream* os) {
  *os << c.name;
}

// The local static loads the scene on first use and keeps it for later tests; const stops one test
// from changing what another sees.
const engine::animdef::AnimationDef& shared_scene() {
  static const engine::animdef::AnimationDef def = engine_test::load(kScene);
  return def;
}

class NodeTransform : public ::testing::TestWithParam<TransformCase> {};

TEST_P(NodeTransform, MapsBetweenFrames) {
  const auto& c = GetParam();
  const auto& def = shared_scene();
  ASSERT_FALSE(def.scenes.empty());
  engine::eval::EvalCtx ctx(def.scenes[0], 0);
  auto point = engine::eval::node_transform(ctx, NodeId{c.source}, NodeId{c.target}, c.x, c.y);
  ASSERT_TRUE(point) << point.error().message;
  EXPECT_NEAR(point->first, c.expected_x, 1e-12);
  EXPECT_NEAR(point->second, c.expected_y, 1e-12);
}

// Out of group 2, (1, 0) turned by 90° is (0, 1), and adding (10, 20) gives (10, 21). From group 4
// to rect 8 the point enters group 7: ((12 - 10) / 2, 4 / 2) = (1, 2). Group 4's own 15° plays no
// part there, as both ends lie inside it.
INSTANTIATE_TEST_SUITE_P(
    Cases, NodeTransform,
    ::testing::Values(TransformCase{"same_unknown_node_is_unchanged", 42, 42, 5, 6, 5, 6},
                      TransformCase{"out_of_a_translated_group", 1, 9, 1, 2, 101, 52},
                      TransformCase{"into_a_translated_group", 9, 1, 101, 52, 1, 2},
                      TransformCase{"unknown_source_is_the_scene_frame", 77, 1, 101, 52, 1, 2},
                      TransformCase{"out_of_a_rotated_group", 2, 9, 1, 0, 10, 21},
                      TransformCase{"into_a_rotated_group", 9, 2, 10, 21, 1, 0},
                      TransformCase{"pivot_at_the_centre_stays_fixed", 3, 9, 50, 25, 80, 65},
                      TransformCase{"between_siblings", 5, 6, 3, 4, 3, 4},
                      TransformCase{"from_a_group_to_its_child", 4, 5, 3, 4, 3, 4},
                      TransformCase{"from_a_group_into_its_child_group", 4, 8, 12, 4, 1, 2},
                      TransformCase{"from_a_child_group_out_to_its_parent", 8, 5, 1, 2, 12, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// Going into group 10 divides x by a scale of 0, yet the call succeeds. Callers that need finite
// coordinates have to check for them.
TEST(NodeTransformEdges, ZeroScaleInTheTargetGivesNonFiniteCoordinates) {
  const auto& def = shared_scene();
  ASSERT_FALSE(def.scenes.empty());
  engine::eval::EvalCtx ctx(def.scenes[0], 0);
  auto point = engine::eval::node_transform(ctx, NodeId{9}, NodeId{10}, 3, 4);
  ASSERT_TRUE(point);
  EXPECT_FALSE(std::isfinite(point->first));
  EXPECT_EQ(point->second, 4.0);
}

// The chain leaves out the start node itself, and an unknown node has an empty chain, not an
// error.
TEST(NodeTransformEdges, AncestorChainListsGroupsInnermostFirst) {
  const auto& def = shared_scene();
  ASSERT_FALSE(def.scenes.empty());
  engine::eval::EvalCtx ctx(def.scenes[0], 0);
  EXPECT_THAT(ancestor_chain(ctx, NodeId{8}).value(), ::testing::ElementsAre(NodeId{7}, NodeId{4}));
  EXPECT_THAT(ancestor_chain(ctx, NodeId{99}).value(), ::testing::IsEmpty());
}

// Node 1's parent is 2 and 2's parent is 1, so a walk upwards never meets a root and has to end
// with an error.
TEST(NodeTransformEdges, LoopOfParentLinksFailsNamingTheStart) {
  // Two groups that list each other, reached by no root: loading lets them through.
  const auto def = engine_test::load(scene(
      {node(1, "group", {{"children", "[2]"}}), node(2, "group", {{"children", "[1]"}}), node(3, "rect")},
      "[3]"));
  ASSERT_FALSE(def.scenes.empty());
  engine::eval::EvalCtx ctx(def.scenes[0], 0);
  auto point = engine::eval::node_transform(ctx, NodeId{1}, NodeId{3}, 0, 0);
  ASSERT_FALSE(point);
  EXPECT_EQ(point.error().message, "the parent links of node NodeId(1) form a cycle");
}

TEST(NodeTransformEdges, GroupAttributesAreEvaluatedInsideTheSpan) {
  const auto def = engine_test::load(
      scene({node(1, "group", {{"x", R"({"values":[{"frame":0,"value":3,"tr":"S"}]})"}}), node(2, "rect")},
            "[1, 2]"));
  ASSERT_FALSE(def.scenes.empty());
  engine::eval::EvalCtx ctx(def.scenes[0], 0);
  // The capture has to exist before the call to record its events.
  base::log::Capture capture;
  auto point = engine::eval::node_transform(ctx, NodeId{1}, NodeId{2}, 1, 1);
  ASSERT_TRUE(point);
  // The keyframe sits at frame 0, the frame evaluated, so x is 3 and 1 + 3 = 4.
  EXPECT_EQ(point->first, 4.0);
  const auto events = capture.with_message("exact keyframe");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(events[0].spans, ::testing::ElementsAre("node_transform", "av.eval"));
}

}  // namespace
