/*
 * Builds frames from JSON text and compares the resulting scene tree with what the text asked for.
 * The tests of scene contents go through two helpers: one loads the text and builds a frame,
 * passing on an error; the other expects success and hands back the scene. They cover which nodes
 * appear at a frame, which kinds may stand where, how images, paths and text carry their children,
 * and the spans logged on the way. The limit tests instead set a node count or a depth in an
 * evaluation context of their own, and the last one builds a very deep tree on a worker stack.
 */
#include "engine/animdef.hpp"

#include "engine/eval.hpp"
#include "support/anim_builder.hpp"
#include "support/worker_stack.hpp"

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/overloaded.hpp"
#include "renderer_core/image_cache.hpp"
#include "renderer_core/resources.hpp"
#include "renderer_core/scene.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace {

namespace sc = renderer_core::scene;
using engine::animdef::AnimationDef;
using engine::animdef::SceneSelector;
using engine_test::node;
using engine_test::scene;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The definition is destroyed on return, so the scene handed back must own its data and not point
// into it. A load that gives no scenes becomes an error here, so callers see one kind of failure.
base::Result<sc::Scene> build(const std::string& text, std::uint32_t frame = 0,
                              SceneSelector selector = SceneSelector::sequence()) {
  const AnimationDef def = engine_test::load(text);
  if (def.scenes.empty()) return base::fail("animation did not load");
  return def.build_scene(frame, selector);
}

// For tests that expect the frame to build. A failure is recorded and an empty scene returned, as
// ASSERT cannot be used in a function that returns a value; the caller's own checks then run on
// valid data.
sc::Scene built(const std::string& text, std::uint32_t frame = 0,
                SceneSelector selector = SceneSelector::sequence()) {
  auto result = build(text, frame, selector);
  EXPECT_TRUE(result) << result.error().message;
  return result ? std::move(*result) : sc::Scene{};
}

// Keeps order and duplicates, so a node listed twice shows up twice in the comparison.
std::vector<std::uint64_t> ids(const std::vector<sc::Node>& nodes) {
  std::vector<std::uint64_t> out;
  for (const auto& n : nodes) out.push_back(n.id);
  return out;
}

// Returns a reference into the given scene, so the caller must keep that scene in a variable while
// using it. If the scene has no root, or its first root is of another kind, the test is marked as
// failed and a static default object is returned, which keeps the reference valid.
template <class Kind>
const Kind& only_root(const sc::Scene& s) {
  static const Kind kEmpty{};
  EXPECT_EQ(s.children.size(), 1u);
  if (s.children.empty()) return kEmpty;
  const auto* kind = std::get_if<Kind>(&s.children[0].kind);
  EXPECT_TRUE(kind);
  return kind ? *kind : kEmpty;
}

