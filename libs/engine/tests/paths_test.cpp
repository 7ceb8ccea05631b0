/*
 * Builds small paths from lists of drawing commands and checks their length, points along them and
 * their segments. Each table case becomes a one-scene animation whose path is node 1; its length
 * is then measured through a parsed path_length expression and its points through point_in_path,
 * both in the same context. The tests after the table take up the control points of a cubic, a NaN
 * fraction, a command that refers to its own path, and the error messages.
 */
#include "engine/paths.hpp"

#include "engine/animdef.hpp"
#include "engine/eval.hpp"
#include "engine/values.hpp"
#include "support/anim_builder.hpp"

#include "base/json_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace {

using engine::basictypes::NodeId;
using engine::paths::Point;
using engine_test::node;
using engine_test::scene;

// One command child of the path under test.
struct Cmd {
  std::string kind;
  engine_test::Fields fields;
};

// Adds x and y after the extra fields, which a case can use for a start frame or cubic controls.
// std::to_string writes six decimals, so finer coordinates would be rounded.
Cmd command(std::string kind, double x, double y, engine_test::Fields extra = {}) {
  extra.emplace_back("x", std::to_string(x));
  extra.emplace_back("y", std::to_string(y));
  return Cmd{std::move(kind), std::move(extra)};
}

const Cmd kClose{"close", {}};

// The sign of the length counts as well: 0.0 and -0.0 are different expectations. A t outside 0 to
// 1 is allowed.
struct PathCase {
  const char* name;
  std::vector<Cmd> commands;  // children of path 1, ids 2, 3, ...
  double length;
  std::vector<std::pair<double, Point>> points;  // t and the point there
};

void PrintTo(const PathCase& c, std::ostream* os) {
  *os << c.name;
}

// Three commands get the ids 2, 3 and 4, and path 1 lists them as [2,3,4]. The scene has no roots,
// because these tests reach the path by its id and don't build the scene tree.
engine::animdef::AnimationDef path_animation(const std::vector<Cmd>& commands) {
  std::vector<std::string> nodes;
  std::string children;
  for (std::uint32_t i = 0; i < commands.size(); ++i) {
    nodes.push_back(node(i + 2, commands[i].kind, commands[i].fields));
    children += (i ? "," : "") + std::to_string(i + 2);
  }
  nodes.push_back(node(1, "path", {{"children", "[" + children + "]"}}));
  return engine_test::load(scene(nodes, "[]"));
}

// Goes through JSON, so that reading the expression is exercised along with evaluating it. A
// function that returns a value cannot use ASSERT, so a failed evaluation is recorded and NaN
// returned, which then fails the caller's comparison too.
double path_length(engine::eval::EvalCtx& ctx, std::uint32_t id) {
  auto json = base::json::parse(R"({"fn":"path_length","node":)" + std::to_string(id) + "}");
  auto expr = engine::values::read_expr<double>(*json);
  auto length = expr->eval(ctx);
  EXPECT_TRUE(length) << length.error().message;
  return length.value_or(std::nan(""));
}

class PathGeometry : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathGeometry, LengthAndPointsAlongThePath) {
  const auto& c = GetParam();
  const auto def = path_animation(c.commands);
  ASSERT_FALSE(def.scenes.empty());
  engine::eval::EvalCtx ctx(def.scenes[0], 0);
  const double length = path_length(ctx, 1);
  EXPECT_NEAR(length, c.length, 1e-9);
  // EXPECT_NEAR takes 0.0 and -0.0 as equal, so the sign needs a check of its own.
  EXPECT_EQ(std::signbit(length), std::signbit(c.length));  // no segments: -0.0
  for (const auto& [t, expected] : c.points) {
    auto point = engine::paths::point_in_path(ctx, NodeId{1}, t);
    ASSERT_TRUE(point) << point.error().message;
    EXPECT_NEAR(point->x, expected.x, 1e-9) << "t = " << t;
    EXPECT_NEAR(point->y, expected.y, 1e-9) << "t = " << t;
  }
}

