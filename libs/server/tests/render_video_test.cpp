// `tarnivolk render-video` against the fake ffmpeg of the fixtures (and once the real one): the command
// line it is given, the frames it finds, the lines printed, and that no temporary directory survives.

#include "base/fs.hpp"
#include "base/process.hpp"
#include "support/batch_files.hpp"
#include "support/run_tarnivolk.hpp"
#include "test_paths.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using server::testing::data_file;
using server::testing::frame_names;
using server::testing::names_in;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class RenderVideo : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(tmp());
    env_ = {{"PATH", test_paths::fixtures() + "/bin:" + std::getenv("PATH")},
            {"TMPDIR", tmp().string()},
            {"FAKE_FFMPEG_LOG", (dir_.path() / "args.log").string()},
            {"FAKE_FFMPEG_FRAMES", (dir_.path() / "frames.txt").string()}};
  }
  // Whatever happened, the run leaves no temporary directory behind.
  void TearDown() override { EXPECT_TRUE(names_in(tmp()).empty()) << *names_in(tmp()).begin(); }

  server::testing::RunResult render(std::vector<std::string> args) {
    args.insert(args.begin(), "render-video");
    return server::testing::run_tarnivolk(args, dir_.path(), "error", env_);
  }
  void set(const std::string& name, const std::string& value) {
    std::erase_if(env_, [&](const auto& entry) { return entry.first == name; });
    env_.emplace_back(name, value);
  }
  fs::path tmp() const { return dir_.path() / "tmp"; }
  fs::path at(const fs::path& relative) const { return dir_.path() / relative; }
  // Each ffmpeg run, its arguments one per line.
  std::vector<std::string> ffmpeg_runs() const {
    std::vector<std::string> runs;
    std::string current;
    std::ifstream log(dir_.path() / "args.log");
    for (std::string line; std::getline(log, line);) {
      if (line == "--") {
        runs.push_back(current);
        current.clear();
      } else {
        current += line + " ";
      }
    }
    return runs;
  }

  base::fs::TempDirGuard dir_ = base::fs::TempDirGuard::create("tarnivolk-video-test-").value();
  server::testing::Environment env_;
};

TEST_F(RenderVideo, RendersEveryFrameThenEncodesWithTheDefaults) {
  const auto run = render({data_file("two_scenes.json"), "videos/out.mp4", "--target-resolution", "64x36"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::string temp = tmp().string() + "/tarnivolk-video-[0-9]+";
  EXPECT_THAT(run.out, MatchesRegex("rendered 50 frame\\(s\\) to " + temp + "\nvideo written to videos/out.mp4\n"));
  const auto runs = ffmpeg_runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], "-version ");
  EXPECT_THAT(runs[1], MatchesRegex("-y -framerate 24 -i " + temp +
                                    "/frame%d.png -c:v libx264 -pix_fmt yuv420p -crf 23 videos/out.mp4 "));
  std::set<std::string> seen;
  std::ifstream frames(dir_.path() / "frames.txt");
  for (std::string name; std::getline(frames, name);) seen.insert(name);
  EXPECT_EQ(seen, frame_names(0, 49));
  EXPECT_EQ(base::fs::read_regular_file(at("videos/out.mp4")).value(), "fake video");
}

TEST_F(RenderVideo, CodecRateAndQualityReachFfmpeg) {
  const auto run =
      render({data_file("no_frames.json"), "--fps", "0", "--codec", "vp9", "--crf", "40", "--", "-clip.webm"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto runs = ffmpeg_runs();
  ASSERT_EQ(runs.size(), 2u);
  // The output is not read as an option however it is spelled.
  EXPECT_THAT(runs[1], MatchesRegex("-y -framerate 0 -i .*/frame%d.png -c:v libvpx-vp9 -b:v 0 -crf 40 ./-clip.webm "));
  EXPECT_TRUE(fs::exists(at("-clip.webm")));
}

struct FailureCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> env;
  std::string animation;
  std::string output;
  std::string error;  // a regular expression
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class RenderVideoFailure : public RenderVideo, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RenderVideoFailure, PrintsOneLineAndExitsWithStatusOne) {
  std::ofstream(at("file")) << "x";
  {
    std::ofstream(at("stderr.txt")) << "a\nb\r\nc\nd\ne\n";
  }
  for (const auto& [name, value] : GetParam().env) set(name, value);
  const auto run = render({data_file(GetParam().animation), GetParam().output});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, MatchesRegex(GetParam().error));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, RenderVideoFailure,
    ::testing::Values(
        FailureCase{"ffmpeg_missing", {{"PATH", "/nonexistent"}}, "two_scenes.json", "out.mp4",
                    "error: ffmpeg is not installed or not in PATH\n"},
        FailureCase{"ffmpeg_version_fails", {{"FAKE_FFMPEG_VERSION_EXIT", "1"}}, "two_scenes.json", "out.mp4",
                    "error: ffmpeg is not installed or not in PATH\n"},
        FailureCase{"frame_fails", {}, "breaks_at_frame_4.json", "out.mp4", "error: node NodeId\\(999\\) not found\n"},
        FailureCase{"output_parent_is_a_file", {}, "no_frames.json", "file/out.mp4",
                    "error: failed to create output directory: Not a directory \\(os error 20\\)\n"},
        FailureCase{"ffmpeg_fails",
                    {{"FAKE_FFMPEG_EXIT", "1"}, {"FAKE_FFMPEG_STDERR", "stderr.txt"}},
                    "no_frames.json",
                    "out.mp4",
                    "error: ffmpeg failed: b \\| c \\| d \\| e\n"}),
    [](const auto& info) { return info.param.name; });

TEST_F(RenderVideo, RealFfmpegWritesAVideoThatFfprobeReads) {
  env_.erase(env_.begin());  // the real ffmpeg, from the test's own PATH
  const auto run = render({data_file("two_scenes.json"), "clip.mp4", "--fps", "25", "--target-resolution", "64x36"});
  ASSERT_EQ(run.status, 0) << run.err;

  base::process::Command probe;
  probe.argv = {"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", at("clip.mp4").string()};
  const auto probed = base::process::run_capture(probe);
  ASSERT_TRUE(probed) << probed.error().message;
  EXPECT_TRUE(probed->status.success()) << probed->err;
  EXPECT_EQ(probed->out, "h264,64,36,50\n");
}

}  // namespace
