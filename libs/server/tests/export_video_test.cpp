// The video exports: their request bodies, the jobs with the ffmpeg stand-in, the event stream over a
// loopback connection, and one encode by the real ffmpeg.

#include "server/export/video.hpp"

#include "base/fs.hpp"
#include "eventually.hpp"
#include "server/runtime.hpp"
#include "server/service/service.hpp"
#include "support/batch_files.hpp"
#include "support/drive.hpp"
#include "support/post_json.hpp"
#include "support/project_dir.hpp"
#include "test_paths.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>
#include <thread>

namespace server::video_export {
namespace {

namespace fs = std::filesystem;
using server::testing::names_in;
using server::testing::png_size;
using server::testing::PngSize;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One scene of `frames` frames and the given size with a red rectangle, as the engine reads it.
std::string scene_json(std::uint32_t frames, std::uint32_t width, std::uint32_t height) {
  return R"({"scene":{"name":"A","frames":)" + std::to_string(frames) + R"(,"width":)" +
         std::to_string(width) + R"(,"height":)" + std::to_string(height) +
         R"(,"fill_color":"#ffffff","cues":[],"children":[1]},"nodes":[{"id":1,"kind":"rect","x":2,"y":2,)"
         R"("width":8,"height":6,"z_level":0,"fill_color":"#ff0000","stroke_color":null,"stroke_width":0,"alpha":1}]})";
}

// Lets the test driver, which wants a value, run a job that gives none.
boost::asio::awaitable<bool> completed(boost::asio::awaitable<void> job) {
  co_await std::move(job);
  co_return true;
}

TEST(ExportParamsTest, DefaultsNullOptionalsAndRefusals) {
  auto params = service::read_record<ExportParams>(R"({"filename":"a.mp4","from_frame":null,"x":1})");
  ASSERT_TRUE(params) << params.error().message;
  EXPECT_EQ(*params, (ExportParams{.filename = "a.mp4"}));
  EXPECT_EQ(params->codec, "h264");
  EXPECT_EQ(params->fps, 24u);
  EXPECT_EQ(params->crf, 23u);

  for (const auto& [body, message] : std::vector<std::pair<std::string, std::string>>{
           {R"({"fps":30})", "missing field `filename`"},
           {R"({"filename":"a","fps":null})", "invalid type: null, expected u32"},
           {R"({"filename":"a","crf":1,"crf":2})", "duplicate field `crf`"},
       }) {
    const auto refused = service::read_record<ExportParams>(body);
    ASSERT_FALSE(refused) << body;
    EXPECT_THAT(refused.error().message, HasSubstr(message)) << body;
  }
  auto seq = service::read_record<ExportSeqVideoParams>(
      R"({"seq_path":"t.tvsq","filename":"v.webm","codec":"vp9"})");
  ASSERT_TRUE(seq) << seq.error().message;
  EXPECT_EQ(*seq, (ExportSeqVideoParams{.seq_path = "t.tvsq", .filename = "v.webm", .codec = "vp9"}));
}

// A project directory that is the current directory, with its own TMPDIR, the Python stand-in, and an ffmpeg
// stand-in first on PATH that keeps a copy of the frames it was given (in "kept/") before handing over to
// the shared fake.
class VideoExportTest : public server::testing::ProjectDirTest {
 protected:
  void SetUp() override {
    ProjectDirTest::SetUp();
    fs::create_directories("bin");
    write("bin/ffmpeg",
          "#!/bin/sh\nif [ \"$1\" != -version ]; then rm -rf kept; cp -r \"$(dirname \"$5\")\" kept; fi\n"
          "exec " +
              test_paths::fixtures() + "/bin/ffmpeg \"$@\"\n");
    ::chmod("bin/ffmpeg", 0755);
    set_env("PATH", (scratch_path() / "bin").string() + ":" + std::getenv("PATH"));
    set_env("FAKE_FFMPEG_LOG", (scratch_path() / "ffmpeg.log").string());
  }

