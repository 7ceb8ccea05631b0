// The ffmpeg command lines, the standard-error tail, and runs against the fake ffmpeg of the fixtures.

#include "server/ffmpeg.hpp"

#include "base/fs.hpp"
#include "base/process.hpp"
#include "support/batch_files.hpp"
#include "support/drive.hpp"
#include "support/runtime_fixture.hpp"
#include "test_paths.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using server::render::EncodeRates;
using server::testing::drive;
using ::testing::ElementsAre;

// One row of the codec table. `encoder_and_extras` holds exactly the three arguments that stand at
// indexes 7 to 9 of the command: the encoder, then either the pixel format pair or, for VP9, the
// zero bit rate pair.
struct CommandCase {
  std::string name;
  std::string codec;
  std::vector<std::string> encoder_and_extras;
  // GoogleTest finds this by argument-dependent lookup and prints the case name in its messages
  // instead of the bytes of the struct.
  friend void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }
};

class CodecTable : public ::testing::TestWithParam<CommandCase> {};

// The positions checked here hold for every codec, because each one contributes exactly three
// arguments after `-c:v`. Only libx265 lengthens the list, by the two tag arguments placed just
// before the output.
TEST_P(CodecTable, ChoosesEncoderAndExtras) {
  const auto command = server::render::ffmpeg_command("/frames", "out.mp4", GetParam().codec, {30, 18});
  const bool hevc = GetParam().encoder_and_extras[0] == "libx265";
  // An assertion rather than an expectation, since the fixed indexes and iterator ranges below are
  // valid only for a list of this length.
  ASSERT_EQ(command.size(), hevc ? 25u : 23u);
  EXPECT_EQ(std::vector<std::string>(command.begin() + 7, command.begin() + 10),
            GetParam().encoder_and_extras);
  EXPECT_EQ(command[11], "18");
  // HEVC is tagged hvc1, which every player takes; the others keep ffmpeg's tag.
  const std::vector<std::string> before_output(command.end() - 3, command.end() - 1);
  EXPECT_EQ(before_output, (hevc ? std::vector<std::string>{"-tag:v", "hvc1"}
                                 : std::vector<std::string>{"-color_range", "tv"}));
  EXPECT_EQ(command.back(), "out.mp4");
}

// Codec names match exactly: another case, a trailing space, an empty name or an unknown one falls
// back to libx264 instead of failing. "H265" therefore expects 23 arguments and no hvc1 tag. The
// case names become part of the test names, so they keep to letters, digits and underscores.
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

// Pins the order of the whole list and the default rates, 24 frames per second and a quality of
// 23. An argument inserted before the output shifts the indexes that the codec table test relies
// on.
TEST(FfmpegCommand, DefaultsGiveTheFullArgumentList) {
  EXPECT_THAT(
      server::render::ffmpeg_command("/tmp/frames", "video.mp4", "h264", EncodeRates{}),
      ElementsAre("ffmpeg", "-y", "-framerate", "24", "-i", "/tmp/frames/frame%d.png", "-c:v", "libx264",
                  "-pix_fmt", "yuv420p", "-crf", "23", "-vf", "scale=out_color_matrix=bt709:out_range=tv",
                  "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range",
                  "tv", "video.mp4"));
}

struct SizeCase {
  std::string codec;
  std::uint32_t width, height;
  std::string error;  // empty: accepted
};

// yuv420p stores one colour sample for each 2x2 block of pixels, so one odd side is enough for a
// refusal. The message names the encoder that was chosen, not the codec asked for: "unknown" at
// 33x25 is reported as libx264. VP9 takes odd sides.
TEST(FrameSize, FourTwoZeroEncodersNeedEvenSides) {
  for (const auto& c : std::vector<SizeCase>{
           {"h264", 1280, 720, ""},
           {"h264", 1279, 720,
            "libx264 cannot encode frames of 1279x720 pixels: their width and height must be even"},
           {"h264", 1280, 719,
            "libx264 cannot encode frames of 1280x719 pixels: their width and height must be even"},
           {"h265", 1279, 719,
            "libx265 cannot encode frames of 1279x719 pixels: their width and height must be even"},
           {"unknown", 33, 25,
            "libx264 cannot encode frames of 33x25 pixels: their width and height must be even"},
           {"vp9", 1279, 719, ""},
       }) {
    const auto checked = server::render::check_frame_size(c.codec, c.width, c.height);
    // The expected error is compared in both directions: an accepted size yields an empty message,
    // so an unexpected acceptance fails the test just as a wrong text does.
    EXPECT_EQ(checked ? "" : checked.error().message, c.error)
        << c.codec << " " << c.width << "x" << c.height;
  }
}

