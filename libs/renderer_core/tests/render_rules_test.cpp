/*
 * Checks the rules that turn scene data into drawing input: the order of siblings by z level,
 * group and offset transforms, the test for invertible matrices, clip rectangles and the clean-up
 * of path verbs. Each table-driven suite pairs a case struct with one TEST_P body, and the name in
 * the row becomes part of the test name. Rules that need several checks on one object are plain
 * tests. Absent results are expected as an empty optional, so a row states both whether there is a
 * result and what it holds.
 */
#include "renderer_core/render_rules.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>

namespace renderer_core::render_rules {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// The id is the list size before the insert, so ids run 0, 1, 2 like the positions that z_order()
// is expected to return. Only the value of the level is written; its state stays at the default.
std::vector<scene::Node> rects_at_levels(const std::vector<double>& levels) {
  std::vector<scene::Node> nodes;
  for (double z : levels) {
    scene::Rect rect;
    rect.z_level.value = z;
    nodes.emplace_back(nodes.size(), rect);
  }
  return nodes;
}

struct ZCase {
  std::string name;
  std::vector<double> levels;
  std::vector<std::size_t> order;
  // GoogleTest finds this by argument-dependent lookup and prints the case name in failures
  // instead of the raw bytes of the struct.
  friend void PrintTo(const ZCase& c, std::ostream* os) { *os << c.name; }
};
class ZOrderTest : public ::testing::TestWithParam<ZCase> {};

TEST_P(ZOrderTest, SortsStablyWithoutCrossingNaN) {
  EXPECT_EQ(z_order(rects_at_levels(GetParam().levels)), GetParam().order);
}

// `order` lists positions in drawing sequence. In {3, 2, NaN, 1, 0} the 2 moves before the 3,
// giving 1, 0. NaN compares false with everything, so it stays at position 2 and the later 1
// cannot pass it. The 0 moves before the 1 and then stops at NaN, giving 4, 3.
INSTANTIATE_TEST_SUITE_P(
    RenderRules, ZOrderTest,
    ::testing::Values(ZCase{"ties_keep_list_order", {2, 1, 1}, {1, 2, 0}},
                      ZCase{"nothing_crosses_nan", {2, kNaN, 1}, {0, 1, 2}},
                      ZCase{"runs_beside_nan_sorted", {3, 2, kNaN, 1, 0}, {1, 0, 2, 4, 3}},
                      ZCase{"negative_zero_ties_zero", {0.0, -0.0}, {0, 1}}, ZCase{"empty", {}, {}}),
    [](const auto& info) { return info.param.name; });

// The insertion-sort outcome must hold for long sibling lists too, where library sorts switch algorithm.
TEST(RenderRules, LongListWithNaNDrawsEveryNodeOnce) {
  std::vector<double> levels;
  for (int i = 30; i > 0; --i) levels.push_back(i);
  // Takes the place of the level 20 and splits the falling list into the runs 0 to 9 and 11 to 29.
  levels[10] = kNaN;
  const auto order = z_order(rects_at_levels(levels));
  std::vector<std::size_t> expected;
  // The test runs before the decrement, so the body sees 9 down to 0 and the unsigned index never
  // has to go below zero to end the loop. The second loop sees 29 down to 11 in the same way.
  for (std::size_t i = 10; i-- > 0;) expected.push_back(i);
  expected.push_back(10);
  for (std::size_t i = 30; i-- > 11;) expected.push_back(i);
  EXPECT_EQ(order, expected);
}

void expect_maps(const AffineTransform& t, Point from, Point to) {
  const Point got = apply(t, from);
  // The tolerance absorbs rounding, since the cosine of 90 degrees does not come out as exactly
  // zero in floating point.
  EXPECT_NEAR(got.x, to.x, 1e-4) << "from (" << from.x << ", " << from.y << ")";
  EXPECT_NEAR(got.y, to.y, 1e-4) << "from (" << from.x << ", " << from.y << ")";
}

TEST(RenderRules, GroupRotatesClockwiseAboutItsPivot) {
  scene::Group group;
  group.x = 10;
  group.y = 20;
  group.width = 40;
  group.height = 20;
  group.pivot_x = 0.5;
  group.pivot_y = 0.5;
  group.rotation = 90;
  // The pivot is (0.5 * 40, 0.5 * 20) = (20, 10) in the group, so (30, 30) in the parent, and the
  // parent's own shift adds 100 to x. The corner (0, 0) lies (-20, -10) from the pivot; with y
  // pointing down, a clockwise quarter turn makes that (10, -20), which ends at (140, 10).
  const auto n = group_transform(group, translation(100, 0));
  expect_maps(n, {20, 10}, {130, 30});  // the pivot stays at (x + px, y + py) in the parent
  expect_maps(n, {0, 0}, {140, 10});    // the top-left corner turns to the top-right of the pivot
  expect_maps(n, {40, 0}, {140, 50});
}

TEST(RenderRules, GroupScalesAboutItsPivotAndOffsetsAreTranslations) {
  scene::Group group;
  group.width = 10;
  group.height = 10;
  group.pivot_x = 1;
  group.pivot_y = 1;
  group.scale_x = 2;
  group.scale_y = 3;
  // The pivot fractions of 1 put the fixed point at (10, 10). The origin lies (-10, -10) from it,
  // scaled to (-20, -30), hence (-10, -20). The offset (3, 4) is applied inside the group and is
  // scaled too, adding (6, 12).
  const auto n = group_transform(group, AffineTransform::identity());
  expect_maps(n, {10, 10}, {10, 10});
  expect_maps(n, {0, 0}, {-10, -20});
  expect_maps(offset_transform(3, 4, n), {0, 0}, {-4, -8});
}

struct MatrixCase {
  std::string name;
  AffineTransform t;
  bool invertible;
  friend void PrintTo(const MatrixCase& c, std::ostream* os) { *os << c.name; }
};
class InvertibleTest : public ::testing::TestWithParam<MatrixCase> {};

TEST_P(InvertibleTest, AcceptsOnlyFiniteNonSingularMatrices) {
  EXPECT_EQ(is_invertible(GetParam().t), GetParam().invertible);
}

// The tiny matrix has a determinant of 1e-60, which a float would round to zero, so this row fails
// if the product is formed in float. The collinear one gives 1 * 4 - 2 * 2 = 0. The infinite
// offset leaves the determinant at 1, so the translation entries need a check of their own.
INSTANTIATE_TEST_SUITE_P(RenderRules, InvertibleTest,
                         ::testing::Values(MatrixCase{"identity", {}, true},
                                           MatrixCase{"rotation", {0, 1, -1, 0, 5, 5}, true},
                                           MatrixCase{"tiny_but_regular", {1e-30f, 0, 0, 1e-30f, 0, 0}, true},
                                           MatrixCase{"scale_x_zero", {0, 0, 0, 1, 0, 0}, false},
                                           MatrixCase{"collinear_columns", {1, 2, 2, 4, 0, 0}, false},
                                           MatrixCase{"nan_entry", {kNaNf, 0, 0, 1, 0, 0}, false},
                                           MatrixCase{"infinite_offset",
                                                      {1, 0, 0, 1, std::numeric_limits<float>::infinity(), 0},
                                                      false}),
                         [](const auto& info) { return info.param.name; });

struct ClipCase {
  std::string name;
  double width, clip_x, clip_w;
  bool wanted;
  std::optional<std::pair<float, float>> left_right;
  friend void PrintTo(const ClipCase& c, std::ostream* os) { *os << c.name; }
};
class ClipTest : public ::testing::TestWithParam<ClipCase> {};

TEST_P(ClipTest, DecidesAndComputesTheRectangle) {
  const auto& c = GetParam();
  scene::Group group;
  group.width = c.width;
  // The vertical clip fields keep their defaults, which is why top and bottom are 0 and 10 in each
  // row that has a rectangle.
  group.height = 10;
  group.clip_x = c.clip_x;
  group.clip_w = c.clip_w;
  EXPECT_EQ(wants_clip(group), c.wanted);
  const auto rect = clip_rect(group);
  ASSERT_EQ(rect.has_value(), c.left_right.has_value());
  if (rect) {
    EXPECT_EQ(rect->left, c.left_right->first);
    EXPECT_EQ(rect->right, c.left_right->second);
    EXPECT_EQ(rect->top, 0);
    EXPECT_EQ(rect->bottom, 10);
  }
}

// Wanting a clip and having a usable rectangle are separate answers. The full box has a rectangle
// but wants no clip, while a negative width wants one and has none. For the right half, left is
// 0.5 * 20 = 10 and right is 10 + 1 * 20 = 30, not cut at the box. The width 1e39 is beyond the
// float range, and so is half of it.
INSTANTIATE_TEST_SUITE_P(
    RenderRules, ClipTest,
    ::testing::Values(ClipCase{"full_box_is_no_clip", 20, 0, 1, false, std::pair{0.f, 20.f}},
                      ClipCase{"right_half_reaches_past_box", 20, 0.5, 1, true, std::pair{10.f, 30.f}},
                      ClipCase{"nan_is_no_clip", 20, kNaN, kNaN, false, std::nullopt},
                      ClipCase{"zero_width_is_empty", 20, 0, 0, true, std::pair{0.f, 0.f}},
                      ClipCase{"negative_width_unusable", 20, 0, -0.5, true, std::nullopt},
                      ClipCase{"infinite_box_unusable", 1e39, 0, 0.5, true, std::nullopt}),
    [](const auto& info) { return info.param.name; });

using path_utils::CloseVerb;
using path_utils::CubicVerb;
using path_utils::LineVerb;
using path_utils::MoveVerb;

struct PathCase {
  std::string name;
  std::vector<PathVerb> in;
  std::optional<std::vector<PathVerb>> out;
  friend void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }
};
class PathRulesTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathRulesTest, AppliesThePathRules) {
  const auto path = build_path(GetParam().in);
  // Must be fatal: the expected list is dereferenced below on the strength of the actual path
  // being present.
  ASSERT_EQ(path.has_value(), GetParam().out.has_value());
  if (path) {
    EXPECT_EQ(path->verbs, *GetParam().out);
  }
}