  static void write(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  void set_animation(std::string_view json) {
    auto anim = engine::animdef::AnimationDef::from_json(json);
    ASSERT_TRUE(anim) << anim.error().message;
    state_.animation->with(
        [&](auto& slot) { slot = std::make_shared<const engine::animdef::AnimationDef>(std::move(*anim)); });
  }

  // Runs a job to its end and gives the messages it queued, in order.
  template <class Params>
  std::vector<std::string> run(Params params) {
    auto [sender, receiver] = channel::unbounded<std::string>();
    if constexpr (std::is_same_v<Params, ExportParams>)
      (void)server::testing::drive(completed(do_export(state_, std::move(params), std::move(sender))));
    else
      (void)server::testing::drive(
          completed(do_export_seq_video(state_, std::move(params), std::move(sender))));
    std::vector<std::string> messages;
    while (auto message = receiver.try_recv()) messages.push_back(std::move(*message));
    EXPECT_TRUE(receiver.is_closed());  // every sender gone: the stream would end here
    return messages;
  }

  // The `done` values of the progress messages, in queue order; each must name `total`.
  static std::vector<std::uint64_t> progress(const std::vector<std::string>& messages, std::uint64_t total) {
    std::vector<std::uint64_t> done;
    for (const auto& m : messages) {
      std::uint64_t d = 0, t = 0;
      if (std::sscanf(m.c_str(), R"({"done":%lu,"total":%lu,"type":"progress"})", &d, &t) == 2) {
        EXPECT_EQ(t, total) << m;
        done.push_back(d);
      }
    }
    return done;
  }

  static std::vector<std::uint64_t> one_to(std::uint64_t n) {
    std::vector<std::uint64_t> all(n);
    for (std::uint64_t i = 0; i < n; ++i) all[i] = i + 1;
    return all;
  }

  service::AppState state_ = service::AppState::create({}, "t");
};

TEST_F(VideoExportTest, FramesInParallelThenFfmpegThenDone) {
  set_animation(scene_json(12, 32, 24));
  const auto messages = run(ExportParams{.filename = " clip.mp4 ", .fps = 0, .codec = "vp9", .crf = 31});
  ASSERT_EQ(messages.size(), 14u);
  auto done = progress(messages, 12);
  std::sort(done.begin(), done.end());
  EXPECT_EQ(done, one_to(12));  // a permutation of 1..T
  EXPECT_EQ(messages[12], R"({"type":"ffmpeg"})");
  EXPECT_EQ(messages[13], R"({"path":"exports/clip.mp4","type":"done"})");
  EXPECT_EQ(read("exports/clip.mp4"), "fake video");
  EXPECT_EQ(names_in("kept"), server::testing::frame_names(0, 11));
  EXPECT_TRUE(fs::is_empty("tmp"));
  // fps, codec and crf reach ffmpeg as received, 0 included.
  EXPECT_THAT(read("ffmpeg.log"), HasSubstr("-framerate\n0\n"));
  EXPECT_THAT(read("ffmpeg.log"), HasSubstr("libvpx-vp9\n-b:v\n0\n-crf\n31\n-vf\n"));
  // ffmpeg writes a hidden name beside the video, renamed over it once whole.
  EXPECT_THAT(read("ffmpeg.log"), ::testing::ContainsRegex("\nexports/\\.tv-[A-Za-z0-9]{6}\\.mp4\n--\n$"));
  EXPECT_EQ(names_in("exports"), std::set<std::string>{"clip.mp4"});
}

struct RangeCase {
  std::string name;
  ExportParams params;
  std::size_t total;
  PngSize first_frame;
  friend void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }
};

class VideoRangeTest : public VideoExportTest, public ::testing::WithParamInterface<RangeCase> {};

// Scene 0 has 10 frames of 32×24, scene 1 has 20 of 40×30: the size of frame0.png tells which was rendered.
TEST_P(VideoRangeTest, ClampsAndNumbersFromZero) {
  const auto& c = GetParam();
  set_animation("[" + scene_json(10, 32, 24) + "," + scene_json(20, 40, 30) + "]");
  ExportParams params = c.params;
  params.filename = "v.mp4";
  const auto messages = run(params);
  ASSERT_EQ(messages.back(), R"({"path":"exports/v.mp4","type":"done"})");
  EXPECT_EQ(progress(messages, c.total).size(), c.total);
  EXPECT_EQ(names_in("kept"), server::testing::frame_names(0, static_cast<std::uint32_t>(c.total - 1)));
  EXPECT_EQ(png_size("kept/frame0.png"), c.first_frame);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, VideoRangeTest,
    ::testing::Values(
        RangeCase{"WholeSequence", {}, 30, {32, 24}},
        RangeCase{"FromPastTheEndGivesTheLastFrame", {.from_frame = 100}, 1, {40, 30}},
        RangeCase{"ToPastTheEndIsClamped", {.from_frame = 25, .to_frame = 1000}, 5, {40, 30}},
        RangeCase{
            "SceneIndexFramesAreLocal", {.from_frame = 10, .to_frame = 10, .scene_index = 1}, 1, {40, 30}},
        RangeCase{"SceneIndexPastTheLastIsTheLast", {.to_frame = 1, .scene_index = 7}, 2, {40, 30}},
        RangeCase{"OneSideZeroRendersAtScaleOne", {.width = 1920, .height = 0, .to_frame = 0}, 1, {32, 24}},
        RangeCase{"BothSidesLetterbox", {.width = 64, .height = 64, .to_frame = 0}, 1, {64, 64}}),
    [](const auto& info) { return info.param.name; });

TEST_F(VideoExportTest, ZeroFramesExportFrameZero) {
  set_animation(scene_json(0, 32, 24));
  const auto messages = run(ExportParams{.filename = "v.mp4"});
  EXPECT_THAT(messages, ElementsAre(R"({"done":1,"total":1,"type":"progress"})", R"({"type":"ffmpeg"})",
                                    R"({"path":"exports/v.mp4","type":"done"})"));
}

struct EarlyCase {
  std::string name;
  bool animation;
  bool ffmpeg;
  ExportParams params;
  std::string message;
  friend void PrintTo(const EarlyCase& c, std::ostream* os) { *os << c.name; }
};

class VideoEarlyErrorTest : public VideoExportTest, public ::testing::WithParamInterface<EarlyCase> {};

// Each is the one message of the stream, and nothing is left behind: no work directory was ever made.
TEST_P(VideoEarlyErrorTest, IsTheOnlyMessageAndMakesNoDirectory) {
  const auto& c = GetParam();
  if (c.animation) set_animation(scene_json(10, 32, 24));
  if (!c.ffmpeg) set_env("FAKE_FFMPEG_VERSION_EXIT", "1");
  const auto messages = run(c.params);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], error_message(c.message));
  EXPECT_TRUE(fs::is_empty("tmp"));
  EXPECT_FALSE(fs::exists("exports"));
}

