/*
 * Runs walk over small hand-built trees and compares the exact sequence of visitor calls. The
 * helpers build rects and groups, and Recorder turns each callback into a string, so one vector
 * comparison checks order, accumulated x offset and opacity together. Recorder can also decline a
 * group or fail a leaf, which shows how the walk skips a subtree and how it unwinds.
 */
#include "renderer_core/scene_walk.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace renderer_core::scene_walk {
namespace {

scene::Node rect_at(std::uint64_t id, double x, double z = 0) {
  scene::Rect rect;
  rect.x = x;
  rect.z_level.value = z;
  return {id, rect};
}

scene::Node group_of(std::uint64_t id, double x, double alpha, std::vector<scene::Node> children,
                     double z = 0) {
  scene::Group group;
  group.x = x;
  group.width = group.height = 10;
  group.alpha = alpha;
  group.z_level.value = z;
  group.children = std::move(children);
  return {id, std::move(group)};
}

// Writes down every call: "enter <x of N> <opacity>", "leave", "leaf <id> <x of N> <opacity>".
class Recorder final : public SceneVisitor {
 public:
  std::vector<std::string> calls;
  std::optional<double> skip_group;        // the x of a group whose subtree is declined
  std::optional<std::uint64_t> fail_leaf;  // the id of a leaf whose drawing fails

  base::Result<std::optional<AffineTransform>> enter_group(const scene::Group& group,
                                                           const AffineTransform& n, float opacity) override {
    calls.push_back("enter " + number(n.e) + " " + number(opacity));
    // An empty optional equals no value, so by default no group is declined; the same holds for
    // fail_leaf below.
    if (group.x == skip_group) return std::nullopt;
    return n;
  }
  void leave_group() override { calls.push_back("leave"); }
  base::Status draw_leaf(const scene::Node& node, const AffineTransform& n, float opacity) override {
    // Recorded before the failure check, so a failing leaf still appears in calls.
    calls.push_back("leaf " + std::to_string(node.id) + " " + number(n.e) + " " + number(opacity));
    if (node.id == fail_leaf) return base::fail("leaf failed");
    return {};
  }

 private:
  // std::to_string gives six decimals, which hides float rounding; trailing zeros and then a bare
  // point are cut. 110 becomes "110.000000", then "110.", then "110": the point keeps the number's
  // own zero from being stripped.
  static std::string number(float v) {
    std::string s = std::to_string(v);
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.') s.pop_back();
    return s;
  }
};

TEST(SceneWalk, ZOrderNestingTransformsAndOpacity) {
  const std::vector<scene::Node> nodes = {
      rect_at(1, 1, 2),
      group_of(2, 10, 0.5, {rect_at(3, 1), group_of(4, 20, 0.5, {rect_at(5, 2)}), rect_at(6, 3, -1)}),
      group_of(7, 99, 1, {}),  // no children: not even entered
      rect_at(8, 4, 1),
  };
  Recorder recorder;
  ASSERT_TRUE(walk(nodes, {1, 0, 0, 1, 100, 0}, 0.8f, recorder));
  // Offsets add up and opacities multiply: rect 5 lands at 100 + 10 + 20 + 2 = 132 with 0.8 * 0.5
  // * 0.5 = 0.2. Rect 3 and group 4 share level 0 and keep their listed order.
  EXPECT_EQ(recorder.calls,
            (std::vector<std::string>{"enter 110 0.4",   // group 2, before the rects of levels 1 and 2
                                      "leaf 6 113 0.4",  // z -1 first among the group's children
                                      "leaf 3 111 0.4", "enter 130 0.2", "leaf 5 132 0.2", "leave", "leave",
                                      "leaf 8 104 0.8", "leaf 1 101 0.8"}));
}

TEST(SceneWalk, DeclinedGroupIsSkippedWithoutLeaving) {
  Recorder recorder;
  recorder.skip_group = 10;
  const std::vector<scene::Node> nodes = {group_of(1, 10, 1, {rect_at(2, 0)}), rect_at(3, 0)};
  ASSERT_TRUE(walk(nodes, {}, 1, recorder));
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"enter 10 1", "leaf 3 0 1"}));
}

TEST(SceneWalk, AnErrorStopsTheWalkAndLeavesEveryEnteredGroup) {
  Recorder recorder;
  recorder.fail_leaf = 3;
  const std::vector<scene::Node> nodes = {
      group_of(1, 0, 1, {group_of(2, 0, 1, {rect_at(3, 0), rect_at(4, 0)})}), rect_at(5, 0)};
  const auto status = walk(nodes, {}, 1, recorder);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "leaf failed");
  // Rects 4 and 5 are never drawn, yet both open groups get their leave, so enter and leave stay
  // paired on failure.
  EXPECT_EQ(recorder.calls,
            (std::vector<std::string>{"enter 0 1", "enter 0 1", "leaf 3 0 1", "leave", "leave"}));
}

TEST(SceneWalk, DeepNestingUsesNoCallStackPerLevel) {
  std::vector<scene::Node> nodes = {rect_at(0, 0)};
  for (std::uint64_t depth = 1; depth <= 100'000; ++depth) {
    std::vector<scene::Node> children = std::move(nodes);
    nodes.clear();
    nodes.push_back(group_of(depth, 0, 1, std::move(children)));
  }
  Recorder recorder;
  ASSERT_TRUE(walk(nodes, {}, 1, recorder));
  // 100,000 enters, one leaf and 100,000 leaves; the leaf therefore sits at index 100,000.
  EXPECT_EQ(recorder.calls.size(), 2 * 100'000u + 1);
  EXPECT_EQ(recorder.calls[100'000], "leaf 0 0 1");
}

}  // namespace
}  // namespace renderer_core::scene_walk
