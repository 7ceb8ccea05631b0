// `tarnivolk render-video` against the fake ffmpeg of the fixtures (and once the real one): the command
// line it is given, the frames it finds, the lines printed, and that no temporary directory survives.

#include "base/fs.hpp"
#include "base/process.hpp"
#include "support/batch_files.hpp"
#include "support/run_tarnivolk.hpp"
#include "test_paths.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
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

// The `scale` filter converts the pixels to the BT.709 matrix and limited range, and the other
// options label the stream to match; one without the other would give wrong colours in a player.
// The text holds no special characters of regular expressions, so tests can put it into a pattern
// as it is.
const std::string kBt709 =
    "-vf scale=out_color_matrix=bt709:out_range=tv -colorspace bt709 -color_primaries bt709 -color_trc bt709 "
    "-color_range tv";

class RenderVideo : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(tmp());
    // The fixtures' folder comes first in PATH, so the fake ffmpeg is found before an installed
    // one. This entry has to stay first in `env_`: tests that want the real ffmpeg erase
    // `env_.begin()` to fall back to the test's own PATH.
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
    // The old entry is removed so that the name occurs once. The new one goes to the end, so after
    // setting PATH the first entry is no longer PATH and must not be erased as such.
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
      // The log closes each run with a line "--". Each argument is followed by a space, so a run
      // with the one argument -version becomes "-version ", which is why the expected texts end in
      // a space. A run without its closing line is left out.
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
  // The number at the end of the folder's name is not known beforehand, so the pattern accepts any
  // digits. MatchesRegex has to match the whole text, so stdout holds the two lines below and no
  // more.
  const std::string temp = tmp().string() + "/tarnivolk-video-[0-9]+";
  EXPECT_THAT(run.out,
              MatchesRegex("rendered 50 frame\\(s\\) to " + temp + "\nvideo written to videos/out.mp4\n"));
  const auto runs = ffmpeg_runs();
  // ffmpeg is started twice: first with -version, to find out whether it can be run, then for the
  // encode.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], "-version ");
  // The video is written under a hidden name beside the output and renamed over it once whole.
  EXPECT_THAT(runs[1], MatchesRegex("-y -framerate 24 -i " + temp +
                                    "/frame%d.png -c:v libx264 -pix_fmt yuv420p -crf 23 " + kBt709 +
                                    " videos/\\.tv-[A-Za-z0-9]{6}\\.mp4 "));
  std::set<std::string> seen;
  std::ifstream frames(dir_.path() / "frames.txt");
  for (std::string name; std::getline(frames, name);) seen.insert(name);
  EXPECT_EQ(seen, frame_names(0, 49));
  // Finding the fake's text under the final name shows that the rename took place. The test never
  // makes the "videos" folder; the command does.
  EXPECT_EQ(base::fs::read_regular_file(at("videos/out.mp4")).value(), "fake video");
}