INSTANTIATE_TEST_SUITE_P(
    Errors, VideoEarlyErrorTest,
    ::testing::Values(
        EarlyCase{"NameFirst", false, false, {.filename = "../v.mp4"}, "Invalid filename"},
        EarlyCase{"NoAnimationBeforeNoFfmpeg", false, false, {.filename = "v.mp4"}, "No animation loaded"},
        EarlyCase{"NoFfmpeg",
                  true,
                  false,
                  {.filename = "v.mp4"},
                  "ffmpeg is not installed or not in PATH. Please install ffmpeg to use video export."},
        EarlyCase{"InvalidRange",
                  true,
                  true,
                  {.filename = "v.mp4", .from_frame = 5, .to_frame = 3},
                  "Invalid frame range 5\xE2\x80\x93"
                  "3"},
        EarlyCase{"InvalidRangeAfterClamping",
                  true,
                  true,
                  {.filename = "v.mp4", .from_frame = 50, .to_frame = 2},
                  "Invalid frame range 9\xE2\x80\x93"
                  "2"},
        // Found before any frame is rendered.
        EarlyCase{"OddSizeForH264",
                  true,
                  true,
                  {.width = 63, .height = 48, .filename = "v.mp4"},
                  "libx264 cannot encode frames of 63x48 pixels: their width and height must be even"},
        EarlyCase{"OddSizeForH265",
                  true,
                  true,
                  {.width = 64, .height = 47, .filename = "v.mp4", .codec = "h265"},
                  "libx265 cannot encode frames of 64x47 pixels: their width and height must be even"}),
    [](const auto& info) { return info.param.name; });