TEST(BuildScene, BackgroundNoneIsOpaqueBlackAndAColourStaysAsGiven) {
  EXPECT_EQ(built(scene({}, "[]")).fill_color, (sc::Color{0.0f, 0.0f, 0.0f, 1.0f}));
  // The last two digits are alpha: #ff000000 is red with alpha 0, and it is kept instead of being
  // replaced by the opaque default.
  EXPECT_EQ(built(scene({}, "[]", {{"fill_color", R"("#ff000000")"}})).fill_color,
            (sc::Color{1.0f, 0.0f, 0.0f, 0.0f}));
}

TEST(BuildScene, RootsOutsideTheirFramesAreSkipped) {
  const std::string text = scene({node(1, "rect", {{"start", "5"}}), node(2, "rect", {{"end", "2"}}),
                                  node(3, "rect", {{"end", "3"}}), node(4, "rect")},
                                 "[1, 2, 3, 4]", {{"width", "64"}, {"height", "48"}});
  const auto at_2 = built(text, 2);
  // The end frame is exclusive: at frame 2 the node with end 2 is gone and the one with end 3 is
  // still there. Node 1 has yet to start.
  EXPECT_THAT(ids(at_2.children), ElementsAre(3, 4));
  EXPECT_EQ(at_2.width, 64.0);
  EXPECT_EQ(at_2.height, 48.0);
  // Past the scene's 10 frames the nodes without an end stay.
  EXPECT_THAT(ids(built(text, 50).children), ElementsAre(1, 4));

  // A frame with nothing visible is still a full scene with its background and size, not an error.
  const auto none_visible =
      built(scene({node(1, "rect", {{"start", "5"}})}, "[1]", {{"fill_color", R"("white")"}}));
  EXPECT_TRUE(none_visible.children.empty());
  EXPECT_EQ(none_visible.fill_color, (sc::Color{1.0f, 1.0f, 1.0f, 1.0f}));
  EXPECT_EQ(none_visible.width, 100.0);
}

// Index 7 with two scenes falls back to the second. Its x runs from 0 at frame 0 to 100 at frame
// 100, so 25 shows that the frame was used as given, though it lies past the scene's 10 frames.
TEST(BuildScene, SceneIndexPastTheEndBuildsTheLastSceneAtTheGivenFrame) {
  const std::string text = "[" + scene({node(1, "rect")}, "[1]") + "," +
                           scene({node(2, "rect",
                                       {{"x", R"({"values":[{"frame":0,"value":0,"tr":"S"},)"
                                              R"({"frame":100,"value":100,"tr":"L"}]})"}})},
                                 "[2]") +
                           "]";
  const auto s = built(text, 25, SceneSelector::scene(7));
  EXPECT_EQ(only_root<sc::Rect>(s).x, 25.0);
  EXPECT_EQ(s.children[0].id, 2u);
}

TEST(BuildScene, GroupKeepsItsVisibleChildrenInOrder) {
  const auto s = built(scene({node(1, "group", {{"children", "[4, 2, 3, 2]"}}), node(2, "rect"),
                              node(3, "ellipse", {{"start", "1"}}), node(4, "text")},
                             "[1]"));
  // Node 3 starts at frame 1 and drops out at frame 0; node 2 is listed twice and is built twice.
  EXPECT_THAT(ids(only_root<sc::Group>(s).children), ElementsAre(4, 2, 2));
}

// The nodes are built at frame 0, so a start above 0 or an end of 0 makes a node invisible.
struct PlacementCase {
  const char* name;
  std::vector<std::string> nodes;
  const char* roots;
  const char* error;  // empty: the frame builds
};

void PrintTo(const PlacementCase& c, std::ostream* os) {
  *os << c.name;
}

class NodePlacement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(NodePlacement, WrongKindsFailWithTheirMessage) {
  const auto& c = GetParam();
  // Uses the helper that passes errors on, since here a failure is often the expected result.
  auto result = build(scene(c.nodes, c.roots));
  if (*c.error) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.error);
  } else {
    EXPECT_TRUE(result) << result.error().message;
  }
}

constexpr char kInternal[] = "path command / text-internal nodes cannot appear as scene tree nodes";

// Where a node's visibility is checked first, a wrong kind goes unnoticed while it is out of its
// frames: an invisible span or layer passes as a root, and so does an invisible rect in an image.
// Text is stricter: the rect in the text group starts at frame 5 and still fails at frame 0.
// Moving the kind check before or after the visibility check would change these results.
INSTANTIATE_TEST_SUITE_P(
    Kinds, NodePlacement,
    ::testing::Values(
        PlacementCase{"visible_span_as_root", {node(1, "t_span")}, "[1]", kInternal},
        PlacementCase{"invisible_span_as_root", {node(1, "t_span", {{"start", "3"}})}, "[1]", ""},
        PlacementCase{"visible_layer_as_root", {node(1, "layer")}, "[1]", kInternal},
        PlacementCase{"invisible_layer_as_root", {node(1, "layer", {{"end", "0"}})}, "[1]", ""},
        PlacementCase{
            "command_in_group", {node(1, "group", {{"children", "[2]"}}), node(2, "move")}, "[1]", kInternal},
        PlacementCase{"rect_in_path",
                      {node(1, "path", {{"children", "[2, 3]"}}), node(2, "move"), node(3, "rect")},
                      "[1]",
                      "expected path command node, got NodeId(3)"},
        PlacementCase{"rect_in_text",
                      {node(1, "text", {{"children", "[2, 3]"}}), node(2, "t_span"), node(3, "rect")},
                      "[1]",
                      "expected t_group or t_span node, got NodeId(3)"},
        PlacementCase{"rect_in_text_group",
                      {node(1, "text", {{"children", "[2]"}}), node(2, "t_group", {{"children", "[3]"}}),
                       node(3, "rect", {{"start", "5"}})},
                      "[1]",
                      "expected t_group or t_span node, got NodeId(3)"},
        PlacementCase{"visible_rect_in_image",
                      {node(1, "image", {{"children", "[2, 3]"}}), node(2, "layer"), node(3, "rect")},
                      "[1]",
                      "expected layer node, got NodeId(3)"},
        PlacementCase{
            "invisible_rect_in_image",
            {node(1, "image", {{"children", "[2, 3]"}}), node(2, "layer"), node(3, "rect", {{"start", "4"}})},
            "[1]",
            ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A visible layer goes into the layers, one outside its frames leaves only its name among the
// hidden layers, and the invisible rect appears in neither. The missing file does not fail the
// build: the list of all layer names is present but empty.
TEST(BuildScene, ImageLayersHiddenLayersAndUnreadableFile) {
  const auto s = built(
      scene({node(1, "image", {{"children", "[2, 3, 4]"}, {"path", R"("missing/logo.svg")"}}),
             node(2, "layer", {{"layer_name", R"("a")"}, {"x", "3"}}),
             node(3, "layer", {{"layer_name", R"("b")"}, {"start", "5"}}), node(4, "rect", {{"start", "5"}})},
            "[1]"));
  const auto& image = only_root<sc::Image>(s);
  ASSERT_EQ(image.layers.size(), 1u);
  EXPECT_EQ(image.layers[0].id, 2u);
  EXPECT_EQ(image.layers[0].layer_name, "a");
  EXPECT_EQ(image.layers[0].x, 3.0);
  EXPECT_THAT(image.hidden_layers, ElementsAre("b"));
  ASSERT_TRUE(image.all_svg_layers);
  EXPECT_TRUE(image.all_svg_layers->empty());
  EXPECT_EQ(image.path, "missing/logo.svg");
}

TEST(BuildScene, AllLayerNamesAreTheImageCachesList) {
  renderer_core::Resources::init();
  auto dir = base::fs::TempDirGuard::create("tarnivolk-eval-");
  ASSERT_TRUE(dir);
  const auto path = (dir->path() / "layers.svg").string();
  // The file has to be written before the scene is built, because its layer names are read from it
  // then.
  ASSERT_TRUE(base::fs::write_file_atomic(
      path,
      R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:inkscape="http://www.inkscape.org/namespaces/inkscape" )"
      R"(width="10" height="10"><g inkscape:label="eyes"/><g inkscape:label="mouth"/></svg>)"));
  const auto s = built(scene({node(1, "image", {{"path", "\"" + path + "\""}})}, "[1]"));
  const auto& image = only_root<sc::Image>(s);
  ASSERT_TRUE(image.all_svg_layers);
  // The names come from the label attributes of the groups, in file order.
  EXPECT_THAT(*image.all_svg_layers, ElementsAre("eyes", "mouth"));
  EXPECT_EQ(image.all_svg_layers, renderer_core::image_cache::svg_image_layers(path));
}

// The plain form and the wrapper give the same value, 2, but only the wrapper marks it as
// inherited. Comparing the numbers alone would miss the difference, so whole Inheritable objects
// are compared.
TEST(BuildScene, WrapperFormMakesAnAttributeInherited) {
  const auto s =
      built(scene({node(1, "rect", {{"z_level", R"({"expr":2})"}}), node(2, "rect", {{"z_level", "2"}}),
                   node(3, "text", {{"font", R"({"expr":"serif"})"}, {"italic", "true"}})},
                  "[1, 2, 3]"));
  ASSERT_EQ(s.children.size(), 3u);
  EXPECT_EQ(std::get<sc::Rect>(s.children[0].kind).z_level, sc::Inheritable<double>::inherited(2.0));
  EXPECT_EQ(std::get<sc::Rect>(s.children[1].kind).z_level, sc::Inheritable<double>::set(2.0));
  const auto& style = std::get<sc::Text>(s.children[2].kind).style;
  EXPECT_EQ(style.font_family, sc::Inheritable<sc::SharedStr>::inherited(sc::SharedStr("serif")));
  EXPECT_EQ(style.italic, sc::Inheritable<bool>::set(true));
}

// At frame 3 the move has not started, and the close, the text group and the span have ended, yet
// all four are built. Only their parents' visibility counts, unlike the children of a group or an
// image. Dropping a command would change the shape of the path.
TEST(BuildScene, CommandsAndTextChildrenIgnoreTheirOwnFrames) {
  const auto s = built(
      scene({node(1, "path", {{"children", "[2, 3, 4, 5]"}}), node(2, "move", {{"start", "9"}, {"x", "1"}}),
             node(3, "cubic", {{"x", "4"}, {"c1_x", "1"}, {"c2_y", "-2"}}), node(4, "line"),
             node(5, "close", {{"end", "1"}}),
             node(6, "text", {{"children", "[7]"}, {"sh_language", R"("python")"}}),
             node(7, "t_group", {{"children", "[8]"}, {"end", "1"}}),
             node(8, "t_span", {{"text", R"("hi")"}, {"end", "1"}})},
            "[1, 6]"),
      3);
  ASSERT_EQ(s.children.size(), 2u);
  const auto& path = std::get<sc::Path>(s.children[0].kind);
  ASSERT_EQ(path.children.size(), 4u);
  EXPECT_EQ(std::get<sc::MoveCommand>(path.children[0]).x, 1.0);
  const auto& cubic = std::get<sc::CubicCommand>(path.children[1]);
  EXPECT_EQ(cubic.id, 3u);
  EXPECT_EQ(cubic.c1_x, 1.0);  // controls stay relative as written
  EXPECT_EQ(cubic.c2_y, -2.0);
  EXPECT_TRUE(std::holds_alternative<sc::CloseCommand>(path.children[3]));

  const auto& text = std::get<sc::Text>(s.children[1].kind);
  EXPECT_EQ(text.sh_language, sc::SharedStr("python"));
  ASSERT_EQ(text.children.size(), 1u);
  const auto& group = std::get<sc::TextGroup>(text.children[0].value);
  EXPECT_EQ(group.id, 7u);
  ASSERT_EQ(group.children.size(), 1u);
  EXPECT_EQ(std::get<sc::TextSpanData>(group.children[0].value).text, "hi");
}

// The keyframe is at frame 4, the frame being built, so reading alpha logs one exact keyframe
// event. Its spans run from the outermost in: the frame, group 1, rect 2, then the attribute.
TEST(BuildScene, TracesTheFrameAndEachNode) {
  base::log::Capture capture;
  const std::string animated = R"({"values":[{"frame":4,"value":1,"tr":"S"}]})";
  ASSERT_TRUE(build(
      scene({node(1, "group", {{"children", "[2]"}}), node(2, "rect", {{"alpha", animated}})}, "[1]"), 4));
  const auto events = capture.with_message("exact keyframe");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(events[0].spans, ElementsAre("frame", "node.eval", "node.eval", "av.eval"));
}

// From 10 the walk enters 11, passes span 12 and meets 10 again while 10 is still open. The path
// in the message lists the open groups, outermost first.
TEST(TextChildren, TextGroupMetAgainOnItsOwnPathFails) {
  // A loop among nodes that no root reaches passes loading; text measurement could still reach it.
  const AnimationDef def =
      engine_test::load(scene({node(10, "t_group", {{"children", "[11]"}}),
                               node(11, "t_group", {{"children", "[12, 10]"}}), node(12, "t_span")},
                              "[]"));
  ASSERT_FALSE(def.scenes.empty());
  engine::eval::EvalCtx ctx(def.scenes[0], 0);
  auto child = def.scenes[0].nodes.at(engine::basictypes::NodeId{10}).eval_as_text_child(ctx);
  ASSERT_FALSE(child);
  EXPECT_EQ(
      child.error().message,
      "text group NodeId(10) contains itself: its children form a cycle; path: [NodeId(10), NodeId(11)]");
  // The failure must also remove the marks of the groups that were open, leaving the context as it
  // was before the call.
  EXPECT_EQ(ctx.evaluating_count(), 0u);
}

// Each group lists the next one twice: 2^30 scene nodes at thirty levels.
std::string doubling_chain(std::uint32_t levels) {
  std::vector<std::string> nodes;
  for (std::uint32_t i = 1; i <= levels; ++i) {
    const std::string next = std::to_string(i + 1);
    // Group i lists node i + 1 twice, and the last group lists the rect. The text grows by one
    // node for each level while the built tree doubles.
    nodes.push_back(node(i, "group", {{"children", "[" + next + ", " + next + "]"}}));
  }
  nodes.push_back(node(levels + 1, "rect"));
  return scene(nodes, "[1]");
}

// Thirty levels would build 2^31 - 1 nodes, so the build has to stop at the limit and not count at
// the end. Ten levels give 1 + 2 + 4 + ... + 1024 = 2047 nodes, groups and rects together; with a
// limit of 2047 this passes, so the limit itself is still allowed.
TEST(BuildLimits, SceneWithTooManyNodesFails) {
  const AnimationDef def = engine_test::load(doubling_chain(30));
  ASSERT_FALSE(def.scenes.empty());
  engine::eval::EvalCtx small(def.scenes[0], 0, {.scene_nodes = 5000});
  auto result = def.scenes[0].scene.eval(small);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "scene too large: more than 5000 nodes in one frame");

  const AnimationDef fits = engine_test::load(doubling_chain(10));
  ASSERT_FALSE(fits.scenes.empty());
  engine::eval::EvalCtx enough(fits.scenes[0], 0, {.scene_nodes = 2047});
  EXPECT_TRUE(fits.scenes[0].scene.eval(enough));
}

// A chain of groups, each the only child of the one before, the last holding `leaf` if it is not empty.
std::string group_chain(std::uint32_t depth, const std::string& leaf = "") {
  std::vector<std::string> nodes;
  for (std::uint32_t i = 1; i <= depth; ++i) {
    // With depth 3 and a rect as leaf, the groups are 1 to 3 and the rect is node 4; without a
    // leaf, group 3 gets an empty list.
    const std::string child = i < depth      ? std::to_string(i + 1)
                              : leaf.empty() ? ""
                                             : std::to_string(depth + 1);
    nodes.push_back(node(i, "group", {{"children", "[" + child + "]"}}));
  }
  if (!leaf.empty()) nodes.push_back(node(depth + 1, leaf));
  return scene(nodes, "[1]");
}

// Each group's attributes, constants included, take one level below the group's own: a chain one group
// short of the limit fits in it exactly, and one group more fails at the innermost group's first attribute.
TEST(BuildLimits, GroupChainMeetsTheDepthLimitAtItsAttributes) {
  constexpr std::uint32_t kLimit = 300;
  // With 299 groups the innermost one's attributes are at level 300, which is allowed; with 300
  // groups they would be at level 301.
  for (const std::uint32_t depth : {kLimit - 1, kLimit}) {
    // Adds the depth to failure messages, which would otherwise look alike for both rounds.
    SCOPED_TRACE(depth);
    const AnimationDef def = engine_test::load(group_chain(depth));
    engine::eval::EvalCtx ctx(def.scenes[0], 0, {.depth = kLimit});
    auto result = def.scenes[0].scene.eval(ctx);
    if (depth < kLimit) {
      EXPECT_TRUE(result) << result.error().message;
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, "evaluation nested too deeply (more than 300 levels)");
    }
  }
}

// The default depth limit has to admit more than ten thousand levels for this to pass. The result
// is local to the lambda, so the nested tree is built, walked and freed there, and none of it
// happens on the test's own stack.
TEST(BuildLimits, DeeplyNestedGroupsBuildOnAWorkerStack) {
  constexpr std::uint32_t kDepth = 10'000;
  const AnimationDef def = engine_test::load(group_chain(kDepth, "rect"));
  engine_test::run_on_worker_stack([&] {
    auto result = def.build_scene(0, SceneSelector::sequence());
    ASSERT_TRUE(result) << result.error().message;
    // Walks down with a pointer in a loop, so the check itself needs no deep recursion. Group i
    // must hold exactly one child, group i + 1, until the rect is left at the bottom.
    const std::vector<sc::Node>* level = &result->children;
    for (std::uint32_t i = 1; i <= kDepth; ++i) {
      ASSERT_EQ(level->size(), 1u) << "group " << i;
      EXPECT_EQ(level->front().id, i);
      level = &std::get<sc::Group>(level->front().kind).children;
    }
    ASSERT_EQ(level->size(), 1u);
    EXPECT_TRUE(std::holds_alternative<sc::Rect>(level->front().kind));
  });
}

}  // namespace