TEST_F(RenderVideo, CodecRateAndQualityReachFfmpeg) {
  // The "--" ends the options, so "-clip.webm" is taken as the output although it begins with a
  // dash. The animation has no frames and the rate is 0, yet the command refuses neither and
  // starts the encode. For VP9, `-b:v 0` goes with `-crf` to ask for constant quality.
  const auto run = render(
      {data_file("no_frames.json"), "--fps", "0", "--codec", "vp9", "--crf", "40", "--", "-clip.webm"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto runs = ffmpeg_runs();
  ASSERT_EQ(runs.size(), 2u);
  // However the output is spelled, ffmpeg is given its hidden temporary name, which it cannot read as an
  // option.
  EXPECT_THAT(runs[1], MatchesRegex("-y -framerate 0 -i .*/frame%d.png -c:v libvpx-vp9 -b:v 0 -crf 40 " +
                                    kBt709 + " \\.tv-[A-Za-z0-9]{6}\\.webm "));
  EXPECT_EQ(base::fs::read_regular_file(at("-clip.webm")).value(), "fake video");
}

struct FailureCase {
  std::string name;
  // Laid over the fixture's variables by `set`, so a PATH given here replaces the one with the
  // fake ffmpeg.
  std::vector<std::pair<std::string, std::string>> env;
  std::string animation;
  std::string output;
  std::string error;  // a regular expression
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class RenderVideoFailure : public RenderVideo, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RenderVideoFailure, PrintsOneLineAndExitsWithStatusOne) {
  std::ofstream(at("file")) << "x";
  { std::ofstream(at("stderr.txt")) << "a\nb\r\nc\nd\ne\n"; }
  for (const auto& [name, value] : GetParam().env) set(name, value);
  const auto run = render({data_file(GetParam().animation), GetParam().output});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, MatchesRegex(GetParam().error));
}

// A version check that fails is reported like a missing ffmpeg. In the last case the fake is given
// a stderr of five lines, a to e; the message keeps the last four, joined with " | ", and the
// carriage return after b is dropped.
INSTANTIATE_TEST_SUITE_P(
    Failures, RenderVideoFailure,
    ::testing::Values(FailureCase{"ffmpeg_missing",
                                  {{"PATH", "/nonexistent"}},
                                  "two_scenes.json",
                                  "out.mp4",
                                  "error: ffmpeg is not installed or not in PATH\n"},
                      FailureCase{"ffmpeg_version_fails",
                                  {{"FAKE_FFMPEG_VERSION_EXIT", "1"}},
                                  "two_scenes.json",
                                  "out.mp4",
                                  "error: ffmpeg is not installed or not in PATH\n"},
                      FailureCase{"frame_fails",
                                  {},
                                  "breaks_at_frame_4.json",
                                  "out.mp4",
                                  "error: node NodeId\\(999\\) not found\n"},
                      FailureCase{"output_parent_is_a_file",
                                  {},
                                  "no_frames.json",
                                  "file/out.mp4",
                                  "error: cannot write the video to file/out.mp4: file is not a folder\n"},
                      FailureCase{"ffmpeg_fails",
                                  {{"FAKE_FFMPEG_EXIT", "1"}, {"FAKE_FFMPEG_STDERR", "stderr.txt"}},
                                  "no_frames.json",
                                  "out.mp4",
                                  "error: ffmpeg failed: b \\| c \\| d \\| e\n"}),
    [](const auto& info) { return info.param.name; });

// A target that cannot take the video is refused before the first frame is drawn: the frames written are
// counted in the log, and the same animation to a good target writes every one.
TEST_F(RenderVideo, BadTargetsAreRefusedBeforeAnyFrame) {
  fs::create_directories(at("adir"));
  fs::create_directories(at("ro"));
  std::ofstream(at("file")) << "x";
  // A folder no one may write: a read-only mount for root (whom permission bits do not stop), else the bits.
  bool read_only = false;
  if (::geteuid() == 0) {
    // The order matters: first a mount namespace of its own, then private propagation for
    // everything under /, and only then the mount, so that it does not appear in the rest of the
    // system. If one step is refused, as it may be in a container, `read_only` stays false and the
    // two cases that need the folder are left out.
    read_only = ::unshare(CLONE_NEWNS) == 0 &&
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                ::mount("tmpfs", at("ro").c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0;
  } else {
    read_only = ::chmod(at("ro").c_str(), 0555) == 0;
  }
  const auto wrote = [](const std::string& out) {
    std::size_t count = 0;
    for (auto pos = out.find("wrote "); pos != std::string::npos; pos = out.find("wrote ", pos + 1)) ++count;
    return count;
  };
  struct Case {
    std::string target;
    std::string error;  // a regular expression
  };
  // For "file/deeper/out.mp4" the message names the ancestor that exists and is not a folder,
  // `file`, and not the missing "file/deeper".
  std::vector<Case> cases = {
      {"adir", "error: cannot write the video to adir: it is a directory\n"},
      {"novideo",
       "error: cannot write the video to novideo: its name has no video extension \\(such as \\.mp4, \\.mkv, "
       "\\.webm or \\.mov\\)\n"},
      {"clip.png", "error: cannot write the video to clip.png: its name has no video extension .*\n"},
      {"file/out.mp4", "error: cannot write the video to file/out.mp4: file is not a folder\n"},
      {"file/deeper/out.mp4", "error: cannot write the video to file/deeper/out.mp4: file is not a folder\n"},
  };
  // Error 13 is EACCES, given when the permission bits refuse, and 30 is EROFS, given by the
  // read-only mount; which one comes depends on the branch taken above.
  if (read_only) {
    cases.push_back(
        {"ro/out.mp4", "error: cannot write the video to ro/out.mp4: .* \\(os error (13|30)\\)\n"});
    cases.push_back(
        {"ro/new/out.mp4", "error: cannot write the video to ro/new/out.mp4: .* \\(os error (13|30)\\)\n"});
  }
  for (const Case& c : cases) {
    // `render` is not used here because it sets the log filter to "error": the "wrote" lines would
    // be missing and a count of 0 would prove nothing.
    const auto run = server::testing::run_tarnivolk({"render-video", data_file("two_scenes.json"), c.target},
                                                    dir_.path(), "info", env_);
    EXPECT_EQ(run.status, 1) << c.target;
    EXPECT_THAT(run.err, MatchesRegex(c.error)) << c.target;
    EXPECT_EQ(wrote(run.out), 0u) << c.target << ": " << run.out;
  }
  // Checking that ffmpeg works is allowed before the refusal; an encode is not.
  for (const std::string& ffmpeg : ffmpeg_runs()) EXPECT_EQ(ffmpeg, "-version ") << "no encode was started";
  EXPECT_FALSE(fs::exists(at("ro/new")));
  // MNT_DETACH takes the mount out of the tree at once even if something still uses it, so the
  // directory under it can be removed with the rest. The chmod branch needs no undoing, as an
  // empty 0555 directory can be removed by whoever may write its parent.
  if (::geteuid() == 0 && read_only) ::umount2(at("ro").c_str(), MNT_DETACH);

  const auto good = server::testing::run_tarnivolk({"render-video", data_file("two_scenes.json"), "Clip.MP4"},
                                                   dir_.path(), "info", env_);
  ASSERT_EQ(good.status, 0) << good.err;
  EXPECT_GT(wrote(good.out), 1u) << good.out;
}

TEST_F(RenderVideo, RealFfmpegWritesAVideoThatFfprobeReads) {
  env_.erase(env_.begin());  // the real ffmpeg, from the test's own PATH
  const auto run =
      render({data_file("two_scenes.json"), "clip.mp4", "--fps", "25", "--target-resolution", "64x36"});
  ASSERT_EQ(run.status, 0) << run.err;

  base::process::Command probe;
  // `-count_frames` makes ffprobe decode the stream and count, rather than take a number from the
  // container. `csv=p=0` leaves out the section name, so one bare line of values comes back.
  probe.argv = {"ffprobe",
                "-v",
                "error",
                "-select_streams",
                "v:0",
                "-count_frames",
                "-show_entries",
                "stream=codec_name,width,height,nb_read_frames",
                "-of",
                "csv=p=0",
                at("clip.mp4").string()};
  const auto probed = base::process::run_capture(probe);
  ASSERT_TRUE(probed) << probed.error().message;
  EXPECT_TRUE(probed->status.success()) << probed->err;
  EXPECT_EQ(probed->out, "h264,64,36,50\n");
}

// One scene of `frames` frames, `width` by `height`, filled with `colour`.
std::string plain_scene(std::uint32_t frames, std::uint32_t width, std::uint32_t height,
                        const std::string& colour) {
  // `colour` goes into the JSON unescaped, so it must hold no quotes or backslashes.
  return R"({"scene":{"name":"A","frames":)" + std::to_string(frames) + R"(,"width":)" +
         std::to_string(width) + R"(,"height":)" + std::to_string(height) + R"(,"fill_color":")" + colour +
         R"(","cues":[],"children":[]},"nodes":[]})";
}