// A picture size the renderer refuses is a crash of the render job: one error event after whatever progress
// the frames before it sent.
TEST_F(VideoExportTest, RefusedPictureSizeEndsAsACrashOfTheRenderJob) {
  // Scene 1 cannot be drawn: every frame from 10 on fails, the frames before it succeed.
  set_animation("[" + scene_json(10, 32, 24) + "," + scene_json(30, 100000000, 100000000) + "]");
  const std::string crash =
      "\\{\"message\":\"Render task panicked: task [0-9]+ panicked with message "
      "\\\\\"invalid (scene dimensions|target resolution)\\\\\"\",\"type\":\"error\"\\}";
  auto messages = run(ExportParams{.filename = "v.mp4"});
  ASSERT_FALSE(messages.empty());
  EXPECT_THAT(messages.back(), ::testing::MatchesRegex(crash));
  EXPECT_THAT(messages.back(), HasSubstr("invalid scene dimensions"));
  const auto done = progress(messages, 40);
  EXPECT_EQ(done.size() + 1, messages.size());  // progress only, then the error
  EXPECT_GE(done.size(), 1u);
  EXPECT_LE(done.size(), 10u);
  EXPECT_TRUE(fs::is_empty("tmp"));
  EXPECT_FALSE(fs::exists("exports/v.mp4"));

  // A letterbox the renderer cannot make: the error alone.
  messages = run(ExportParams{.width = 40000, .height = 40000, .filename = "v.mp4"});
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_THAT(messages[0], ::testing::MatchesRegex(crash));
  EXPECT_THAT(messages[0], HasSubstr("invalid target resolution"));
  EXPECT_TRUE(fs::is_empty("tmp"));
}

