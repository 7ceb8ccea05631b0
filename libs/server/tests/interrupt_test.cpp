// Interrupted batch commands, run as a user runs them: the signal arrives while frames are written or
// while ffmpeg encodes, and the command leaves nothing behind.

#include "base/fs.hpp"
#include "eventually.hpp"
#include "support/batch_files.hpp"
#include "support/processes.hpp"
#include "support/run_tarnivolk.hpp"
#include "test_paths.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using server::testing::data_file;
using server::testing::names_in;

// Whether some entry of `dir`, or of a directory in it, satisfies `wanted`.
bool any_entry(const fs::path& dir, const std::function<bool(const fs::path&)>& wanted) {
  // The run adds and removes entries during the walk, and the directory may not exist yet. With an
  // error code either case ends the walk with false instead of an exception, and a polling caller
  // just asks again.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (wanted(it->path())) return true;
  return false;
}

// Both the prefix and the extension must match, so a file still under a name that lacks either is
// not taken for a written frame.
bool is_frame(const fs::path& path) {
  return path.filename().string().starts_with("frame") && path.extension() == ".png";
}

bool is_temporary_name(const fs::path& path) {
  return base::fs::is_temp_name(path.filename().string());
}

// The moment at which the signal is sent, seen from outside through the file system: a frame on
// disk, or the process id file of ffmpeg.
enum class When { first_frame_written, ffmpeg_running };

struct InterruptCase {
  std::string name;
  std::vector<std::string> args;
  When when;
  int signal;
};
void PrintTo(const InterruptCase& c, std::ostream* os) {
  *os << c.name;
}

class Interrupted : public ::testing::TestWithParam<InterruptCase> {
 protected:
  void SetUp() override {
    fs::create_directory(tmp());
    // The fixtures' bin directory comes first on PATH, so a program there hides an installed one
    // of the same name. TMPDIR points the run's temporary files at a directory that the test can
    // list afterwards.
    env_ = {{"PATH", test_paths::fixtures() + "/bin:" + std::getenv("PATH")},
            {"TMPDIR", tmp().string()},
            {"FAKE_FFMPEG_SLEEP", "30"},
            {"FAKE_FFMPEG_PIDFILE", ffmpeg_pid_file().string()}};
  }
  fs::path tmp() const { return dir_.path() / "tmp"; }
  fs::path out() const { return dir_.path() / "out"; }
  fs::path ffmpeg_pid_file() const { return dir_.path() / "ffmpeg.pid"; }

  base::fs::TempDirGuard dir_ = base::fs::TempDirGuard::create("tarnivolk-interrupt-test-").value();
  server::testing::Environment env_;
};

TEST_P(Interrupted, EndsWith128PlusSignalAndLeavesNothingBehind) {
  const InterruptCase& c = GetParam();
  auto run = server::testing::start_tarnivolk(c.args, dir_.path(), "error", env_);
  ASSERT_TRUE(run);
  // The short polling interval keeps the signal close to the awaited event, so the run is still in
  // that phase when it lands. Frames are searched for from the top directory, which covers both
  // out and tmp.
  const bool ready = c.when == When::ffmpeg_running
                         ? base::testing::eventually(
                               30s, [&] { return fs::exists(ffmpeg_pid_file()); }, 1ms)
                         : base::testing::eventually(
                               30s, [&] { return any_entry(dir_.path(), is_frame); }, 1ms);
  ASSERT_TRUE(ready) << "the run never got there";
  ::kill(run->pid(), c.signal);
  const auto result = run->wait(30s);

  // The number follows the shell's convention: SIGINT, 2, gives 130 and SIGTERM, 15, gives 143.
  EXPECT_EQ(result.status, 128 + c.signal) << result.err;
  EXPECT_EQ(result.err, fmt::format("error: interrupted by SIG{}\n", sigabbrev_np(c.signal)));
  // The temporary directory must be empty, while in out finished frames may stay: only temporary
  // names and the video are ruled out there.
  EXPECT_EQ(names_in(tmp()), std::set<std::string>{});
  EXPECT_FALSE(any_entry(out(), is_temporary_name)) << "a temporary name stays in the output directory";
  EXPECT_FALSE(fs::exists(out() / "video.mp4")) << "a half-written video stays";
  int ffmpeg = 0;
  // Without a readable process id there is nothing to check, as when the signal comes before
  // ffmpeg starts. The id serves as a group id, so ffmpeg has to lead its own process group.
  if (std::ifstream(ffmpeg_pid_file()) >> ffmpeg) {
    EXPECT_TRUE(base::testing::group_ends_within(ffmpeg, 2s)) << "ffmpeg's process group still runs";
  }
}

// Frames listed one by one, many of them, so the signal always comes before the end.
std::vector<std::string> many_frames(std::vector<std::string> args) {
  // Starting with 0 lets every later number bring its own comma: "0,1,2" and so on up to 999, a
  // thousand frames.
  std::string list = "0";
  for (int i = 1; i < 1000; ++i) list += "," + std::to_string(i);
  args.insert(args.end(), {"--frames", list});
  return args;
}

// The last case has to reach ffmpeg within the 30 second wait, so it renders small frames of 64 by
// 36 pixels.
INSTANTIATE_TEST_SUITE_P(
    Commands, Interrupted,
    ::testing::Values(
        InterruptCase{"png_on_sigterm",
                      many_frames({"render-png", data_file("long_scene.json"), "out", "-t", "2"}),
                      When::first_frame_written, SIGTERM},
        InterruptCase{"video_while_rendering_frames",
                      {"render-video", data_file("long_scene.json"), "out/video.mp4", "-t", "2"},
                      When::first_frame_written,
                      SIGINT},
        InterruptCase{
            "video_while_ffmpeg_encodes",
            {"render-video", data_file("two_scenes.json"), "out/video.mp4", "--target-resolution", "64x36"},
            When::ffmpeg_running,
            SIGTERM}),
    [](const auto& info) { return info.param.name; });

}  // namespace