// A name with a leading dash gets "./" in front, which leaves it pointing at the same file while
// ffmpeg can no longer take it for an option.
TEST(FfmpegCommand, PathsAreNeverReadAsOptionsAndAreUtf8) {
  const auto command = server::render::ffmpeg_command("-frames", "-out.mp4", "h264", {0, 0});
  // A rate of zero is passed on as given and not replaced by the default of 24.
  EXPECT_EQ(command[3], "0");
  EXPECT_EQ(command[5], "./-frames/frame%d.png");
  EXPECT_EQ(command.back(), "./-out.mp4");
  // The byte 0xFF can't occur in UTF-8, so it becomes U+FFFD, whose encoding is the three bytes EF
  // BF BD. An ordinary relative name gets no "./".
  EXPECT_EQ(server::render::ffmpeg_command("/f", "bad\xff.mp4", "h264", {}).back(), "bad\xEF\xBF\xBD.mp4");
}

struct TailCase {
  std::string name;
  std::string captured;
  std::string tail;
  friend void PrintTo(const TailCase& c, std::ostream* os) { *os << c.name; }
};

class StderrTail : public ::testing::TestWithParam<TailCase> {};

// The tail joins at most four lines with " | ". In the first case "a" drops out and "b\r\n" loses
// its line ending, leaving "b | c | d | e".
TEST_P(StderrTail, KeepsTheLastFourLines) {
  EXPECT_EQ(server::render::stderr_tail(GetParam().captured), GetParam().tail);
}

// The final line feed ends a line and starts no further one, while empty lines in the middle use
// up places among the four. Each line loses at most one carriage return, and only at its end. A
// cut-off UTF-8 sequence such as a lone C3 becomes U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Tails, StderrTail,
    ::testing::Values(TailCase{"five_lines_crlf_on_second", "a\nb\r\nc\nd\ne\n", "b | c | d | e"},
                      TailCase{"last_line_without_line_feed", "first\nsecond", "first | second"},
                      TailCase{"empty", "", ""}, TailCase{"empty_lines_count", "a\n\n\nb\n", "a |  |  | b"},
                      TailCase{"carriage_return_inside_stays", "x\ry\n", "x\ry"},
                      TailCase{"only_the_last_carriage_return_goes", "a\r\r\n", "a\r"},
                      TailCase{"invalid_utf8_replaced", "bad \xC3\n", "bad \xEF\xBF\xBD"}),
    [](const auto& info) { return info.param.name; });

// Puts the fake ffmpeg of the fixtures first on PATH and gives each test a directory of its own.
class FakeFfmpeg : public server::testing::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    dir_ = base::fs::TempDirGuard::create("tarnivolk-ffmpeg-test-").value();
    // A copy, because the pointer from getenv may stop being valid once setenv changes the
    // variable below.
    saved_path_ = std::getenv("PATH");
    ::setenv("PATH", (test_paths::fixtures() + "/bin:" + saved_path_).c_str(), 1);
    ::setenv("FAKE_FFMPEG_LOG", log().c_str(), 1);
  }
  // The environment belongs to the whole process, so settings left here would change the fake's
  // behaviour in later tests.
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    // Holds each variable that this fixture or a test built on it sets; a new switch for the fake
    // has to be added here too.
    for (const char* name : {"FAKE_FFMPEG_LOG", "FAKE_FFMPEG_VERSION_EXIT", "FAKE_FFMPEG_STDERR",
                             "FAKE_FFMPEG_EXIT", "FAKE_FFMPEG_KILL", "FAKE_FFMPEG_OUTPUT"})
      ::unsetenv(name);
    RuntimeTest::TearDown();
  }
  fs::path log() const { return dir_.path() / "args.log"; }
  std::string read(const fs::path& path) const {
    return base::fs::read_regular_file(path).value_or("<none>");
  }

  // Built with an empty path because the directory is created only in SetUp, which then replaces
  // the guard.
  base::fs::TempDirGuard dir_{fs::path{}};
  std::string saved_path_;
};