// Fractions outside 0 to 1 land on the ends. On the L shape of length 20, t = 0.75 is 15 units
// along, 5 into the second line: (10, 5). The closed path runs from (1, 1) to (2, 1) and back, so
// 0.75 of 2 is at x = 1.5 on the way back. Without a move, the pen and the subpath start at the
// origin. After a zero-length segment t = 2 gives the pen's last place, (4, 4); with moves alone
// it gives the first move's point, (2, 3).
INSTANTIATE_TEST_SUITE_P(
    Paths, PathGeometry,
    ::testing::Values(
        PathCase{"straight_line",
                 {command("move", 0, 0), command("line", 3, 4)},
                 5.0,
                 {{0.5, {1.5, 2.0}}, {-1.0, {0.0, 0.0}}, {2.0, {3.0, 4.0}}}},
        PathCase{"l_shape",
                 {command("move", 0, 0), command("line", 10, 0), command("line", 10, 10)},
                 20.0,
                 {{0.75, {10.0, 5.0}}, {0.5, {10.0, 0.0}}, {0.25, {5.0, 0.0}}}},
        PathCase{"starts_with_a_line", {command("line", 5, 0)}, 5.0, {{0.0, {0.0, 0.0}}, {0.2, {1.0, 0.0}}}},
        PathCase{"close_returns_to_the_subpath_start",
                 {command("move", 1, 1), command("line", 2, 1), kClose},
                 2.0,
                 {{0.75, {1.5, 1.0}}, {1.0, {1.0, 1.0}}}},
        PathCase{"second_close_adds_nothing",
                 {command("move", 1, 1), command("line", 2, 1), kClose, kClose},
                 2.0,
                 {{0.5, {2.0, 1.0}}}},
        PathCase{"close_without_move_returns_to_origin",
                 {command("line", 3, 0), kClose},
                 6.0,
                 {{0.75, {1.5, 0.0}}, {1.0, {0.0, 0.0}}}},
        PathCase{"close_at_origin_adds_nothing", {kClose}, -0.0, {{0.5, {0.0, 0.0}}}},
        PathCase{"moves_only",
                 {command("move", 2, 3), command("move", 5, 5)},
                 -0.0,
                 {{0.5, {2.0, 3.0}}, {2.0, {2.0, 3.0}}}},
        PathCase{"zero_length_segments",
                 {command("move", 1, 1), command("line", 1, 1), command("move", 4, 4)},
                 0.0,
                 {{0.5, {1.0, 1.0}}, {-1.0, {1.0, 1.0}}, {2.0, {4.0, 4.0}}}},
        PathCase{"invisible_move_still_moves_the_pen",
                 {command("move", 0, 0, {{"start", "9"}}), command("line", 3, 4)},
                 5.0,
                 {{0.5, {1.5, 2.0}}}},
        PathCase{"straight_cubic",
                 {command("move", 0, 0), command("cubic", 1, 0)},
                 1.0,
                 {{0.5, {0.5, 0.0}}, {1.0, {1.0, 0.0}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The first control is an offset from the segment's start, the second from its end: (10, 0) + (0,
// 5) = (10, 5) and (20, 0) + (0, 5) = (20, 5). At t = 0.5 the weights are 1/8, 3/8, 3/8 and 1/8,
// so y = 3/8 × 5 + 3/8 × 5 = 3.75, which a double holds exactly.
TEST(PathGeometry, CubicControlsAreRelativeToTheSegmentEnds) {
  const auto def =
      path_animation({command("move", 10, 0),
                      command("cubic", 20, 0, {{"c1_x", "0"}, {"c1_y", "5"}, {"c2_x", "0"}, {"c2_y", "5"}})});
  ASSERT_FALSE(def.scenes.empty());
  engine::eval::EvalCtx ctx(def.scenes[0], 0);
  auto built = engine::paths::build_segments(ctx, NodeId{1});
  ASSERT_TRUE(built);
  // Two commands give one segment, as a move only places the pen.
  ASSERT_EQ(built->segments.size(), 1u);
  const auto& cubic = std::get<engine::paths::Seg::Cubic>(built->segments[0].shape);
  EXPECT_EQ(cubic.p0, (Point{10, 0}));
  EXPECT_EQ(cubic.c1, (Point{10, 5}));
  EXPECT_EQ(cubic.c2, (Point{20, 5}));
  EXPECT_EQ(cubic.p3, (Point{20, 0}));
  // The arch's midpoint lies at 3/4 of its height.
  EXPECT_EQ(engine::paths::cubic_bezier_point(cubic.p0, cubic.c1, cubic.c2, cubic.p3, 0.5),
            (Point{15, 3.75}));
}

// A NaN fraction is not an error and is not pulled to either end of the path. The check uses isnan
// because NaN compares unequal even to itself.
TEST(PathGeometry, NanFractionGivesNanCoordinates) {
  const auto def = path_animation({command("move", 0, 0), command("line", 3, 4)});
  ASSERT_FALSE(def.scenes.empty());
  engine::eval::EvalCtx ctx(def.scenes[0], 0);
  auto point = engine::paths::point_in_path(ctx, NodeId{1}, std::numeric_limits<double>::quiet_NaN());
  ASSERT_TRUE(point);
  EXPECT_TRUE(std::isnan(point->x));
  EXPECT_TRUE(std::isnan(point->y));
}

TEST(PathGeometry, CommandReferringToItsOwnPathReadsZeroInside) {
  // The move's x is the path's own length, measured with that x read as 0: |(3, 4) - (0, 0)| = 5.
  const auto def = path_animation(
      {Cmd{"move", {{"x", R"({"fn":"path_length","node":1})"}, {"y", "0"}}}, command("line", 3, 4)});
  ASSERT_FALSE(def.scenes.empty());
  engine::eval::EvalCtx ctx(def.scenes[0], 0);
  // Evaluating the move's x asks for the length of the path being built, which builds it a second
  // time inside the first. The inner build reads x as 0, which ends the recursion, and the outer
  // one then starts at x = 5.
  auto built = engine::paths::build_segments(ctx, NodeId{1});
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(built->start, (Point{5, 0}));
  // No mark of a running evaluation may outlive the call, or a later read in the same context
  // could be taken for a self-reference.
  EXPECT_EQ(ctx.evaluating_count(), 0u);
}

TEST(PathGeometry, Errors) {
  const auto def = engine_test::load(scene(
      {node(1, "path", {{"children", "[2, 3]"}}), node(2, "move"), node(3, "ellipse"),
       node(4, "rect",
            {{"x", "10"}, {"y", "20"}, {"width", "100"}, {"height", "50"}, {"fill_color", R"("#ff0000")"}})},
      "[]"));
  ASSERT_FALSE(def.scenes.empty());
  engine::eval::EvalCtx ctx(def.scenes[0], 0);
  EXPECT_EQ(engine::paths::build_segments(ctx, NodeId{1}).error().message,
            "unexpected node kind in path children: NodeId(3)");
  EXPECT_EQ(engine::paths::point_in_path(ctx, NodeId{9}, 0.5).error().message, "node NodeId(9) not found");
  // The message carries a full dump of the rect, so field names, their order and the defaults not
  // set above (z level 0, no stroke, alpha 1) are part of the expected text. Changing one of them
  // means changing this string too.
  EXPECT_EQ(
      engine::paths::build_segments(ctx, NodeId{4}).error().message,
      "expected path node, got Rect { position: Position { x: AttrExpr(Const(10.0)), y: "
      "AttrExpr(Const(20.0)) }, size: Size { width: AttrExpr(Const(100.0)), height: AttrExpr(Const(50.0)) }, "
      "z_level: AttrExpr(Const(0.0)), style: Style { fill_color: AttrExpr(Const(Some(Color(Color(Color { r: "
      "1.0, g: 0.0, b: 0.0, a: 1.0 }))))), stroke_color: AttrExpr(Const(None)), stroke_width: "
      "AttrExpr(Const(0.0)), alpha: AttrExpr(Const(1.0)) } }");
}

}  // namespace