struct OddCase {
  std::string name;
  std::vector<std::string> options;
  std::string error;
  friend void PrintTo(const OddCase& c, std::ostream* os) { *os << c.name; }
};

class RenderVideoOddSize : public RenderVideo, public ::testing::WithParamInterface<OddCase> {};

// Refused before any frame is rendered: nothing rendered, no encode, the existing video untouched.
TEST_P(RenderVideoOddSize, IsRefusedBeforeAnyFrameAndTheOldVideoStays) {
  std::ofstream(at("odd.json")) << plain_scene(5, 321, 240, "#ffffff");
  std::ofstream(at("keep.mp4")) << "old video";
  std::vector<std::string> args{at("odd.json").string(), "keep.mp4"};
  args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
  const auto run = render(args);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "error: " + GetParam().error + ": their width and height must be even\n");
  EXPECT_EQ(run.out, "");
  // The check that ffmpeg works comes before the check of the size, so one -version run is
  // expected and nothing after it.
  EXPECT_EQ(ffmpeg_runs(), std::vector<std::string>{"-version "});
  EXPECT_EQ(base::fs::read_regular_file(at("keep.mp4")).value(), "old video");
}

// The cases have both sides odd, only the height odd and only the width odd: one odd side is
// enough. With a target resolution the message names that size, not the scene's 321x240.
INSTANTIATE_TEST_SUITE_P(
    Sizes, RenderVideoOddSize,
    ::testing::Values(OddCase{"h264_target",
                              {"--target-resolution", "1279x719"},
                              "libx264 cannot encode frames of 1279x719 pixels"},
                      OddCase{"h265_target",
                              {"--codec", "h265", "--target-resolution", "64x35"},
                              "libx265 cannot encode frames of 64x35 pixels"},
                      OddCase{"scene_size", {}, "libx264 cannot encode frames of 321x240 pixels"}),
    [](const auto& info) { return info.param.name; });

