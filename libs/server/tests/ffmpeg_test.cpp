// The ffmpeg command lines, the standard-error tail, and runs against the fake ffmpeg of the fixtures.

#include "server/ffmpeg.hpp"

#include "base/fs.hpp"
#include "support/drive.hpp"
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
using server::render::EncodeRates;
using server::testing::drive;
using ::testing::ElementsAre;

struct CommandCase {
  std::string name;
  std::string codec;
  std::vector<std::string> encoder_and_extras;
  friend void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }
};

class CodecTable : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CodecTable, ChoosesEncoderAndExtras) {
  const auto command = server::render::ffmpeg_command("/frames", "out.mp4", GetParam().codec, {30, 18});
  ASSERT_EQ(command.size(), 13u);
  EXPECT_EQ(std::vector<std::string>(command.begin() + 7, command.begin() + 10), GetParam().encoder_and_extras);
  EXPECT_EQ(command[11], "18");
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, CodecTable,
    ::testing::Values(CommandCase{"h264", "h264", {"libx264", "-pix_fmt", "yuv420p"}},
                      CommandCase{"h265", "h265", {"libx265", "-pix_fmt", "yuv420p"}},
                      CommandCase{"vp9", "vp9", {"libvpx-vp9", "-b:v", "0"}},
                      CommandCase{"upper_case_vp9", "VP9", {"libx264", "-pix_fmt", "yuv420p"}},
                      CommandCase{"upper_case_h265", "H265", {"libx264", "-pix_fmt", "yuv420p"}},
                      CommandCase{"trailing_space", "vp9 ", {"libx264", "-pix_fmt", "yuv420p"}},
                      CommandCase{"empty", "", {"libx264", "-pix_fmt", "yuv420p"}},
                      CommandCase{"unknown", "av1", {"libx264", "-pix_fmt", "yuv420p"}}),
    [](const auto& info) { return info.param.name; });

TEST(FfmpegCommand, DefaultsGiveTheFullArgumentList) {
  EXPECT_THAT(server::render::ffmpeg_command("/tmp/frames", "video.mp4", "h264", EncodeRates{}),
              ElementsAre("ffmpeg", "-y", "-framerate", "24", "-i", "/tmp/frames/frame%d.png", "-c:v", "libx264",
                          "-pix_fmt", "yuv420p", "-crf", "23", "video.mp4"));
}

TEST(FfmpegCommand, PathsAreNeverReadAsOptionsAndAreUtf8) {
  const auto command = server::render::ffmpeg_command("-frames", "-out.mp4", "h264", {0, 0});
  EXPECT_EQ(command[3], "0");
  EXPECT_EQ(command[5], "./-frames/frame%d.png");
  EXPECT_EQ(command[12], "./-out.mp4");
  EXPECT_EQ(server::render::ffmpeg_command("/f", "bad\xff.mp4", "h264", {})[12], "bad\xEF\xBF\xBD.mp4");
}

struct TailCase {
  std::string name;
  std::string captured;
  std::string tail;
  friend void PrintTo(const TailCase& c, std::ostream* os) { *os << c.name; }
};

class StderrTail : public ::testing::TestWithParam<TailCase> {};

TEST_P(StderrTail, KeepsTheLastFourLines) {
  EXPECT_EQ(server::render::stderr_tail(GetParam().captured), GetParam().tail);
}

INSTANTIATE_TEST_SUITE_P(
    Tails, StderrTail,
    ::testing::Values(TailCase{"five_lines_crlf_on_second", "a\nb\r\nc\nd\ne\n", "b | c | d | e"},
                      TailCase{"last_line_without_line_feed", "first\nsecond", "first | second"},
                      TailCase{"empty", "", ""},
                      TailCase{"empty_lines_count", "a\n\n\nb\n", "a |  |  | b"},
                      TailCase{"carriage_return_inside_stays", "x\ry\n", "x\ry"},
                      TailCase{"only_the_last_carriage_return_goes", "a\r\r\n", "a\r"},
                      TailCase{"invalid_utf8_replaced", "bad \xC3\n", "bad \xEF\xBF\xBD"}),
    [](const auto& info) { return info.param.name; });

