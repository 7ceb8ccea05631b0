// Chains of path and transform queries, each link asking for the one before it several times: every path's
// geometry and every group's transform is evaluated once per frame, so long chains build at once, and what
// they build is what a fresh evaluation of every query gives.

#include "engine/animdef.hpp"
#include "engine/eval.hpp"
#include "support/anim_builder.hpp"
#include "support/golden.hpp"

#include "renderer_core/scene.hpp"
#include "renderer_core/scene_json.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace {

namespace sc = renderer_core::scene;
using engine::eval::Reuse;
using engine_test::node;
using engine_test::PrintTo;
using engine_test::scene;

std::string path_point(const char* fn, std::uint32_t path, double t) {
  return std::string(R"({"fn":")") + fn + R"(","node":)" + std::to_string(path) + R"(,"t":)" +
         std::to_string(t) + "}";
}

std::string path_length(std::uint32_t path) {
  return R"({"fn":"path_length","node":)" + std::to_string(path) + "}";
}

std::string transform_x(std::uint32_t source, std::uint32_t target, double x, double y) {
  return R"({"fn":"node_transform_x","source":)" + std::to_string(source) + R"(,"target":)" +
         std::to_string(target) + R"(,"x":)" + std::to_string(x) + R"(,"y":)" + std::to_string(y) + "}";
}

std::string plus(const std::string& a, const std::string& b) {
  return R"({"fn":"+","a":)" + a + R"(,"b":)" + b + "}";
}

std::string path(std::uint32_t id, std::uint32_t first_command) {
  return node(
      id, "path",
      {{"children", "[" + std::to_string(first_command) + "," + std::to_string(first_command + 1) + "]"}});
}

// Path i (ids 3i+1, with its move and line) starts where path i - 1 ends and runs one unit right and half a
// unit down: its four coordinates each read the end of the path before.
std::string connector_chain(std::uint32_t paths) {
  std::vector<std::string> nodes;
  std::string roots;
  for (std::uint32_t i = 0; i < paths; ++i) {
    const std::uint32_t id = 3 * i + 1;
    nodes.push_back(path(id, id + 1));
    if (i == 0) {
      nodes.push_back(node(id + 1, "move"));
      nodes.push_back(node(id + 2, "line", {{"x", "1"}, {"y", "0.5"}}));
    } else {
      const std::string end_x = path_point("path_x", id - 3, 1);
      const std::string end_y = path_point("path_y", id - 3, 1);
      nodes.push_back(node(id + 1, "move", {{"x", end_x}, {"y", end_y}}));
      nodes.push_back(node(id + 2, "line", {{"x", plus(end_x, "1")}, {"y", plus(end_y, "0.5")}}));
    }
    roots += (roots.empty() ? "" : ",") + std::to_string(id);
  }
  return scene(nodes, "[" + roots + "]");
}

// Path i's line runs from (0, 0) to (L, L), L being the length of path i + 1, read twice; the last path's
// line is one unit long.
std::string doubling_lengths(std::uint32_t paths) {
  std::vector<std::string> nodes;
  for (std::uint32_t i = 0; i < paths; ++i) {
    const std::uint32_t id = 3 * i + 1;
    nodes.push_back(path(id, id + 1));
    nodes.push_back(node(id + 1, "move"));
    const std::string next = i + 1 < paths ? path_length(id + 3) : "";
    nodes.push_back(
        node(id + 2, "line", {{"x", next.empty() ? "1" : next}, {"y", next.empty() ? "0" : next}}));
  }
  return scene(nodes, "[1]");
}

// Group i sits at twice the point (1, 0) of group i + 1 in the scene frame (of the parentless rect 1000),
// asked for twice; the last group sits at 0.
std::string doubling_transforms(std::uint32_t groups) {
  std::vector<std::string> nodes{node(1000, "rect")};
  for (std::uint32_t id = 1; id <= groups; ++id) {
    const std::string x =
        id < groups ? plus(transform_x(id + 1, 1000, 1, 0), transform_x(id + 1, 1000, 1, 0)) : "0";
    nodes.push_back(node(id, "group", {{"x", x}}));
  }
  return scene(nodes, "[1]");
}

// The connector chain, then a group turned by the last path's end x whose pivot_y maps the point (0, 1)
// of the rect 1001 into the group itself, and that rect placed at the point (2, 3) mapped into the group.
// Where the pivot re-enters it reads 0, so it comes out as cos θ, and the rect at 2 cos θ + sin θ (3 -
// 100 cos θ).
std::string pivot_chain(std::uint32_t paths) {
  std::string animation = connector_chain(paths);
  const std::string group =
      node(1000, "group",
           {{"rotation", path_point("path_x", 3 * (paths - 1) + 1, 1)},
            {"pivot_y", R"({"fn":"node_transform_y","source":1001,"target":1000,"x":0,"y":1})"}});
  const std::string rect =
      node(1001, "rect", {{"x", R"({"fn":"node_transform_x","source":1001,"target":1000,"x":2,"y":3})"}});
  animation.insert(animation.rfind(']'), "," + group + "," + rect);
  animation.insert(animation.find(R"(]},"nodes")"), ",1000,1001");
  return animation;
}

double rect_in_turned_group(double degrees) {
  const double theta = degrees * 0.017453292519943295;
  const double c = std::cos(theta);
  const double s = std::sin(theta);
  return (c * 2.0 + s * ((3.0 - c * 100.0) - 0.0)) / 1.0 + 0.0;
}

struct ChainCase {
  const char* name;
  std::string animation;
  double (*expected)();                     // the value below
  double (*built_value)(const sc::Scene&);  // a coordinate at the chain's far end
};

double last_move_x(const sc::Scene& s) {
  return std::get<sc::MoveCommand>(std::get<sc::Path>(s.children.back().kind).children[0]).x;
}

double first_line_x(const sc::Scene& s) {
  return std::get<sc::LineCommand>(std::get<sc::Path>(s.children.front().kind).children[1]).x;
}

double first_group_x(const sc::Scene& s) {
  return std::get<sc::Group>(s.children.front().kind).x;
}

double last_rect_x(const sc::Scene& s) {
  return std::get<sc::Rect>(s.children.back().kind).x;
}

class Chain : public testing::TestWithParam<ChainCase> {};

TEST_P(Chain, FinishesWithTheValueOfEveryLink) {
  const engine::animdef::AnimationDef def = engine_test::load(GetParam().animation);
  ASSERT_FALSE(def.scenes.empty());
  const auto start = std::chrono::steady_clock::now();
  auto built = def.build_scene(0, engine::animdef::SceneSelector::sequence());
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(GetParam().built_value(*built), GetParam().expected());
  EXPECT_LT(took.count(), 10.0) << "a chain that is evaluated link by link never finishes";
}

INSTANTIATE_TEST_SUITE_P(
    Queries, Chain,
    testing::Values(
        // The last path starts where the 99th ends.
        ChainCase{"ConnectorPathsEndToStart", connector_chain(100), [] { return 99.0; }, last_move_x},
        // The first path's line ends at the length of the second, which is sqrt(2) times the third's, ...
        ChainCase{"DoublingPathLengths", doubling_lengths(40),
                  [] {
                    double length = 1.0;
                    for (int i = 0; i < 38; ++i) length = std::sqrt(length * length + length * length);
                    return length;
                  },
                  first_line_x},
        // x(i) = 2 (1 + x(i + 1)) from x(40) = 0.
        ChainCase{"DoublingNodeTransforms", doubling_transforms(40), [] { return std::ldexp(1.0, 40) - 2.0; },
                  first_group_x},
        // The pivot of the group that the last of 40 paths turns re-enters the group.
        ChainCase{"PivotMappingIntoItsOwnGroup", pivot_chain(40), [] { return rect_in_turned_group(40.0); },
                  last_rect_x}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Kept geometry changes nothing
// --------------------------------------------------------------------------

struct ReuseCase {
  const char* name;
  std::vector<std::string> nodes;
  std::string roots;
};

std::string built_json(const engine::animdef::AnimationDef& def, Reuse reuse) {
  engine::eval::EvalCtx ctx(def.scenes.front(), 0, {}, reuse);
  auto built = def.scenes.front().scene.eval(ctx);
  EXPECT_EQ(ctx.evaluating_count(), 0u);
  return built ? sc::to_json(*built) : "error: " + built.error().message;
}

class KeptGeometry : public testing::TestWithParam<ReuseCase> {};

// Queries that reach themselves read 0 at the inner reference, and what they give depends on which query
// asks first: keeping geometry must not change a digit or a message.
TEST_P(KeptGeometry, BuildsWhatAFreshEvaluationBuilds) {
  const engine::animdef::AnimationDef def = engine_test::load(scene(GetParam().nodes, GetParam().roots));
  ASSERT_FALSE(def.scenes.empty());
  EXPECT_EQ(built_json(def, Reuse::on), built_json(def, Reuse::off));
}

INSTANTIATE_TEST_SUITE_P(
    SelfReferences, KeptGeometry,
    testing::Values(
        ReuseCase{"PathStartingOnItself",
                  {path(1, 2), node(2, "move", {{"x", path_point("path_x", 1, 0.5)}}),
                   node(3, "line", {{"x", "10"}, {"y", path_length(1)}}),
                   node(4, "rect", {{"x", path_point("path_x", 1, 0.25)}, {"y", path_length(1)}})},
                  "[4,1]"},
        ReuseCase{
            "PathsReadingEachOther",
            {path(1, 2), node(2, "move", {{"x", path_point("path_x", 4, 1)}}),
             node(3, "line", {{"x", "5"}, {"y", path_point("path_y", 4, 0.5)}}), path(4, 5),
             node(5, "move", {{"y", path_length(1)}}), node(6, "line", {{"x", path_point("path_x", 1, 0.5)}}),
             node(7, "rect", {{"x", path_point("path_x", 4, 0.5)}, {"y", path_length(4)}})},
            "[7,1,4]"},
        ReuseCase{
            "GroupPlacedThroughItsOwnTransform",
            {node(1, "group", {{"x", transform_x(2, 5, 1, 1)}, {"rotation", "30"}, {"children", "[2]"}}),
             node(2, "rect", {{"x", transform_x(2, 5, 3, 0)}}),
             node(3, "group", {{"x", transform_x(2, 5, 0, 0)}, {"children", "[]"}}), node(5, "rect")},
            "[1,3]"},
        ReuseCase{
            "TransformsThroughAPathAndBack",
            {node(1, "group", {{"x", path_point("path_x", 3, 1)}, {"scale_x", "2"}, {"children", "[2]"}}),
             node(2, "rect"), path(3, 4), node(4, "move", {{"x", transform_x(2, 6, 1, 0)}}),
             node(5, "line", {{"x", transform_x(2, 6, 5, 0)}, {"y", path_length(3)}}),
             node(6, "rect", {{"x", path_point("path_y", 3, 0.5)}})},
            "[6,1,3]"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