TEST_F(RenderVideo, TmpdirIsCreatedWithItsMissingParents) {
  set("TMPDIR", (tmp() / "not/yet").string());
  const auto run = render({data_file("no_frames.json"), "out.mp4"});
  ASSERT_EQ(run.status, 0) << run.err;
  // `is_empty` throws when the path does not exist, so this checks both that the folder was
  // created and that nothing was left inside it.
  EXPECT_TRUE(fs::is_empty(tmp() / "not/yet"));
  // The command leaves the parents it made, and TearDown expects `tmp()` to be empty.
  fs::remove_all(tmp() / "not");
}

// Started in the background of an interactive shell on a terminal (`render-video ... &`), the command ends:
// ffmpeg, which would read keys from the terminal and be stopped for it, reads /dev/null.
TEST_F(RenderVideo, RunInTheBackgroundOfATerminalFinishes) {
  env_.erase(env_.begin());  // the real ffmpeg
  // `set -m` turns job control on, which puts the job started with & in a background process group
  // of its own; a read from the terminal there would stop it. `wait` then passes on the command's
  // exit status for echo to print.
  const std::string shell_line =
      "set -m; \"$0\" render-video \"$1\" bg.mp4 --target-resolution 64x36 & wait $!; "
      "echo status=$?";
  // A pseudo-terminal that bash takes as its controlling terminal; everything it prints is read until bash
  // ends or 120 s have passed, when every process of its session is killed.
  const std::string script = R"(
import os, pty, select, signal, sys, time
pid, fd = pty.fork()
if pid == 0:
    os.execvp("bash", ["bash", "--norc", "--noprofile", "-i", "-c"] + sys.argv[1:])
out = b""
deadline = time.monotonic() + 120
while time.monotonic() < deadline:
    ready, _, _ = select.select([fd], [], [], 1)
    if ready:
        try:
            data = os.read(fd, 4096)
        except OSError:
            break
        if not data:
            break
        out += data
else:
    # Everything of the session: the shell, the job and a stopped ffmpeg in a group of its own.
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.getsid(int(entry)) == pid:
                os.kill(int(entry), signal.SIGKILL)
        except OSError:
            pass
    out += b"timed out"
os.waitpid(pid, 0)
sys.stdout.write(out.decode(errors="replace"))
)";
  base::process::Command command;
  // Python hands everything after its script on to bash, so `shell_line` is what `bash -c` runs,
  // the binary becomes its $0 and the animation its $1.
  command.argv = {"python3",
                  "-c",
                  script,
                  shell_line,
                  test_paths::binary_dir() + "/libs/server/tarnivolk",
                  data_file("two_scenes.json")};
  command.working_dir = dir_.path();
  command.env = env_;
  command.env.emplace_back("TARNIVOLK_LOG", "error");
  const auto run = base::process::run_capture(command);
  ASSERT_TRUE(run) << run.error().message;
  // An interactive bash and the terminal may add text and line ends of their own, so only parts of
  // the output are compared.
  EXPECT_THAT(run->out, HasSubstr("status=0")) << run->out;
  EXPECT_THAT(run->out, HasSubstr("video written to bg.mp4")) << run->out;
  EXPECT_TRUE(fs::exists(at("bg.mp4")));
}

