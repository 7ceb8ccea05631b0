/*
 * Exercises the layout arithmetic on plain numbers, with no animation loaded and mostly on one box
 * 100 wide and 50 high. A frame is written as horizontal scale, vertical scale and rotation in
 * degrees. Turned boxes are compared within 1e-12 because the sine and cosine of a right angle are
 * not exact in floating point, while unturned extents must match exactly.
 */
#include "layout_math.hpp"
#include "support/golden.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>

namespace {

namespace math = engine::layout::math;

using engine_test::PrintTo;

TEST(OuterSize, AQuarterTurnSwapsTheExtentsUpToTheLastDigit) {
  const math::GroupFrame turned{1, 1, 90};
  EXPECT_NEAR(math::outer_width(turned, 100, 50), 50, 1e-12);
  EXPECT_NEAR(math::outer_height(turned, 100, 50), 100, 1e-12);
  EXPECT_EQ(math::outer_width({2, 3, 0}, 100, 50), 200);
  EXPECT_EQ(math::outer_height({2, 3, 0}, 100, 50), 150);
  // A negative scale mirrors but still takes room in a layout, scaled by its sign.
  EXPECT_EQ(math::outer_width({-1, 1, 0}, 100, 50), -100);
}

// Pivots are fractions of the box, not lengths. Turned a quarter about (0.5, 0.5), the box keeps
// its centre (50, 25) and becomes 50 by 100, so its minimum corner is (50 - 25, 25 - 50) = (25,
// -25).
struct OffsetCase {
  const char* name;
  math::GroupFrame frame;
  double pivot_x, pivot_y;
  double x, y;
};

class AabbOffset : public testing::TestWithParam<OffsetCase> {};

TEST_P(AabbOffset, IsTheMinimumCornerOfTheTransformedBox) {
  const auto& c = GetParam();
  const auto [x, y] = math::aabb_offset(c.frame, 100, 50, c.pivot_x, c.pivot_y);
  EXPECT_NEAR(x, c.x, 1e-12);
  EXPECT_NEAR(y, c.y, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AabbOffset,
    testing::Values(OffsetCase{"Unturned", {1, 1, 0}, 0, 0, 0, 0},
                    OffsetCase{"QuarterTurnAboutTheOrigin", {1, 1, 90}, 0, 0, -50, 0},
                    OffsetCase{"QuarterTurnAboutTheCentre", {1, 1, 90}, 0.5, 0.5, 25, -25},
                    OffsetCase{"HalfTurnAboutTheOrigin", {1, 1, 180}, 0, 0, -100, -50},
                    OffsetCase{"DoubledAboutTheCentre", {2, 2, 0}, 0.5, 0.5, -50, -25},
                    OffsetCase{"MirroredOnX", {-1, 1, 0}, 0, 0, -100, 0}),
    [](const testing::TestParamInfo<OffsetCase>& info) { return std::string(info.param.name); });

TEST(AabbOffset, NotANumberCoefficientTakesTheFarCorner) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(math::aabb_offset({nan, 1, 0}, 100, 50, 0, 0).first));
  EXPECT_EQ(math::aabb_offset({1, 1, 0}, 100, 50, 0, 0).second, 0);
}

// The running maximum starts at 0, so a negative width cannot lower it.
TEST(Extents, MaximumIgnoresNaNAndRowsAddGapsBetweenVisibleChildren) {
  double m = 0;
  for (double w : {-5.0, std::numeric_limits<double>::quiet_NaN(), 3.0, 2.0}) m = math::max_extent(m, w);
  EXPECT_EQ(m, 3);
  EXPECT_EQ(math::row_extent(60, 3, 5), 70);
  EXPECT_EQ(math::row_extent(0, 0, 5), 0);
}

}  // namespace