// The rules build on each other. Since a second move replaces the first, two moves shrink to one,
// and a lone move draws nothing. After a close the next segment starts at the last move, so an
// explicit move to (1, 1) is inserted before the line.
INSTANTIATE_TEST_SUITE_P(
    RenderRules, PathRulesTest,
    ::testing::Values(
        PathCase{"line_first_starts_at_origin", {LineVerb{{5, 5}}}, {{MoveVerb{{0, 0}}, LineVerb{{5, 5}}}}},
        PathCase{"move_after_move_replaces",
                 {MoveVerb{{1, 1}}, MoveVerb{{2, 2}}, LineVerb{{3, 3}}},
                 {{MoveVerb{{2, 2}}, LineVerb{{3, 3}}}}},
        PathCase{"segment_after_close_reopens_at_last_move",
                 {MoveVerb{{1, 1}}, LineVerb{{2, 1}}, CloseVerb{}, LineVerb{{1, 5}}},
                 {{MoveVerb{{1, 1}}, LineVerb{{2, 1}}, CloseVerb{}, MoveVerb{{1, 1}}, LineVerb{{1, 5}}}}},
        PathCase{"close_on_empty_and_repeated_close_dropped",
                 {CloseVerb{}, MoveVerb{{1, 1}}, LineVerb{{2, 1}}, CloseVerb{}, CloseVerb{}},
                 {{MoveVerb{{1, 1}}, LineVerb{{2, 1}}, CloseVerb{}}}},
        PathCase{"single_move_is_no_path", {MoveVerb{{1, 1}}}, std::nullopt},
        PathCase{"two_moves_are_one", {MoveVerb{{1, 1}}, MoveVerb{{2, 2}}}, std::nullopt},
        PathCase{"nan_point_is_no_path", {MoveVerb{{0, 0}}, LineVerb{{kNaNf, 1}}}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(RenderRules, BoundsHoldControlPointsAndTheShift) {
  // The second argument shifts y only: the lowest point 9 becomes 19 and the start 0 becomes 10.
  // The box takes in the cubic's points at x = -2 and x = 4, although the curve itself stays
  // inside them.
  const PathVerb verbs[] = {MoveVerb{{0, 0}}, CubicVerb{{-2, 1}, {4, 9}, {3, 3}}};
  const auto path = build_path(verbs, 10.0f);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->bounds.left, -2);
  EXPECT_EQ(path->bounds.right, 4);
  EXPECT_EQ(path->bounds.top, 10);
  EXPECT_EQ(path->bounds.bottom, 19);

  // The ellipse fills a box whose top-left corner is the origin; it is not centred there.
  const auto ellipse = ellipse_path(30, 10);
  ASSERT_TRUE(ellipse);
  EXPECT_EQ(ellipse->bounds.left, 0);
  EXPECT_EQ(ellipse->bounds.top, 0);
  EXPECT_EQ(ellipse->bounds.right, 30);
  EXPECT_EQ(ellipse->bounds.bottom, 10);
}

}  // namespace
}  // namespace renderer_core::render_rules