// A frame that fails to build ends the export after the progress of the frames made before it.
TEST_F(VideoExportTest, FailedFrameIsARenderFailureAndTheDirectoryGoes) {
  // Root 2, a path command, may not stand in a scene tree: frames 3 and 4, where it is shown, fail.
  set_animation(
      R"({"scene":{"name":"A","frames":10,"width":32,"height":24,"fill_color":"#ffffff","cues":[],)"
      R"("children":[1,2]},"nodes":[{"id":1,"kind":"rect","x":2,"y":2,"width":8,"height":6,"z_level":0,)"
      R"("fill_color":"#ff0000","stroke_color":null,"stroke_width":0,"alpha":1},)"
      R"({"id":2,"kind":"move","x":0,"y":0,"start":3,"end":5}]})");
  const auto messages = run(ExportParams{.filename = "v.mp4"});
  ASSERT_FALSE(messages.empty());
  EXPECT_THAT(messages.back(), ::testing::StartsWith(R"({"message":"Render failed: )"));
  const auto done = progress(messages, 10);
  EXPECT_EQ(done.size() + 1, messages.size());  // progress only, then the error
  EXPECT_LE(done.size(), 8u);
  EXPECT_TRUE(fs::is_empty("tmp"));
  EXPECT_FALSE(fs::exists("exports/v.mp4"));
}

TEST_F(VideoExportTest, FfmpegFailureIsTheLastMessageAndTheDirectoryGoes) {
  set_animation(scene_json(3, 32, 24));
  set_env("FAKE_FFMPEG_EXIT", "1");
  const auto messages = run(ExportParams{.filename = "v.mp4"});
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[3], R"({"type":"ffmpeg"})");
  EXPECT_THAT(messages[4], HasSubstr(R"({"message":"ffmpeg failed: )"));
  EXPECT_TRUE(fs::is_empty("tmp"));
}

// A sequence: its scenes through the Python stand-in, one after the other.
class SeqVideoTest : public VideoExportTest {
 protected:
  static void scene_file(const fs::path& path, const std::string& json) {
    write(path, "assert FPS == 1\nwrite_tree(r'''" + json + "''')\n");
  }
  static void sequence(const std::vector<std::string>& scenes) {
    std::string text = R"({"scene_files":[)";
    for (std::size_t i = 0; i < scenes.size(); ++i) text += (i ? ",\"" : "\"") + scenes[i] + "\"";
    write("talk.tvsq", text + "]}");
  }
};

TEST_F(SeqVideoTest, FilesRenderOneAfterTheOtherWithRunningNumbers) {
  scene_file("scenes/a.tvpy", scene_json(10, 32, 24));
  scene_file("scenes/b.tvpy", "[" + scene_json(2, 40, 30) + "," + scene_json(3, 40, 30) + "]");
  sequence({"scenes/a.tvpy", "scenes/b.tvpy"});
  const auto messages = run(ExportSeqVideoParams{.seq_path = "talk.tvsq", .filename = "talk.mp4", .fps = 0});
  ASSERT_EQ(messages.size(), 17u);
  const auto done = progress(messages, 15);
  ASSERT_EQ(done.size(), 15u);
  // Every frame of the first file reported before any of the second.
  EXPECT_EQ(*std::max_element(done.begin(), done.begin() + 10), 10u);
  EXPECT_EQ(messages.back(), R"({"path":"exports/talk.mp4","type":"done"})");
  EXPECT_EQ(names_in("kept"), server::testing::frame_names(0, 14));
  // At the first scene's size: the later ones are letterboxed into it.
  EXPECT_EQ(png_size("kept/frame9.png"), (PngSize{32, 24}));
  EXPECT_EQ(png_size("kept/frame10.png"), (PngSize{32, 24}));
  EXPECT_EQ(png_size("kept/frame14.png"), (PngSize{32, 24}));
  EXPECT_THAT(read("ffmpeg.log"), HasSubstr("-framerate\n1\n"));
  EXPECT_TRUE(fs::is_empty("tmp"));
}

TEST_F(SeqVideoTest, FileWithoutFramesAddsNone) {
  scene_file("scenes/a.tvpy", scene_json(3, 32, 24));
  scene_file("scenes/b.tvpy", scene_json(0, 32, 24));
  scene_file("scenes/c.tvpy", scene_json(2, 40, 30));
  sequence({"scenes/a.tvpy", "scenes/b.tvpy", "scenes/c.tvpy"});
  const auto messages = run(ExportSeqVideoParams{.seq_path = "talk.tvsq", .filename = "talk.mp4", .fps = 1});
  ASSERT_EQ(messages.size(), 7u);
  auto done = progress(messages, 5);
  std::sort(done.begin(), done.end());
  EXPECT_EQ(done, one_to(5));
  EXPECT_EQ(messages.back(), R"({"path":"exports/talk.mp4","type":"done"})");
  EXPECT_EQ(names_in("kept"), server::testing::frame_names(0, 4));
  EXPECT_EQ(png_size("kept/frame3.png"), (PngSize{32, 24}));
  EXPECT_TRUE(fs::is_empty("tmp"));
}

TEST_F(SeqVideoTest, BrokenSecondFileIsARenderFailureAndTheDirectoryGoes) {
  scene_file("scenes/a.tvpy", scene_json(10, 32, 24));
  write("scenes/b.tvpy", "write_tree('{bad')\n");
  sequence({"scenes/a.tvpy", "scenes/b.tvpy"});
  const auto messages = run(ExportSeqVideoParams{.seq_path = "talk.tvsq", .filename = "talk.mp4", .fps = 1});
  ASSERT_FALSE(messages.empty());
  EXPECT_THAT(messages.back(), HasSubstr(R"({"message":"Render failed: )"));
  EXPECT_TRUE(fs::is_empty("tmp"));
  EXPECT_FALSE(fs::exists("exports/talk.mp4"));
}

TEST_F(SeqVideoTest, OddSizeIsRefusedBeforeAnyFrame) {
  scene_file("scenes/a.tvpy", scene_json(10, 32, 24));
  scene_file("scenes/b.tvpy", scene_json(2, 33, 24));
  sequence({"scenes/a.tvpy", "scenes/b.tvpy"});
  // Letterboxed into the first scene's size, the odd one is encoded.
  EXPECT_EQ(run(ExportSeqVideoParams{.seq_path = "talk.tvsq", .filename = "talk.mp4", .fps = 0}).back(),
            R"({"path":"exports/talk.mp4","type":"done"})");
  // Of the same size as all the others, it is not.
  scene_file("scenes/a.tvpy", scene_json(10, 33, 24));
  sequence({"scenes/a.tvpy", "scenes/b.tvpy"});
  fs::create_directory("exports");
  write("exports/talk.mp4", "old video");
  EXPECT_THAT(run(ExportSeqVideoParams{.seq_path = "talk.tvsq", .filename = "talk.mp4", .fps = 0}),
              ElementsAre(error_message(
                  "libx264 cannot encode frames of 33x24 pixels: their width and height must be even")));
  EXPECT_EQ(read("exports/talk.mp4"), "old video");
  EXPECT_TRUE(fs::is_empty("tmp"));
}

TEST_F(SeqVideoTest, EarlyErrorsInTheirOrder) {
  set_env("FAKE_FFMPEG_VERSION_EXIT", "1");
  EXPECT_THAT(run(ExportSeqVideoParams{.seq_path = "none.tvsq", .filename = "../x"}),
              ElementsAre(error_message("Invalid filename")));
  EXPECT_THAT(run(ExportSeqVideoParams{.seq_path = "none.tvsq", .filename = "x.mp4"}),
              ElementsAre(error_message(
                  "ffmpeg is not installed or not in PATH. Please install ffmpeg to use video export.")));
  ::unsetenv("FAKE_FFMPEG_VERSION_EXIT");
  EXPECT_THAT(run(ExportSeqVideoParams{.seq_path = "none.tvsq", .filename = "x.mp4"}),
              ElementsAre(error_message(
                  "Failed to read sequence none.tvsq: No such file or directory (os error 2)")));
  write("scenes/a.tvpy", "import sys\nsys.exit(3)\n");
  sequence({"scenes/a.tvpy"});
  EXPECT_THAT(
      run(ExportSeqVideoParams{.seq_path = "talk.tvsq", .filename = "x.mp4"}),
      ElementsAre(error_message("Failed to process 'scenes/a.tvpy': python3 exited with code Some(3): ")));
  EXPECT_TRUE(fs::is_empty("tmp"));
}

// The routes over a real loopback connection.
class VideoRouteTest : public SeqVideoTest {
 protected:
  void SetUp() override {
    SeqVideoTest::SetUp();
    auto acceptor = service::bind_loopback(runtime::current().workers(), 0);
    ASSERT_TRUE(acceptor) << acceptor.error().message;
    port_ = acceptor->local_endpoint().port();
    boost::asio::co_spawn(runtime::current().workers(),
                          service::serve(std::move(*acceptor), state_, fs::canonical(".")),
                          boost::asio::detached);
  }

  // POSTs `body` to `route`; without `wait_for_answer` the client goes away at once.
  std::optional<service::Response> post(std::string_view route, std::string body,
                                        bool wait_for_answer = true) {
    return server::testing::post_json(client_, port_, std::string(route) + "?token=t", std::move(body),
                                      wait_for_answer);
  }

  boost::asio::io_context client_;
  std::uint16_t port_ = 0;
};

TEST_F(VideoRouteTest, AnswersWithAnEventStreamThatEndsAfterTheLastMessage) {
  set_animation(scene_json(3, 32, 24));
  const auto response = post("/export-video", R"({"filename":"v.mp4"})");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result(), service::http::status::ok);
  EXPECT_EQ((*response)[boost::beast::http::field::content_type], "text/event-stream");
  EXPECT_EQ((*response)[boost::beast::http::field::cache_control], "no-cache");
  const std::string& body = response->body();
  EXPECT_TRUE(body.starts_with("data: {\"done\":")) << body;
  EXPECT_TRUE(body.ends_with(
      "data: {\"type\":\"ffmpeg\"}\n\ndata: {\"path\":\"exports/v.mp4\",\"type\":\"done\"}\n\n"))
      << body;
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 10);  // five events, nothing else

  // Refusals: the extractor's own answer, and a bad name as an event on a 200 stream.
  EXPECT_EQ(post("/export-video", R"({"fps":1})")->result(), service::http::status::bad_request);
  const auto named = post("/export-seq-video", R"({"seq_path":"talk.tvsq","filename":"../x"})");
  EXPECT_EQ(named->result(), service::http::status::ok);
  EXPECT_EQ(named->body(), "data: {\"message\":\"Invalid filename\",\"type\":\"error\"}\n\n");
}