// Puts the fake ffmpeg of the fixtures first on PATH and gives each test a directory of its own.
class FakeFfmpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = base::fs::TempDirGuard::create("tarnivolk-ffmpeg-test-").value();
    saved_path_ = std::getenv("PATH");
    ::setenv("PATH", (test_paths::fixtures() + "/bin:" + saved_path_).c_str(), 1);
    ::setenv("FAKE_FFMPEG_LOG", log().c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    for (const char* name : {"FAKE_FFMPEG_LOG", "FAKE_FFMPEG_VERSION_EXIT", "FAKE_FFMPEG_STDERR", "FAKE_FFMPEG_EXIT"})
      ::unsetenv(name);
  }
  fs::path log() const { return dir_.path() / "args.log"; }
  std::string read(const fs::path& path) const { return base::fs::read_regular_file(path).value_or("<none>"); }

  base::fs::TempDirGuard dir_{fs::path{}};
  std::string saved_path_;
};

TEST_F(FakeFfmpeg, RunPassesTheCommandLineAndSucceeds) {
  const fs::path output = dir_.path() / "out.webm";
  const auto status = drive(server::render::run_ffmpeg(dir_.path() / "frames", output, "vp9", {12, 31}));
  ASSERT_TRUE(status) << status.error().message;
  const std::string frames = (dir_.path() / "frames/frame%d.png").string();
  EXPECT_EQ(read(log()), "-y\n-framerate\n12\n-i\n" + frames + "\n-c:v\nlibvpx-vp9\n-b:v\n0\n-crf\n31\n" +
                             output.string() + "\n--\n");
  EXPECT_EQ(read(output), "fake video");
}

TEST_F(FakeFfmpeg, FailureReportsTheTailOfALargeStandardError) {
  // Far more than a pipe holds: the run must drain standard error while it waits.
  std::string noise;
  for (int i = 0; noise.size() < (1 << 20); ++i) noise += "frame=" + std::to_string(i) + " progress line\n";
  {
    std::ofstream(dir_.path() / "stderr") << noise << "a\nb\r\nc\nd\ne\n";
  }
  ::setenv("FAKE_FFMPEG_STDERR", (dir_.path() / "stderr").c_str(), 1);
  ::setenv("FAKE_FFMPEG_EXIT", "1", 1);
  const auto status = drive(server::render::run_ffmpeg(dir_.path(), dir_.path() / "o.mp4", "h264", {}));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "ffmpeg failed: b | c | d | e");
}

TEST_F(FakeFfmpeg, FailureWithEmptyStandardError) {
  ::setenv("FAKE_FFMPEG_EXIT", "3", 1);
  const auto status = drive(server::render::run_ffmpeg(dir_.path(), dir_.path() / "o.mp4", "h264", {}));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "ffmpeg failed: ");
}

TEST_F(FakeFfmpeg, AvailabilityFollowsTheVersionRun) {
  EXPECT_TRUE(drive(server::render::ffmpeg_available()));
  EXPECT_EQ(read(log()), "-version\n--\n");
  ::setenv("FAKE_FFMPEG_VERSION_EXIT", "1", 1);
  EXPECT_FALSE(drive(server::render::ffmpeg_available()));
}

TEST_F(FakeFfmpeg, MissingProgram) {
  ::setenv("PATH", dir_.path().c_str(), 1);
  EXPECT_FALSE(drive(server::render::ffmpeg_available()));
  const auto status = drive(server::render::run_ffmpeg(dir_.path(), dir_.path() / "o.mp4", "h264", {}));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "failed to run ffmpeg: No such file or directory (os error 2)");
}

}  // namespace