// The decoded colours of a video, read as a BT.709 player reads HD video: the red, green and blue of the
// middle pixel of the first frame.
std::array<int, 3> decoded_colour(const fs::path& video) {
  const auto decoded = base::process::run_capture(
      {.argv = {"ffmpeg", "-v", "error", "-i", video.string(), "-frames:v", "1", "-vf",
                "scale=in_color_matrix=bt709:in_range=tv", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"}});
  // One frame of 64x36 pixels at three bytes each is 6912 bytes; anything else gives -1 for each
  // channel. That lies within 3 of a 0, but each colour tested has a channel far from 0, so a
  // failed decode still fails the test.
  if (!decoded || !decoded->status.success() || decoded->out.size() != 64 * 36 * 3) return {-1, -1, -1};
  // Row 18, column 32: the red byte is at (18 * 64 + 32) * 3 = 3552.
  const std::size_t middle = (18 * 64 + 32) * 3;
  // `char` may be signed, so without the cast a value such as 193 could come out as -63.
  return {static_cast<unsigned char>(decoded->out[middle]),
          static_cast<unsigned char>(decoded->out[middle + 1]),
          static_cast<unsigned char>(decoded->out[middle + 2])};
}

TEST_F(RenderVideo, RealFfmpegKeepsTheColoursForABt709Player) {
  env_.erase(env_.begin());
  for (const auto& [colour, rgb] : std::vector<std::pair<std::string, std::array<int, 3>>>{
           {"#00ff00", {0, 255, 0}}, {"#c1121f", {193, 18, 31}}, {"#e4572e", {228, 87, 46}}}) {
    std::ofstream(at("plain.json")) << plain_scene(3, 64, 36, colour);
    const auto run = render({at("plain.json").string(), "plain.mp4"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto decoded = decoded_colour(at("plain.mp4"));
    // Eight-bit limited range and lossy coding cost a few levels, hence the margin of 3.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(decoded[i], rgb[i], 3) << colour << " channel " << i;
  }
}

TEST_F(RenderVideo, RealFfmpegTagsHevcHvc1AndTheColoursBt709) {
  env_.erase(env_.begin());
  std::ofstream(at("plain.json")) << plain_scene(3, 64, 36, "#e4572e");
  const auto run = render({at("plain.json").string(), "clip.mp4", "--codec", "h265"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto probed = base::process::run_capture(
      {.argv = {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                "stream=codec_name,codec_tag_string,color_range,color_space,color_transfer,color_primaries",
                "-of", "csv=p=0", at("clip.mp4").string()}});
  ASSERT_TRUE(probed) << probed.error().message;
  // HEVC in MP4 may be tagged hev1 or hvc1, so the tag is checked apart from the codec's name.
  EXPECT_EQ(probed->out, "hevc,hvc1,tv,bt709,bt709,bt709\n") << probed->err;
}

}  // namespace