TEST_F(VideoRouteTest, ClientThatGoesAwayStillGetsItsVideoAndNoDirectoryIsLeft) {
  set_animation(scene_json(30, 32, 24));
  post("/export-video", R"({"filename":"v.mp4"})", false);
  (void)base::testing::eventually(
      std::chrono::seconds(20), [] { return fs::exists("exports/v.mp4") && fs::is_empty("tmp"); },
      std::chrono::milliseconds(20));
  EXPECT_EQ(read("exports/v.mp4"), "fake video");
  EXPECT_EQ(names_in("kept").size(), 30u);
  EXPECT_TRUE(fs::is_empty("tmp"));
}

TEST_F(VideoExportTest, RealFfmpegWritesAVideoOfEveryFrame) {
  ::setenv("PATH", (std::string("/usr/bin:") + std::getenv("PATH")).c_str(), 1);
  set_animation(scene_json(6, 32, 24));
  const auto messages = run(ExportParams{.filename = "real.mp4", .fps = 12});
  ASSERT_EQ(messages.back(), R"({"path":"exports/real.mp4","type":"done"})");
  const std::string probe =
      "ffprobe -v error -select_streams v:0 -count_frames -show_entries "
      "stream=codec_name,width,height,nb_read_frames -of csv=p=0 exports/real.mp4 > probe.txt";
  ASSERT_EQ(std::system(probe.c_str()), 0);
  EXPECT_EQ(read("probe.txt"), "h264,32,24,6\n");
  EXPECT_TRUE(fs::is_empty("tmp"));
}