// The fake logs its arguments one to a line and ends with a line "--". The log is taken apart as a
// known head, the output path, whose temporary name can't be predicted, and that end marker.
TEST_F(FakeFfmpeg, RunPassesTheCommandLineAndSucceeds) {
  const fs::path output = dir_.path() / "out.webm";
  const auto status = drive(server::render::run_ffmpeg(dir_.path() / "frames", output, "vp9", {12, 31}));
  ASSERT_TRUE(status) << status.error().message;
  const std::string frames = (dir_.path() / "frames/frame%d.png").string();
  const std::string log_text = read(log());
  const std::string head =
      "-y\n-framerate\n12\n-i\n" + frames + "\n-c:v\nlibvpx-vp9\n-b:v\n0\n-crf\n31\n-vf\n" +
      "scale=out_color_matrix=bt709:out_range=tv\n-colorspace\nbt709\n-color_primaries\nbt709\n" +
      "-color_trc\nbt709\n-color_range\ntv\n";
  // Must stop the test on a mismatch, as the path below is cut out by the length of `head`.
  ASSERT_TRUE(log_text.starts_with(head)) << log_text;
  // ffmpeg writes a hidden name beside the output, with the output's extension, renamed over it at the end.
  const fs::path written = log_text.substr(head.size(), log_text.size() - head.size() - 4);
  // Four characters: the line feed that ends the path's own line, then the marker line. The same
  // four are subtracted when `written` is cut out.
  EXPECT_EQ(log_text.substr(log_text.size() - 4), "\n--\n");
  // The temporary file sits in the output's own directory, which keeps both on one file system, as
  // an atomic rename needs.
  EXPECT_EQ(written.parent_path(), dir_.path());
  EXPECT_TRUE(base::fs::is_temp_name(written.filename().string())) << written;
  // ffmpeg picks the container format from the extension, so the temporary name must carry the
  // same one.
  EXPECT_EQ(written.extension(), ".webm");
  EXPECT_EQ(read(output), "fake video");
  // No temporary name is left after success. The frames directory is absent too: the test never
  // creates it, and the run does not refuse to start without it.
  EXPECT_EQ(server::testing::names_in(dir_.path()), (std::set<std::string>{"args.log", "out.webm"}));
}

// One way for the fake to fail. `env` holds the variables to set, where a value starting with
// "<dir>" refers to the test's own directory, and `message` is the whole expected error.
struct KeepCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> env;
  std::string message;
  friend void PrintTo(const KeepCase& c, std::ostream* os) { *os << c.name; }
};

// FakeFfmpeg already brings in GoogleTest's Test base, so only the parameter interface is added;
// TestWithParam would bring in a second one.
class FfmpegThatFails : public FakeFfmpeg, public ::testing::WithParamInterface<KeepCase> {};

// Whatever goes wrong, the previous video stays whole and no temporary name is left beside it.
TEST_P(FfmpegThatFails, LeavesThePreviousVideoAsItWas) {
  {
    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // fake reads it. The file is written in every case, which is why "stderr" is in each expected
    // listing.
    std::ofstream(dir_.path() / "stderr")
        << "frame=  10\nError writing trailer of out.mp4: No space left on device\n";
  }
  // Taken by value, since the parameters are const and the placeholder is replaced in the copy.
  for (auto [name, value] : GetParam().env) {
    // The parameters are made before any test directory exists, so the path can be filled in only
    // now: "<dir>/stderr" loses its first five characters and gains the real directory.
    if (value.starts_with("<dir>")) value.replace(0, 5, dir_.path().string());
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  const fs::path output = dir_.path() / "out.mp4";
  std::ofstream(output) << "old video";
  const auto status = drive(server::render::run_ffmpeg(dir_.path(), output, "h264", {}));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, GetParam().message);
  EXPECT_EQ(read(output), "old video");
  EXPECT_EQ(server::testing::names_in(dir_.path()), (std::set<std::string>{"args.log", "out.mp4", "stderr"}));
}

