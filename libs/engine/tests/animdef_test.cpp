/*
 * Checks how animation texts are loaded and how the loaded scenes answer questions about frames,
 * parents and visibility. Small builders put together JSON text, `load` turns it into an
 * `AnimationDef`, and the tests look at the result. Load errors and frame resolving run as tables
 * of named rows. The cycle check also gets node maps built directly, and a last test loads an
 * example animation from disk.
 */
#include "engine/animdef.hpp"

#include "base/fs.hpp"
#include "base/json_reader.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

namespace {

using engine::animdef::AnimationDef;
using engine::animdef::NodeMap;
using engine::animdef::SceneSelector;
using engine::basictypes::NodeId;

using Frames = std::vector<std::uint32_t>;

// ---- Building animation texts -----------------------------------------------------------------------------
std::string scene_def(std::uint32_t frames, const std::string& roots = "[]", const std::string& extra = "") {
  // `extra` is pasted in just before the closing brace, so it has to bring its own leading comma,
  // as in ,"name":"Intro". The same holds for `extra` in `record` and for `timing` in `group` and
  // `rect`.
  return R"({"frames":)" + std::to_string(frames) + R"(,"fill_color":null,"width":1,"height":1,"children":)" +
         roots + extra + "}";
}

std::string record(const std::string& scene, const std::vector<std::string>& nodes = {},
                   const std::string& extra = "") {
  std::string list;
  for (const std::string& node : nodes) list += (list.empty() ? "" : ",") + node;
  return R"({"scene":)" + scene + R"(,"nodes":[)" + list + "]" + extra + "}";
}

std::string sequence(const std::vector<std::string>& records) {
  std::string out = "[";
  // The text is longer than its opening bracket once a record has been added, which is when a
  // comma is due. No records give "[]".
  for (const std::string& r : records) out += (out.size() > 1 ? "," : "") + r;
  return out + "]";
}

// A group node (layout centre) with the given children list and optional start/end keys.
std::string group(std::uint32_t id, const std::string& children, const std::string& timing = "") {
  return R"({"id":)" + std::to_string(id) + timing +
         R"(,"kind":"group","x":0,"y":0,"width":1,"height":1,"alpha":1,"rotation":0,"pivot_x":0,)"
         R"("pivot_y":0,"scale_x":1,"scale_y":1,"z_level":0,"clip_x":0,"clip_y":0,"clip_w":1,"clip_h":1,)"
         R"("layout":["center"],"children":)" +
         children + "}";
}

// A leaf node with constant values. `timing` lands between the id and the kind, as it does in
// `group`.
std::string rect(std::uint32_t id, const std::string& timing = "") {
  return R"({"id":)" + std::to_string(id) + timing +
         R"(,"kind":"rect","x":0,"y":0,"width":1,"height":1,"z_level":0,"fill_color":null,)"
         R"("stroke_color":null,"stroke_width":0,"alpha":1})";
}

// A failed load marks the test as failed but does not stop it: the caller goes on with an empty
// definition. Tests that index `scenes` directly therefore assert the size first, or rely on the
// text being valid.
AnimationDef load(const std::string& text) {
  auto def = AnimationDef::from_json(text);
  EXPECT_TRUE(def) << def.error().message;
  return def ? std::move(*def) : AnimationDef{};
}

// Both `at` calls throw for an unknown scene or id, which fails the test instead of reading out of
// bounds. The reference leads into `def`, which must outlive it.
const engine::nodes::Node& node(const AnimationDef& def, std::size_t scene, std::uint32_t id) {
  return def.scenes.at(scene).nodes.at(NodeId{id});
}

// Looks in the first scene only, so tests with several scenes cannot use it for the others.
std::optional<std::uint32_t> parent_of(const AnimationDef& def, std::uint32_t id) {
  const auto& parent = node(def, 0, id).parent;
  return parent ? std::optional(parent->value) : std::nullopt;
}

// ---- Load errors ------------------------------------------------------------------------------------------
struct LoadErrorCase {
  // Becomes the last part of the test name, so it must be unique within its table and use only
  // letters, digits and underscores.
  const char* name;
  std::string text;
  std::string message;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of a dump
// of the struct.
void PrintTo(const LoadErrorCase& c, std::ostream* os) {
  *os << c.name;
}

class LoadError : public ::testing::TestWithParam<LoadErrorCase> {};

// Compares the whole message, so the wording, the position and the scene prefix are all fixed by
// the rows.
TEST_P(LoadError, IsReportedWithTheReadersPositionOrTheScene) {
  const auto def = AnimationDef::from_json(GetParam().text);
  ASSERT_FALSE(def) << GetParam().text;
  EXPECT_EQ(def.error().message, GetParam().message);
}

// The columns expected below depend on the exact length of this text, 51 characters. Changing even
// one of them shifts the positions in every row that puts it ahead of the error.
const std::string kScene = R"({"frames":1,"fill_color":null,"width":1,"height":1})";

// Errors met while reading carry a line and a column. The column is the number of characters taken
// from that line when the reader stopped: 0 for the empty text, 3 for three spaces. In
// `record_without_nodes` it is 9 for the opening up to the colon, 51 for the scene and 1 for the
// brace, so 61. A line break starts the count again, as the last row shows.
INSTANTIATE_TEST_SUITE_P(
    Reader, LoadError,
    ::testing::Values(
        LoadErrorCase{"empty_text", "", "EOF while parsing a value at line 1 column 0"},
        LoadErrorCase{"white_space_only", "   ", "EOF while parsing a value at line 1 column 3"},
        LoadErrorCase{"record_of_other_type", "5",
                      "invalid type: integer `5`, expected struct RawAnimationDef at line 1 column 1"},
        LoadErrorCase{"node_without_kind", R"({"scene":)" + kScene + R"(,"nodes":[{"id":1}]})",
                      "missing field `kind` at line 1 column 78"},
        LoadErrorCase{"node_without_id_before_its_kind",
                      R"({"scene":)" + kScene + R"(,"nodes":[{"kind":"blob"}]})",
                      "missing field `id` at line 1 column 85"},
        LoadErrorCase{"scene_without_width",
                      R"({"scene":{"frames":1,"fill_color":null,"height":1},"nodes":[]})",
                      "missing field `width` at line 1 column 50"},
        LoadErrorCase{"scene_without_frames_before_width", R"({"scene":{"fill_color":null},"nodes":[]})",
                      "missing field `frames` at line 1 column 28"},
        LoadErrorCase{
            "positional_record_too_short", "[[" + kScene + "]]",
            "invalid length 1, expected struct RawAnimationDef with 3 elements at line 1 column 54"},
        LoadErrorCase{"positional_record_too_long", "[[" + kScene + ",[],null,1]]",
                      "trailing characters at line 1 column 63"},
        LoadErrorCase{"bad_fill_color",
                      R"({"scene":{"frames":1,"fill_color":5,"width":1,"height":1},"nodes":[]})",
                      "data did not match any variant of untagged enum Expr at line 1 column 35"},
        LoadErrorCase{"trailing_characters", R"({"scene":)" + kScene + R"(,"nodes":[]} x)",
                      "trailing characters at line 1 column 74"},
        LoadErrorCase{"frames_twice", R"({"scene":{"frames":1,"frames":2,"fill_color":null},"nodes":[]})",
                      "duplicate field `frames` at line 1 column 29"},
        LoadErrorCase{"id_twice", R"({"scene":)" + kScene + R"(,"nodes":[{"id":1,"id":2}]})",
                      "duplicate field `id` at line 1 column 82"},
        LoadErrorCase{"info_twice", R"({"info":1,"info":2})", "duplicate field `info` at line 1 column 16"},
        LoadErrorCase{"node_of_other_type", R"({"scene":)" + kScene + R"(,"nodes":[5]})",
                      "invalid type: integer `5`, expected struct Node at line 1 column 71"},
        LoadErrorCase{"scene_as_array", R"({"scene":[1],"nodes":[]})",
                      "invalid type: sequence, expected struct SceneDef at line 1 column 9"},
        LoadErrorCase{"roots_null", R"({"scene":{"frames":1,"children":null},"nodes":[]})",
                      "invalid type: null, expected a sequence at line 1 column 36"},
        LoadErrorCase{"record_without_nodes", R"({"scene":)" + kScene + "}",
                      "missing field `nodes` at line 1 column 61"},
        LoadErrorCase{"first_error_in_text_wins", R"({"scene":{"frames":-1},"nodes":[x)",
                      "invalid value: integer `-1`, expected u32 at line 1 column 21"},
        LoadErrorCase{"second_scene_has_no_scene_prefix",
                      "[" + record(kScene) + ",\n " + R"({"scene":{"frames":-1}}])",
                      "invalid value: integer `-1`, expected u32 at line 2 column 22"}),
    [](const auto& info) { return std::string(info.param.name); });

// These errors come from checks on what was read, so apart from the trailing text they have no
// position. A problem inside a scene is prefixed with the scene's index, even for a single record.
// A cycle's path ends at the node that closes the loop and does not repeat the id it leads back
// to. The last row shows that child ids must exist even in nodes no root reaches.
INSTANTIATE_TEST_SUITE_P(
    Engine, LoadError,
    ::testing::Values(
        LoadErrorCase{"empty_sequence", "[]", "animation must contain at least one scene"},
        LoadErrorCase{"empty_sequence_with_white_space", " \n[ \t]\r\n",
                      "animation must contain at least one scene"},
        LoadErrorCase{"empty_sequence_then_text", "[] x", "trailing characters at line 1 column 4"},
        LoadErrorCase{"cycle_below_a_root", record(scene_def(1, "[1]"), {group(1, "[2]"), group(2, "[1]")}),
                      "scene 0: cycle detected; path: [NodeId(1), NodeId(2)]"},
        LoadErrorCase{"root_that_lists_itself_in_second_scene",
                      sequence({record(scene_def(1)), record(scene_def(1, "[4]"), {group(4, "[4]")})}),
                      "scene 1: cycle detected; path: [NodeId(4)]"},
        LoadErrorCase{"unknown_root", record(scene_def(1, "[9]")), "scene 0: node NodeId(9) not found"},
        LoadErrorCase{"unknown_child_that_no_root_reaches", record(scene_def(1), {group(1, "[9]")}),
                      "scene 0: node NodeId(9) not found"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Frames: resolving, counting --------------------------------------------------------------------------
struct ResolveCase {
  const char* name;
  std::vector<std::uint32_t> scene_frames;
  std::uint32_t frame;
  SceneSelector selector;
  // Expected index into `scenes`, followed by the expected frame within that scene.
  std::size_t scene;
  std::uint32_t local;
};

void PrintTo(const ResolveCase& c, std::ostream* os) {
  *os << c.name;
}

class Resolve : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(Resolve, FindsTheSceneAndLocalFrame) {
  const ResolveCase& c = GetParam();
  std::vector<std::string> records;
  for (const std::uint32_t frames : c.scene_frames) records.push_back(record(scene_def(frames)));
  const AnimationDef def = load(sequence(records));
  ASSERT_EQ(def.scenes.size(), c.scene_frames.size());
  const auto resolved = def.resolve(c.frame, c.selector);
  // Compares addresses: the result must refer to the scene stored in `def`. Scenes in one row can
  // have equal contents, so comparing values could miss a wrong choice.
  EXPECT_EQ(&resolved.scene, &def.scenes[c.scene]);
  EXPECT_EQ(resolved.frame, c.local);
}

// With lengths 10 and 5 the scenes start at 0 and 10, so frame 12 is frame 12 - 10 = 2 of the
// second. A frame past the end goes to the last scene without being clamped, hence 99 - 10 = 89.
// With a scene index the frame is already local, and an index that is too large means the last
// scene. With lengths 0, 0, 4 all three scenes start at 0, and the last of them is taken.
INSTANTIATE_TEST_SUITE_P(
    Table, Resolve,
    ::testing::Values(
        ResolveCase{"first_frame", {10, 5}, 0, SceneSelector::sequence(), 0, 0},
        ResolveCase{"last_frame_of_first_scene", {10, 5}, 9, SceneSelector::sequence(), 0, 9},
        ResolveCase{"first_frame_of_second_scene", {10, 5}, 10, SceneSelector::sequence(), 1, 0},
        ResolveCase{"inside_second_scene", {10, 5}, 12, SceneSelector::sequence(), 1, 2},
        ResolveCase{"past_the_end", {10, 5}, 99, SceneSelector::sequence(), 1, 89},
        ResolveCase{"index_past_the_end_keeps_the_frame", {10, 5}, 3, SceneSelector::scene(7), 1, 3},
        ResolveCase{"index_frame_past_its_scene", {10, 5}, 40, SceneSelector::scene(0), 0, 40},
        ResolveCase{"empty_scenes_sharing_a_start", {0, 0, 4}, 0, SceneSelector::sequence(), 2, 0},
        ResolveCase{"after_empty_scenes", {0, 0, 4}, 3, SceneSelector::sequence(), 2, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameCount, CountsOneSceneOrTheSequence) {
  const AnimationDef def = load(sequence({record(scene_def(10)), record(scene_def(5))}));
  EXPECT_EQ(def.scene_starts, (Frames{0, 10}));
  EXPECT_EQ(def.frame_count(SceneSelector::sequence()), 15u);
  EXPECT_EQ(def.frame_count(SceneSelector::scene(0)), 10u);
  // Index 7 is past the end and falls back to the last scene, which has 5 frames.
  EXPECT_EQ(def.frame_count(SceneSelector::scene(7)), 5u);

  const AnimationDef empty_first =
      load(sequence({record(scene_def(0)), record(scene_def(0)), record(scene_def(4))}));
  EXPECT_EQ(empty_first.scene_starts, (Frames{0, 0, 0}));
  EXPECT_EQ(empty_first.frame_count(SceneSelector::sequence()), 4u);

  // Frame sums wrap modulo 2^32.
  const AnimationDef huge = load(sequence({record(scene_def(4294967295u)), record(scene_def(2))}));
  EXPECT_EQ(huge.scene_starts, (Frames{0, 4294967295u}));
  // 4294967295 + 2 is 4294967297, which leaves 1 modulo 2^32.
  EXPECT_EQ(huge.frame_count(SceneSelector::sequence()), 1u);
}

// White space ahead of the record must not disturb the choice between a single record and a
// sequence.
TEST(FrameCount, SingleRecordIsASequenceOfOneScene) {
  const AnimationDef def = load(" \n" + record(scene_def(7)));
  ASSERT_EQ(def.scenes.size(), 1u);
  EXPECT_EQ(def.scene_starts, (Frames{0}));
  EXPECT_EQ(def.frame_count(SceneSelector::sequence()), 7u);
}

// ---- Linking nodes ----------------------------------------------------------------------------------------
TEST(Linking, LaterNodeWithTheSameIdWinsAndBothGiveParentLinks) {
  const AnimationDef def =
      load(record(scene_def(10, "[5]"), {group(5, "[6]", R"(,"start":4,"end":9)"), rect(6),
                                         group(5, "[7]", R"(,"start":3)"), rect(7)}));
  const auto& five = node(def, 0, 5);
  EXPECT_EQ(five.start, 3u);
  EXPECT_EQ(five.end, std::nullopt);
  EXPECT_EQ(five.children().size(), 1u);
  // Node 6 is listed only by the first record with id 5, which the second one replaced. Its parent
  // link comes from that record all the same.
  EXPECT_EQ(parent_of(def, 6), 5u);
  EXPECT_EQ(parent_of(def, 7), 5u);
  EXPECT_EQ(parent_of(def, 5), std::nullopt);
  // The replaced record's start 4 and end 9 leave no key frames; only 3, from the record that
  // stayed, joins the 0.
  EXPECT_EQ(def.scenes[0].key_frames(), (Frames{0, 3}));
}

TEST(Linking, NodeListedByTwoGroupsKeepsTheLaterInTheNodeList) {
  const AnimationDef def = load(record(scene_def(1, "[1,2]"), {group(2, "[3]"), group(1, "[3]"), rect(3)}));
  // Group 1 is later in the node list but comes first both by id and among the roots, so a link
  // made in either of those orders would give 2 instead.
  EXPECT_EQ(parent_of(def, 3), 1u);
}

TEST(Linking, RepeatsThatAreNotOnOnePathPassTheCycleCheck) {
  // The same node as a root and a child, twice in one list, and a loop that no root reaches.
  const AnimationDef def =
      load(record(scene_def(1, "[1,3,1]"), {group(1, "[3,3]"), rect(3), group(7, "[8]"), group(8, "[7]")}));
  // Node 3 is listed as a root as well, and that does not take away its parent.
  EXPECT_EQ(parent_of(def, 3), 1u);
  EXPECT_EQ(parent_of(def, 7), 8u);
  EXPECT_EQ(parent_of(def, 8), 7u);
}

// Nodes built directly, for graphs too large to write as text in a test.
NodeMap chain(std::uint32_t length, std::uint32_t children_per_node,
              std::optional<std::uint32_t> last_child) {
  NodeMap nodes;
  for (std::uint32_t i = 0; i < length; ++i) {
    engine::nodes::TextGroup kind;
    // Node i lists node i + 1 as often as asked. The last node lists only `last_child`: an id of
    // the chain closes a loop there, and an id outside it refers to a node that does not exist.
    if (i + 1 < length) kind.children.assign(children_per_node, NodeId{i + 1});
    if (i + 1 == length && last_child) kind.children.push_back(NodeId{*last_child});
    nodes.emplace(NodeId{i}, engine::nodes::Node{NodeId{i}, 0, std::nullopt, std::move(kind), std::nullopt});
  }
  return nodes;
}

// Starts at node 0 with an empty path. Both containers are the walk's working state and are
// created anew for each check, so one result cannot affect the next.
base::Status check(const NodeMap& nodes) {
  std::unordered_set<NodeId> path_set;
  std::vector<NodeId> path;
  const NodeId root{0};
  return engine::animdef::check_no_cycles(nodes, std::span(&root, 1), path_set, path);
}

// A walk that called itself once per node would need a hundred thousand nested calls here and
// could run out of call stack.
TEST(CycleCheck, WalksAChainOfAHundredThousandNodes) {
  EXPECT_TRUE(check(chain(100'000, 1, std::nullopt)));

  const auto looped = check(chain(100'000, 1, 0));
  ASSERT_FALSE(looped);
  const std::string& message = looped.error().message;
  // Searching backwards from position 0 can match only at the very start, so this tests the
  // prefix. The full message names every node of the chain, so a failure prints just 80 characters
  // of it.
  EXPECT_EQ(message.rfind("cycle detected; path: [NodeId(0), NodeId(1), ", 0), 0u) << message.substr(0, 80);
  EXPECT_TRUE(message.ends_with(", NodeId(99998), NodeId(99999)]")) << message.substr(message.size() - 80);
}

TEST(CycleCheck, SharedChildrenAreWalkedOnce) {
  // Every node lists the next one twice: 2^60 paths from the root, which a walk that revisits them never
  // ends.
  EXPECT_TRUE(check(chain(60, 2, std::nullopt)));
  // The missing id is listed by the last node, so the walk has to get all the way down before it
  // can report it.
  const auto missing = check(chain(60, 2, 1000));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "node NodeId(1000) not found");
  // Node 3 leads back to node 2, so the loop is only 2 and 3. The path still starts at the root
  // and therefore names 0 and 1 too.
  const auto looped = check(chain(4, 2, 2));
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().message, "cycle detected; path: [NodeId(0), NodeId(1), NodeId(2), NodeId(3)]");
}

// ---- Key frames, visibility and scene summaries -----------------------------------------------------------
TEST(KeyFrames, AreLocalPerSceneAndShiftedByTheSceneStart) {
  const AnimationDef def = load(
      sequence({record(scene_def(10)), record(scene_def(10), {rect(1, R"(,"start":3,"end":8)"),
                                                              rect(2, R"(,"start":8,"end":20)"), rect(3)})}));
  EXPECT_EQ(def.scenes[0].key_frames(), (Frames{0}));
  // Frame 8 ends one node and starts another but appears once.
  EXPECT_EQ(def.scenes[1].key_frames(), (Frames{0, 3, 8, 20}));
  // The second scene starts at 10, so its 0, 3, 8 and 20 become 10, 13, 18 and 30. The 30 lies
  // beyond the 20 frames of the sequence and is kept: key frames are not cut at the end of a
  // scene.
  EXPECT_EQ(def.key_frames(), (Frames{0, 10, 13, 18, 30}));
}

// The end frame itself is already outside, so a node with start and end both 4 is not visible at
// 3, 4 or 5. A null end means no end, which the largest 32-bit frame checks, and a missing start
// counts as 0.
TEST(Visibility, StartsAtStartAndEndsBeforeEnd) {
  const AnimationDef def =
      load(record(scene_def(10), {rect(1, R"(,"start":2,"end":null)"), rect(2, R"(,"start":4,"end":4)"),
                                  rect(3, R"(,"end":1)")}));
  EXPECT_FALSE(node(def, 0, 1).is_visible(1));
  EXPECT_TRUE(node(def, 0, 1).is_visible(4294967295u));
  for (std::uint32_t f : {3u, 4u, 5u}) EXPECT_FALSE(node(def, 0, 2).is_visible(f)) << f;
  EXPECT_TRUE(node(def, 0, 3).is_visible(0));
  EXPECT_FALSE(node(def, 0, 3).is_visible(1));
}

TEST(SceneInfos, SummariseEachSceneWithItsInfoOrderedByKey) {
  // `info` holds the key "b" twice and its keys out of order, also inside an array, to show that
  // the later value wins and that ordering reaches every level.
  const AnimationDef def = load(
      sequence({record(scene_def(12, "[]", R"(,"name":"Intro","cues":[5,2,5])"), {rect(1, R"(,"start":6)")},
                       R"(,"info":{"b":1,"a":{"z":[{"q":1,"p":2}],"y":2},"b":3})"),
                record(scene_def(3, "[]", R"(,"name":null)")), record(scene_def(4, "[]", R"(,"name":"")"))}));
  const auto infos = def.scene_infos();
  ASSERT_EQ(infos.size(), 3u);

  EXPECT_EQ(infos[0].name, "Intro");
  EXPECT_EQ(infos[0].key_frames, (Frames{0, 6}));
  // Cues stay as written, neither sorted nor freed of repeats, unlike key frames.
  EXPECT_EQ(infos[0].cue_frames, (Frames{5, 2, 5}));
  EXPECT_EQ(infos[0].frame_count, 12u);
  const auto sorted = base::json::parse(R"({"a":{"y":2,"z":[{"p":2,"q":1}]},"b":3})");
  ASSERT_TRUE(sorted);
  EXPECT_EQ(infos[0].info, *sorted);

  // A null name gets the default, while the empty name of the third scene is a name and stays
  // empty.
  EXPECT_EQ(infos[1].name, "Scene");
  EXPECT_EQ(infos[1].key_frames, (Frames{0}));
  EXPECT_TRUE(infos[1].cue_frames.empty());
  EXPECT_TRUE(infos[1].info.is_null());
  EXPECT_EQ(infos[2].name, "");
}

// ---- The example animation --------------------------------------------------------------------------------
TEST(ExampleAnimation, LoadsEveryKindExpressionFormAndCall) {
  const auto text = base::fs::read_regular_file(test_paths::test_data() + "/example-animation.json");
  // Stops here if the file cannot be read, since `*text` below needs a value.
  ASSERT_TRUE(text) << text.error().message;
  const AnimationDef def = load(*text);
  ASSERT_EQ(def.scenes.size(), 2u);

  std::set<std::size_t> kinds;
  for (const auto& scene : def.scenes) {
    for (const auto& [id, n] : scene.nodes) kinds.insert(n.kind.index());
  }
  // The set collects the variant index of each node, so equality means every node kind occurs in
  // the example at least once. Adding a kind to `NodeKind` makes this fail until the example has a
  // node of it.
  EXPECT_EQ(kinds.size(), std::variant_size_v<engine::nodes::NodeKind>);

  EXPECT_EQ(def.scene_starts, (Frames{0, 60}));
  // The second scene starts at 60, so it contributes the remaining 30 frames.
  EXPECT_EQ(def.frame_count(SceneSelector::sequence()), 90u);
  EXPECT_EQ(def.key_frames(), (Frames{0, 10, 30, 50, 60}));
  const auto infos = def.scene_infos();
  EXPECT_EQ(infos[0].name, "Intro");
  EXPECT_EQ(infos[0].cue_frames, (Frames{0, 30, 30}));
  EXPECT_EQ(infos[1].name, "Scene");
  EXPECT_EQ(infos[1].info, *base::json::parse(R"({"tags":["demo",2],"title":"Positional scene record"})"));
  EXPECT_EQ(node(def, 0, 42).parent, NodeId{41});
  EXPECT_TRUE(std::holds_alternative<engine::nodes::Close>(node(def, 0, 24).kind));
  EXPECT_EQ(node(def, 0, 1).parent, std::nullopt);
}

}  // namespace