// Scenes of different sizes, no size asked for: the video is made at the first scene's size and the second
// scene is letterboxed into it, its disc still round in a frame decoded from the real video.
TEST_F(SeqVideoTest, MixedSizesKeepTheirProportionsInTheRealVideo) {
  ::setenv("PATH", (std::string("/usr/bin:") + std::getenv("PATH")).c_str(), 1);
  scene_file("scenes/wide.tvpy", scene_json(2, 320, 180));
  scene_file("scenes/square.tvpy",
             R"({"scene":{"name":"B","frames":2,"width":100,"height":100,"fill_color":"#000000","cues":[],)"
             R"("children":[1]},"nodes":[{"id":1,"kind":"ellipse","x":20,"y":20,"width":60,"height":60,)"
             R"("z_level":0,"fill_color":"#ffffff","stroke_color":null,"stroke_width":0,"alpha":1}]})");
  sequence({"scenes/wide.tvpy", "scenes/square.tvpy"});
  const auto messages = run(ExportSeqVideoParams{.seq_path = "talk.tvsq", .filename = "mixed.mp4", .fps = 1});
  ASSERT_EQ(messages.back(), R"({"path":"exports/mixed.mp4","type":"done"})");

  // The fourth frame (the second scene's last), decoded to grey levels.
  constexpr int kWidth = 320, kHeight = 180;
  ASSERT_EQ(std::system("ffmpeg -v error -i exports/mixed.mp4 -vf 'select=eq(n\\,3)' -frames:v 1 -f rawvideo "
                        "-pix_fmt gray frame.gray"),
            0);
  const std::string grey = read("frame.gray");
  ASSERT_EQ(grey.size(), std::size_t{kWidth * kHeight});
  int left = kWidth, right = -1, top = kHeight, bottom = -1;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      if (static_cast<unsigned char>(grey[y * kWidth + x]) > 128) {
        left = std::min(left, x), right = std::max(right, x);
        top = std::min(top, y), bottom = std::max(bottom, y);
      }
  // 100x100 fitted into 320x180 is 180x180 at x 70: the disc of 60 becomes one of 108 at (106, 36).
  EXPECT_NEAR(right - left + 1, 108, 2);
  EXPECT_NEAR(bottom - top + 1, 108, 2);
  EXPECT_NEAR((left + right) / 2.0, 160, 1.5);
  EXPECT_NEAR((top + bottom) / 2.0, 90, 1.5);
  EXPECT_TRUE(fs::is_empty("tmp"));
}

}  // namespace
}  // namespace server::video_export
