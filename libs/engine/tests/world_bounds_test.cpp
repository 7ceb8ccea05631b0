#include "engine/world_bounds.hpp"

#include "layout_math.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using engine::animdef::NodeBounds;
namespace math = engine::layout::math;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct JsonCase {
  const char* name;
  NodeBounds bounds;
  const char* json;
};

class NodeBoundsJson : public testing::TestWithParam<JsonCase> {};

TEST_P(NodeBoundsJson, WritesKeysInOrderWithSinglePrecisionNumbers) {
  EXPECT_EQ(engine::animdef::to_json(GetParam().bounds), GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    Values, NodeBoundsJson,
    testing::Values(
        JsonCase{"WholeNumbersEndInPointZero", {25, -25, 50, 100}, R"({"x":25.0,"y":-25.0,"width":50.0,"height":100.0})"},
        JsonCase{"ZeroAndShortestFloatDigits", {0, 0.1f, 1.0f / 3, 16777216}, R"({"x":0.0,"y":0.1,"width":0.33333334,"height":16777216.0})"},
        JsonCase{"PlainNotationUpToTheLimits", {1e12f, 0.000001f, 0, 0}, R"({"x":1000000000000.0,"y":0.000001,"width":0.0,"height":0.0})"},
        JsonCase{"ExponentNotationBeyondThem", {1e13f, 1e-7f, -2.5e-7f, 0}, R"({"x":1e+13,"y":1e-7,"width":-2.5e-7,"height":0.0})"},
        JsonCase{"NonFiniteValuesAreNull", {kNaN, kInf, -kInf, 1}, R"({"x":null,"y":null,"width":null,"height":1.0})"}),
    [](const testing::TestParamInfo<JsonCase>& info) { return std::string(info.param.name); });

TEST(BoundsOfPoints, NotANumberCoordinatesTakeNoPart) {
  EXPECT_EQ(math::bounds_of({{{1, kNaN}, {kNaN, 2}, {-3, 4}, {5, -6}}}), (NodeBounds{-3, -6, 8, 10}));
  // An axis without any number: its start stays +inf and its extent -inf, both written as null.
  const NodeBounds none = math::bounds_of({{{kNaN, 0}, {kNaN, 0}, {kNaN, 0}, {kNaN, 0}}});
  EXPECT_EQ(none.x, kInf);
  EXPECT_EQ(none.width, -kInf);
  EXPECT_EQ(none.height, 0.0f);
}

TEST(GroupLocalTransform, RotatesAboutThePivotInSinglePrecision) {
  // 100 x 50 at (10, 20) turned a quarter about its centre: the box swaps extents around the same centre.
  const auto t = math::group_local_transform({.x = 10, .y = 20, .width = 100, .height = 50, .rotation = 90,
                                              .pivot_x = 0.5, .pivot_y = 0.5});
  const NodeBounds b = math::mapped_box(t, 0, 0, 100, 50);
  EXPECT_NEAR(b.x, 35, 1e-4);
  EXPECT_NEAR(b.y, -5, 1e-4);
  EXPECT_NEAR(b.width, 50, 1e-4);
  EXPECT_NEAR(b.height, 100, 1e-4);

  // Scaling about the origin corner keeps that corner in place.
  const auto s = math::group_local_transform({.x = 3, .y = 4, .width = 10, .height = 10, .scale_x = 2,
                                              .scale_y = 0.5});
  EXPECT_EQ(math::mapped_box(s, 0, 0, 10, 10), (NodeBounds{3, 4, 20, 5}));
}

}  // namespace
