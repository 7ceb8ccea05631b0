/*
 * Pins down the JSON text of messages read from a client and of those written about a scene run,
 * and the splitting of a byte stream into lines. Incoming text goes through ClientMsg::parse,
 * which yields a message or nothing. Outgoing messages are compared as exact strings, so key
 * order, spacing and number forms all count. The tree message is also followed from a parsed
 * animation through tree_summary() to its text. LineSplitter is fed chunk by chunk, drained with
 * next_line() after each one and closed with finish().
 */
#include "server/lancher/messages.hpp"

#include "lancher/lines.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using server::lancher::BuildProcessMsg;
using server::lancher::ClientMsg;

struct ParseCase {
  std::string name, text;
  std::optional<ClientMsg> expected;  // nothing: refused
};
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << c.name;
}

class ParsesClientMsg : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParsesClientMsg, OrRefusesIt) {
  // Both sides are optionals, so a refused text equals only a case that expects std::nullopt.
  EXPECT_EQ(ClientMsg::parse(GetParam().text), GetParam().expected);
}

// The default matches what parsing must give when the debug key is absent.
ClientMsg run(std::string path, bool debug = false) {
  return ClientMsg{ClientMsg::Run{std::move(path), debug}};
}
const ClientMsg kTerminate{ClientMsg::Terminate{}};