// A failure without captured text still gives the prefix, with nothing after it. In the status
// zero case the exit status reveals nothing, yet the run must fail and report both lines joined by
// " | ".
INSTANTIATE_TEST_SUITE_P(
    Failures, FfmpegThatFails,
    ::testing::Values(
        KeepCase{"exit_status", {{"FAKE_FFMPEG_EXIT", "1"}}, "ffmpeg failed: "},
        KeepCase{"killed", {{"FAKE_FFMPEG_KILL", "1"}}, "ffmpeg failed: "},
        // ffmpeg 5.1 exits with status 0 after a full disk cut the trailer short.
        KeepCase{"write_failure_with_status_zero",
                 {{"FAKE_FFMPEG_STDERR", "<dir>/stderr"}},
                 "ffmpeg failed: frame=  10 | Error writing trailer of out.mp4: No space left on device"},
        KeepCase{"empty_file", {{"FAKE_FFMPEG_OUTPUT", ""}}, "ffmpeg failed: "}),
    [](const auto& info) { return info.param.name; });

TEST_F(FakeFfmpeg, AnOutputThatCannotBeWrittenStartsNoFfmpeg) {
  // A directory in the output's place can't be replaced by a file, whatever the permissions of the
  // user running the tests.
  fs::create_directory(dir_.path() / "video.mp4");
  const auto status = drive(server::render::run_ffmpeg(dir_.path(), dir_.path() / "video.mp4", "h264", {}));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message,
            "failed to write " + (dir_.path() / "video.mp4").string() + ": Is a directory (os error 21)");
  // The fake logs every start, so a missing log shows that the output was checked before ffmpeg
  // was launched.
  EXPECT_FALSE(fs::exists(log()));
}

TEST_F(FakeFfmpeg, FailureReportsTheTailOfALargeStandardError) {
  // Far more than a pipe holds: the run must drain standard error while it waits.
  std::string noise;
  // Stops at about 1 MiB, while a Linux pipe holds 64 KiB by default. Every line ends in a line
  // feed, so the "a" appended later starts a line of its own.
  for (int i = 0; noise.size() < (1 << 20); ++i) noise += "frame=" + std::to_string(i) + " progress line\n";
  { std::ofstream(dir_.path() / "stderr") << noise << "a\nb\r\nc\nd\ne\n"; }
  ::setenv("FAKE_FFMPEG_STDERR", (dir_.path() / "stderr").c_str(), 1);
  ::setenv("FAKE_FFMPEG_EXIT", "1", 1);
  // A run that waited for the exit before reading would never return: the fake would block on the
  // full pipe.
  const auto status = drive(server::render::run_ffmpeg(dir_.path(), dir_.path() / "o.mp4", "h264", {}));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "ffmpeg failed: b | c | d | e");
}

// The exit status itself, 3 here, does not appear in the message.
TEST_F(FakeFfmpeg, FailureWithEmptyStandardError) {
  ::setenv("FAKE_FFMPEG_EXIT", "3", 1);
  const auto status = drive(server::render::run_ffmpeg(dir_.path(), dir_.path() / "o.mp4", "h264", {}));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "ffmpeg failed: ");
}

// The second call sees the changed exit status, so the answer comes from a fresh run each time and
// is not remembered.
TEST_F(FakeFfmpeg, AvailabilityFollowsTheVersionRun) {
  EXPECT_TRUE(drive(server::render::ffmpeg_available()));
  EXPECT_EQ(read(log()), "-version\n--\n");
  ::setenv("FAKE_FFMPEG_VERSION_EXIT", "1", 1);
  EXPECT_FALSE(drive(server::render::ffmpeg_available()));
}

// PATH now names only the test's directory, which holds no ffmpeg. A program that can't be started
// gets its own message, "failed to run", apart from "ffmpeg failed" for one that ran.
TEST_F(FakeFfmpeg, MissingProgram) {
  ::setenv("PATH", dir_.path().c_str(), 1);
  EXPECT_FALSE(drive(server::render::ffmpeg_available()));
  const auto status = drive(server::render::run_ffmpeg(dir_.path(), dir_.path() / "o.mp4", "h264", {}));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "failed to run ffmpeg: No such file or directory (os error 2)");
}