// The type decides first, wherever it stands in the object. For "run", a known key that is
// repeated or has the wrong kind of value refuses the message, and a null debug is not the same as
// an absent one; unknown keys may even repeat. For "terminate" the other keys are not judged, so a
// numeric path given twice still passes. A path is decoded but not normalised: "/abs/../x y" stays
// as it is, and the escape 00e9 becomes the bytes C3 A9.
INSTANTIATE_TEST_SUITE_P(
    Messages, ParsesClientMsg,
    ::testing::Values(
        ParseCase{"run_without_debug", R"({"type":"run","path":"scenes/a.tvpy"})", run("scenes/a.tvpy")},
        ParseCase{"run_with_debug", R"( {"type":"run","path":"a","debug":true} )", run("a", true)},
        ParseCase{"type_last", R"({"path":"a","debug":false,"type":"run"})", run("a")},
        ParseCase{"extra_key_ignored_even_twice", R"({"type":"run","path":"a","x":1,"x":[2]})", run("a")},
        ParseCase{"path_unchanged", R"({"type":"run","path":"/abs/../x y\u00e9"})", run("/abs/../x y\xc3\xa9")},
        ParseCase{"terminate", R"({"type":"terminate"})", kTerminate},
        ParseCase{"terminate_ignores_everything_else", R"({"path":3,"debug":null,"path":1,"type":"terminate"})",
                  kTerminate},
        ParseCase{"capitalised_type", R"({"type":"Run","path":"a"})", std::nullopt},
        ParseCase{"upper_case_type", R"({"type":"RUN","path":"a"})", std::nullopt},
        ParseCase{"other_word", R"({"type":"stop"})", std::nullopt},
        ParseCase{"type_not_a_string", R"({"type":1})", std::nullopt},
        ParseCase{"no_type", R"({"path":"a"})", std::nullopt},
        ParseCase{"type_twice", R"({"type":"run","type":"run","path":"a"})", std::nullopt},
        ParseCase{"no_path", R"({"type":"run"})", std::nullopt},
        ParseCase{"numeric_path", R"({"type":"run","path":5})", std::nullopt},
        ParseCase{"path_twice", R"({"type":"run","path":"a","path":"a"})", std::nullopt},
        ParseCase{"debug_null", R"({"type":"run","path":"a","debug":null})", std::nullopt},
        ParseCase{"debug_string", R"({"type":"run","path":"a","debug":"true"})", std::nullopt},
        ParseCase{"debug_twice", R"({"type":"run","path":"a","debug":true,"debug":true})", std::nullopt},
        ParseCase{"bare_string", R"("run")", std::nullopt},
        ParseCase{"array", "[1,2]", std::nullopt},
        ParseCase{"not_json", "{type: run}", std::nullopt},
        ParseCase{"trailing_text", R"({"type":"terminate"} x)", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// Key frames are fixed at the single frame 0, and the info is left empty, which the JSON shows as
// null.
engine::animdef::SceneInfo scene(std::string name, std::uint32_t frames, std::vector<std::uint32_t> cues) {
  return {std::move(name), {0}, std::move(cues), frames, {}};
}

struct JsonCase {
  std::string name;
  BuildProcessMsg message;
  std::string json;
};
void PrintTo(const JsonCase& c, std::ostream* os) {
  *os << c.name;
}

class WritesBuildProcessMsg : public ::testing::TestWithParam<JsonCase> {};

TEST_P(WritesBuildProcessMsg, AsCompactJson) {
  // Comparing strings rather than parsed JSON also catches a changed key order or added spaces.
  EXPECT_EQ(GetParam().message.to_json(), GetParam().json);
}

// In the output case the tab, the byte 1, the quote and the backslash are escaped, while the slash
// and the two UTF-8 bytes pass unchanged. A missing exit status is written as null, distinct from
// -1. In the last case scene B starts at frame 10, so its cues 0 and 15 become 10 and 25 in the
// outer list but stay 0 and 15 in its own entry.
INSTANTIATE_TEST_SUITE_P(
    Messages, WritesBuildProcessMsg,
    ::testing::Values(
        JsonCase{"config", {BuildProcessMsg::Config{24}}, R"({"type":"config","fps":24})"},
        JsonCase{"output_escapes_controls_only",
                 {BuildProcessMsg::Output{"a\"b\\c/d\te\x01 \xc3\xa9"}},
                 "{\"type\":\"output\",\"text\":\"a\\\"b\\\\c/d\\te\\u0001 \xc3\xa9\"}"},
        JsonCase{"error", {BuildProcessMsg::Error{"Failed to start python3: x"}},
                 R"({"type":"error","text":"Failed to start python3: x"})"},
        JsonCase{"done_with_status", {BuildProcessMsg::Done{3}}, R"({"type":"done","exit_code":3})"},
        JsonCase{"done_negative", {BuildProcessMsg::Done{-1}}, R"({"type":"done","exit_code":-1})"},
        JsonCase{"done_killed", {BuildProcessMsg::Done{std::nullopt}}, R"({"type":"done","exit_code":null})"},
        JsonCase{"file_changed", {BuildProcessMsg::FileChanged{"scenes/a.tvpy"}},
                 R"({"type":"file_changed","path":"scenes/a.tvpy"})"},
        JsonCase{"tree_empty_lists", {BuildProcessMsg::Tree{{}, {}, 0, {}}},
                 R"({"type":"tree","key_frames":[],"cue_frames":[],"frame_count":0,"scenes":[]})"},
        JsonCase{"tree",
                 {BuildProcessMsg::Tree{{0, 10}, {5, 10, 25}, 30, {scene("A", 10, {5}), scene("B", 20, {0, 15})}}},
                 R"({"type":"tree","key_frames":[0,10],"cue_frames":[5,10,25],"frame_count":30,"scenes":[)"
                 R"({"name":"A","key_frames":[0],"cue_frames":[5],"frame_count":10,"info":null},)"
                 R"({"name":"B","key_frames":[0],"cue_frames":[0,15],"frame_count":20,"info":null}]})"}),
    [](const auto& info) { return info.param.name; });

TEST(TreeSummary, MergesCuesSortsInfoKeysAndKeepsNumberKinds) {
  const auto animation = engine::animdef::AnimationDef::from_json(R"([
    {"scene":{"name":"A","frames":10,"width":10,"height":10,"fill_color":"#ffffff","cues":[5],"children":[]},"nodes":[],
     "info":{"z":{"b":1.0,"a":[{"y":-2,"x":3}]},"m":true,"a":"first"}},
    {"scene":{"name":"B","frames":20,"width":10,"height":10,"fill_color":"#ffffff","cues":[15,0,15],"children":[]},"nodes":[]}
  ])");
  ASSERT_TRUE(animation) << animation.error().message;
  const BuildProcessMsg message{server::lancher::tree_summary(*animation)};
  EXPECT_EQ(message.to_json(),
            R"({"type":"tree","key_frames":[0,10],"cue_frames":[5,10,25],"frame_count":30,"scenes":[)"
            R"({"name":"A","key_frames":[0],"cue_frames":[5],"frame_count":10,)"
            R"("info":{"a":"first","m":true,"z":{"a":[{"x":3,"y":-2}],"b":1.0}}},)"
            R"({"name":"B","key_frames":[0],"cue_frames":[15,0,15],"frame_count":20,"info":null}]})");
}

TEST(GlobalCueFrames, ShiftsByEarlierScenesAndDropsRepeats) {
  // A's cue 10 lies at its very end, and B's cue 0 is shifted by A's 10 frames to the same place,
  // so one entry remains.
  const std::vector<engine::animdef::SceneInfo> meeting{scene("A", 10, {10}), scene("B", 10, {0})};
  EXPECT_EQ(server::lancher::global_cue_frames(meeting), std::vector<std::uint32_t>{10});
  // Frame sums are unsigned 32-bit: a cue past the end of the counter wraps round to the front.
  const std::vector<engine::animdef::SceneInfo> wrapping{scene("A", 4294967295u, {}), scene("B", 5, {3, 0})};
  // B starts at 4294967295, where its cue 0 stays; its cue 3 gives 4294967298, which less
  // 4294967296 is 2. Sorting follows the wrap, so 2 comes first.
  EXPECT_EQ(server::lancher::global_cue_frames(wrapping), (std::vector<std::uint32_t>{2, 4294967295u}));
}

struct SplitCase {
  std::string name;
  std::vector<std::string> chunks;
  std::vector<std::string> lines;  // the rest at the end, if any, is the last entry
};
void PrintTo(const SplitCase& c, std::ostream* os) {
  *os << c.name;
}

class SplitsLines : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitsLines, AsTheStreamArrives) {
  server::lancher::LineSplitter splitter;
  std::vector<std::string> lines;
  // One chunk may complete several lines or none, so all finished lines are taken before the next
  // chunk is fed.
  for (const auto& chunk : GetParam().chunks) {
    splitter.feed(chunk);
    while (auto line = splitter.next_line()) lines.push_back(*line);
  }
  // Only text after the last line feed is left here; a stream that ends with one gives no extra
  // empty line.
  if (auto rest = splitter.finish()) lines.push_back(*rest);
  EXPECT_EQ(lines, GetParam().lines);
}

// A carriage return goes only when a line feed follows it, and only one goes. In
// "split_across_reads" it ends one chunk and the line feed begins the next, so the splitter cannot
// decide until more text arrives.
INSTANTIATE_TEST_SUITE_P(
    Streams, SplitsLines,
    ::testing::Values(SplitCase{"crlf_stripped_inner_cr_kept", {"a\r\nb\rc\n"}, {"a", "b\rc"}},
                      SplitCase{"only_one_cr_stripped", {"a\r\r\n"}, {"a\r"}},
                      SplitCase{"empty_lines_kept", {"\n\r\n"}, {"", ""}},
                      SplitCase{"last_line_without_lf", {"a\nlast"}, {"a", "last"}},
                      SplitCase{"lone_cr_at_end_is_text", {"a\r"}, {"a\r"}},
                      SplitCase{"split_across_reads", {"he", "llo\r", "\nwor", "ld\n"}, {"hello", "world"}},
                      SplitCase{"nothing", {}, {}}),
    [](const auto& info) { return info.param.name; });

TEST(LineSplitter, KeepsLongStreamsCompact) {
  server::lancher::LineSplitter splitter;
  std::size_t count = 0;
  // Each chunk ends one line and leaves 500 bytes of the next pending, so the splitter is never
  // empty between feeds while about 3 MB pass through it.
  const std::string chunk = std::string(1000, 'x') + "\n" + std::string(500, 'y');
  for (int i = 0; i < 2000; ++i) {
    splitter.feed(chunk);
    while (auto line = splitter.next_line()) {
      ++count;
      // The first line has only its 1000 x; each later one begins with the 500 y left by the chunk
      // before, which makes 1500.
      EXPECT_EQ(line->size(), i == 0 ? 1000u : 1500u);
    }
  }
  EXPECT_EQ(count, 2000u);
  // The y of the last chunk never meet a line feed and come out through finish().
  EXPECT_EQ(splitter.finish().value().size(), 500u);
}

}  // namespace