// The real ffmpeg, as a video maker meets it: an encode that is killed, one that fills the disk, and two of
// one name at once. Each leaves a whole video, the old one or a new one, and no temporary file.
enum class Trouble { killed, full_disk, same_name_at_once };
struct TroubleCase {
  std::string name;
  Trouble trouble;
  friend void PrintTo(const TroubleCase& c, std::ostream* os) { *os << c.name; }
};

class RealFfmpeg : public server::testing::RuntimeTest, public ::testing::WithParamInterface<TroubleCase> {
 protected:
  // The conditions run in order and stop at the first that fails, so only the full disk case, run
  // as root, gets a new namespace. Making every mount private keeps the later tmpfs from spreading
  // to the system's own namespace.
  void SetUp() override {
    // A mount namespace of this process's own, made before any other thread (the runtime's, the spawner)
    // so they all share it: the mount vanishes with the process whatever happens.
    const bool may_mount = GetParam().trouble == Trouble::full_disk && ::geteuid() == 0 &&
                           ::unshare(CLONE_NEWNS) == 0 &&
                           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    RuntimeTest::SetUp();
    if (!fs::exists(kFfmpeg)) GTEST_SKIP() << "no ffmpeg at " << kFfmpeg;
    dir_ = base::fs::TempDirGuard::create("tarnivolk-real-ffmpeg-").value();
    videos_ = dir_.path() / "videos";
    fs::create_directory(videos_);
    // The small tmpfs covers only the videos directory; the frames lie outside it and take none of
    // its 512 KiB.
    if (GetParam().trouble == Trouble::full_disk) {
      if (!may_mount || ::mount("tmpfs", videos_.c_str(), "tmpfs", 0, "size=512k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
      mounted_ = true;
    }
    saved_path_ = std::getenv("PATH");
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    // Runs before the guard of `dir_` is destroyed with the fixture, so the mount point is free
    // again by then. The lazy detach works even while something still holds a file there.
    if (mounted_) ::umount2(videos_.c_str(), MNT_DETACH);
    RuntimeTest::TearDown();
  }

  // `count` numbered frames of a busy test picture, from frame0.png on.
  fs::path frames(const std::string& name, int count) const {
    const fs::path dir = dir_.path() / name;
    fs::create_directory(dir);
    // Numbering is set to start at 0, as ffmpeg would otherwise name the first image frame1.png.
    const auto made = base::process::run_capture(
        {.argv = {kFfmpeg, "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=24", "-frames:v",
                  std::to_string(count), "-start_number", "0", (dir / "frame%d.png").string()}});
    // Not an assertion, because GoogleTest's fatal checks work only in functions that return void.
    EXPECT_TRUE(made && made->status.success()) << (made ? made->err : made.error().message);
    return dir;
  }
  // The frames ffprobe decodes from `video`, or -1 when it cannot read it.
  static int decoded_frames(const fs::path& video) {
    const auto probe = base::process::run_capture(
        {.argv = {"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                  "stream=nb_read_frames", "-of", "csv=p=0", video.string()}});
    // Frames are counted by decoding them rather than read from the header, so a video cut short
    // shows up as a lower count or as -1.
    if (!probe || !probe->status.success()) return -1;
    return std::atoi(probe->out.c_str());
  }

  // An absolute path, so the wrapper script of the killed case starts the real program and not
  // itself through PATH.
  static inline const std::string kFfmpeg = "/usr/bin/ffmpeg";
  base::fs::TempDirGuard dir_{fs::path{}};
  fs::path videos_;
  bool mounted_ = false;
  std::string saved_path_;
};

// The frame counts tell the videos apart: 12 for the old one, 96 for the new one and 36 for the
// rival encode. Each trouble starts from a complete old video at the same output path.
TEST_P(RealFfmpeg, LeavesAWholeOldOrNewVideo) {
  const fs::path old_frames = frames("old", 12);
  const fs::path new_frames = frames("new", 96);
  const fs::path output = videos_ / "talk.mp4";
  ::setenv("PATH", ("/usr/bin:" + saved_path_).c_str(), 1);
  const auto old_video = drive(server::render::run_ffmpeg(old_frames, output, "h264", {24, 23}));
  ASSERT_TRUE(old_video) << old_video.error().message;
  ASSERT_EQ(decoded_frames(output), 12);

  switch (GetParam().trouble) {
    case Trouble::killed: {
      // ffmpeg killed once it has begun to write the video.
      fs::create_directory(dir_.path() / "bin");
      // The loop leaves the last argument, the output path, in `last`. The script starts the real
      // ffmpeg in the background, waits until that file has content or ffmpeg is gone, then kills
      // both ffmpeg and itself. The caller thus sees a death by signal even if the encode finished
      // early. The stream has to be closed before the script is run, since Linux refuses to
      // execute a file that is open for writing.
      std::ofstream(dir_.path() / "bin/ffmpeg")
          << "#!/bin/sh\nfor last in \"$@\"; do :; done\n"
          << kFfmpeg << " \"$@\" &\n"
          << "while [ ! -s \"$last\" ] && kill -0 $! 2>/dev/null; do sleep 0.01; done\nkill -KILL $! $$\n";
      fs::permissions(dir_.path() / "bin/ffmpeg", fs::perms::owner_all);
      ::setenv("PATH", ((dir_.path() / "bin").string() + ":" + saved_path_).c_str(), 1);
      const auto status = drive(server::render::run_ffmpeg(new_frames, output, "h264", {24, 23}));
      ASSERT_FALSE(status);
      EXPECT_THAT(status.error().message, ::testing::StartsWith("ffmpeg failed: "));
      EXPECT_EQ(decoded_frames(output), 12);
      break;
    }
    case Trouble::full_disk: {
      // Room for a little of the new video only.
      struct statvfs room {};
      ASSERT_EQ(::statvfs(videos_.c_str(), &room), 0);
      // The free block count is in units of `f_frsize`, so the product is in bytes.
      const auto free_bytes = static_cast<std::size_t>(room.f_bavail) * room.f_frsize;
      // Keeps the subtraction below from wrapping round, and makes sure there is something to
      // fill.
      ASSERT_GT(free_bytes, 64u * 1024);
      // Leaves about 48 KiB: with 400 KiB free, the filler takes 352 KiB.
      std::ofstream(videos_ / "filler") << std::string(free_bytes - 48 * 1024, 'f');
      // Quality 0 makes libx264 encode losslessly, so 96 busy frames far exceed the space left.
      const auto status = drive(server::render::run_ffmpeg(new_frames, output, "h264", {24, 0}));
      ASSERT_FALSE(status);
      EXPECT_THAT(status.error().message, ::testing::StartsWith("ffmpeg failed: "));
      EXPECT_EQ(decoded_frames(output), 12);
      // The final check expects the video alone in the directory.
      fs::remove(videos_ / "filler");
      break;
    }
    case Trouble::same_name_at_once: {
      const fs::path other_frames = frames("other", 36);
      boost::asio::io_context io;
      std::vector<base::Status> results;
      // Both runs are queued before the context starts, so they overlap. One thread runs the
      // context, so the handlers can append to `results` without a lock.
      for (const fs::path& dir : {new_frames, other_frames})
        boost::asio::co_spawn(
            io, server::render::run_ffmpeg(dir, output, "h264", {24, 23}),
            [&](std::exception_ptr, base::Status status) { results.push_back(std::move(status)); });
      io.run();
      ASSERT_EQ(results.size(), 2u);
      // Both must succeed although they share an output name, so neither may disturb the other's
      // temporary file.
      EXPECT_TRUE(results[0] && results[1]);
      // The later rename wins, and which encode that is depends on timing. Any other count would
      // mean a mixed or damaged video.
      EXPECT_THAT(decoded_frames(output), ::testing::AnyOf(96, 36));
      break;
    }
  }
  // Holds for all three troubles, after failed and successful runs alike.
  EXPECT_EQ(server::testing::names_in(videos_), std::set<std::string>{"talk.mp4"})
      << "a temporary file stays";
}

INSTANTIATE_TEST_SUITE_P(Troubles, RealFfmpeg,
                         ::testing::Values(TroubleCase{"killed_while_it_writes", Trouble::killed},
                                           TroubleCase{"on_a_full_disk", Trouble::full_disk},
                                           TroubleCase{"two_of_one_name_at_once",
                                                       Trouble::same_name_at_once}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
