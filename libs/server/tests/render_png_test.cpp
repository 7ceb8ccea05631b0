// `tarnivolk render-png`, run as a user runs it: files written, summary and error lines, exit statuses.

#include "base/fs.hpp"
#include "support/batch_files.hpp"
#include "support/golden.hpp"
#include "support/png_decode.hpp"
#include "support/run_tarnivolk.hpp"
#include "support/undrawable_pictures.hpp"
#include "test_paths.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using server::testing::data_file;
using server::testing::frame_names;
using server::testing::names_in;
using server::testing::png_size;
using server::testing::PngSize;
using server::testing::run_tarnivolk;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Each test gets a temporary directory of its own, since gtest builds a new fixture object per
// test, and the command runs inside it. A relative argument such as "out" and `at("out")`
// therefore name the same place.
class RenderPng : public ::testing::Test {
 protected:
  // Log lines land on stdout beside the summary, so the default filter "error" lets tests compare
  // `run.out` exactly. A test that passes "info" or "warn" has to match parts of the output
  // instead.
  server::testing::RunResult render(std::vector<std::string> args, const std::string& log_filter = "error") {
    args.insert(args.begin(), "render-png");
    return run_tarnivolk(args, dir_.path(), log_filter);
  }
  fs::path at(const fs::path& relative) const { return dir_.path() / relative; }

  base::fs::TempDirGuard dir_ = base::fs::TempDirGuard::create("tarnivolk-png-test-").value();
};

TEST_F(RenderPng, EveryFrameOfTwoScenesAtTheirOwnSizes) {
  const auto run = render({data_file("two_scenes.json"), "out", "-t", "4"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "rendered 50 frame(s) to out\n");
  EXPECT_EQ(names_in(at("out")), frame_names(0, 49));
  // Frames 29 and 30 lie on either side of the change of scene, from 300x200 to 160x90, so a
  // boundary that is off by one shows here.
  EXPECT_EQ(png_size(at("out/frame29.png")), (PngSize{300, 200}));
  EXPECT_EQ(png_size(at("out/frame30.png")), (PngSize{160, 90}));
}

TEST_F(RenderPng, ChosenFramesAreNamedByNumberAndCountedAsListed) {
  // 60 lies past the end: the last scene, held at a later local frame.
  const auto run = render({data_file("two_scenes.json"), "out", "--frames", "7,3,60,3"}, "info");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("rendering frames count=4"));
  EXPECT_THAT(run.out, HasSubstr("wrote out/frame60.png frame=60"));
  EXPECT_THAT(run.out, ::testing::EndsWith("rendered 4 frame(s) to out\n"));
  EXPECT_EQ(names_in(at("out")), (std::set<std::string>{"frame3.png", "frame60.png", "frame7.png"}));
  EXPECT_EQ(png_size(at("out/frame60.png")), (PngSize{160, 90}));
}

// Twelve requests for frame 5 spread over eight threads all end at the same path. The summary
// counts all twelve, while the directory must hold the one name, so any file written on the way
// has to be gone or renamed by the end.
TEST_F(RenderPng, OneFrameListedManyTimesOnManyThreadsGivesOneWholeFile) {
  const auto run =
      render({data_file("two_scenes.json"), "out", "-t", "8", "--frames", "5,5,5,5,5,5,5,5,5,5,5,5"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "rendered 12 frame(s) to out\n");
  EXPECT_EQ(names_in(at("out")), (std::set<std::string>{"frame5.png"}));  // no temporary left over
  EXPECT_EQ(png_size(at("out/frame5.png")), (PngSize{300, 200}));
}

TEST_F(RenderPng, AnimationWithoutFramesRendersNothing) {
  const auto run = render({data_file("no_frames.json"), "out"}, "info");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("rendering frames count=0"));
  EXPECT_THAT(run.out, ::testing::EndsWith("rendered 0 frame(s) to out\n"));
  // An empty animation is a success, and the output directory is made even though nothing goes
  // into it.
  EXPECT_TRUE(fs::is_directory(at("out")));
  EXPECT_TRUE(names_in(at("out")).empty());
}

TEST_F(RenderPng, TargetResolutionFitsEveryFrame) {
  const auto run =
      render({data_file("two_scenes.json"), "out", "--frames", "0,35", "--target-resolution", "64x36"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Frame 0 belongs to the 300x200 scene and frame 35 to the 160x90 one. Both must come out at
  // exactly 64x36, even the first, whose 3:2 shape differs from the 16:9 target.
  EXPECT_EQ(png_size(at("out/frame0.png")), (PngSize{64, 36}));
  EXPECT_EQ(png_size(at("out/frame35.png")), (PngSize{64, 36}));
}

TEST_F(RenderPng, WriteTreeAddsTheSceneJson) {
  const auto run = render({data_file("two_scenes.json"), "deep/er/out", "--frames", "31", "--write-tree"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(names_in(at("deep/er/out")), (std::set<std::string>{"frame31.json", "frame31.png"}));
  // The JSON is compared as text, so the order of the keys, the decimal point in whole numbers
  // such as 160.0 and the explicit null for the stroke colour are all part of what is checked.
  EXPECT_EQ(
      base::fs::read_regular_file(at("deep/er/out/frame31.json")).value(),
      R"({"width":160.0,"height":90.0,"fill_color":"#000080","children":[{"id":1,"kind":"rect","x":5.0,)"
      R"("y":5.0,"width":50.0,"height":30.0,"fill_color":"#ffd700","stroke_color":null,"stroke_width":0.0,)"
      R"("alpha":1.0,"z_level":0.0}]})");
}

TEST_F(RenderPng, FrameThatFailsToBuildEndsTheRunAndKeepsEarlierFrames) {
  // One thread draws the frames in order, so 0 to 3 are on disk when frame 4 fails. With more
  // threads, which frames were finished by then would depend on timing.
  const auto run = render({data_file("breaks_at_frame_4.json"), "out", "-t", "1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "error: node NodeId(999) not found\n");
  EXPECT_EQ(names_in(at("out")), frame_names(0, 3));
}

TEST_F(RenderPng, TextWithoutASizeDrawsNothingAndLibrariesSayNothing) {
  // Scene 0 holds colour emoji of sizes 0 and -5; scene 1 is the same page without them.
  const auto run =
      render({test_paths::fixtures() + "/animations/emoji-without-a-size.json", "out", "-t", "1"});
  ASSERT_EQ(run.status, 0) << run.err;
  // A library that writes to stderr by itself is not held back by the log filter, so it would show
  // up here.
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(base::fs::read_regular_file(at("out/frame0.png")).value(),
            base::fs::read_regular_file(at("out/frame1.png")).value());
}

TEST_F(RenderPng, EachPictureThatCannotBeDrawnIsNamedOnceAndTheFramesAreDrawnWithoutIt) {
  const auto pictures = server::testing::write_undrawable_pictures(dir_.path(), "pics");
  std::ofstream(at("anim.json")) << server::testing::animation_showing(pictures, "pics", 6);
  // The filter "warn" lets through the warnings counted below. The same pictures are shown in six
  // frames drawn by three threads, so a warning given per frame would be counted 6 times instead
  // of once.
  const auto run = render({"anim.json", "out", "-t", "3"}, "warn");
  ASSERT_EQ(run.status, 0) << run.err;
  for (const auto& picture : pictures)
    EXPECT_EQ(server::testing::warnings_naming(run.out, picture), 1u) << picture.path << " in:\n" << run.out;
  EXPECT_THAT(run.out, Not(HasSubstr("fine.png")));
  EXPECT_EQ(names_in(at("out")), frame_names(0, 5));
}

// SVG pictures that draw beyond their box, read the frame beneath them or lie partly off the frame, held
// still over six frames: each frame comes out alike drawn in a run on one thread, on four, or alone. Frames
// after the first may come from pixels cached once (within 2 levels of the vector drawing); a picture that
// reads the backdrop never does, and comes out the same to the byte.
struct SvgRunCase {
  std::string name;
  std::string svg;
  double x = 20, y = 20, alpha = 1;
  // Largest difference allowed in a channel of a pixel; 0 asks for identical pixels.
  int tolerance = 2;
  friend void PrintTo(const SvgRunCase& c, std::ostream* os) { *os << c.name; }
};
class RenderPngSvg : public RenderPng, public ::testing::WithParamInterface<SvgRunCase> {
 protected:
  // A file that cannot be decoded is recorded as a failure and gives an empty vector. EXPECT is
  // used because gtest's ASSERT macros return without a value and so do not compile in a function
  // that returns one.
  std::vector<std::uint8_t> pixels(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    auto decoded = renderer_skia::testing::decode_png(bytes);
    EXPECT_TRUE(decoded) << file;
    return decoded ? decoded->rgba : std::vector<std::uint8_t>{};
  }
};

TEST_P(RenderPngSvg, FramesDrawAlikeInARunAloneAndOnAnyNumberOfThreads) {
  const auto& c = GetParam();
  std::ofstream(at("picture.svg")) << c.svg;
  std::ofstream(at("anim.json")) << R"({"scene":{"frames":6,"width":200,"height":120,"fill_color":"#e6e6d9",)"
                                 << R"("children":[1]},"nodes":[{"id":1,"kind":"image","x":)" << c.x
                                 << R"(,"y":)" << c.y << R"(,"width":100,"height":60,"z_level":0,"alpha":)"
                                 << c.alpha << R"(,"path":")" << at("picture.svg").string()
                                 << R"(","keep_aspect":false}]})";
  // The run "alone" draws frame 4 and nothing else, so no earlier frame of that run can have left
  // pixels to reuse. It is the reference for all twelve files of the other two runs, which works
  // because the picture does not move.
  for (const auto& args : std::vector<std::vector<std::string>>{{"anim.json", "one", "-t", "1"},
                                                                {"anim.json", "four", "-t", "4"},
                                                                {"anim.json", "alone", "--frames", "4"}}) {
    const auto run = render(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
  }
  const auto alone = pixels(at("alone/frame4.png"));
  for (const char* dir : {"one", "four"})
    for (int frame = 0; frame < 6; ++frame) {
      const auto drawn = pixels(at(std::string(dir) + "/frame" + std::to_string(frame) + ".png"));
      EXPECT_LE(renderer_skia::testing::compare_rgba(drawn, alone).max_channel_delta, c.tolerance)
          << dir << " frame " << frame;
    }
}

// The numbers after the SVG are x, y, alpha and tolerance. In the first case the circle spans
// 136.4 to 164.4 across, wholly right of the 100-wide box yet inside the frame once moved by 20.
// The nested circle has its centre at 100.3, 55.7 in the picture and so spills over the right and
// bottom edges. The last circle is centred at 190.75, 9.75 in the frame, whose top and right edges
// cut it.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, RenderPngSvg,
    ::testing::Values(
        SvgRunCase{"ink_far_beyond_the_box",
                   R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="60">)"
                   R"(<rect x="5.3" y="5.6" width="60" height="40" fill="#3060c0"/>)"
                   R"(<circle cx="150.4" cy="30.2" r="14" fill="#ff2060"/></svg>)"},
        SvgRunCase{
            "background_image_filter",
            R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="60" enable-background="new">)"
            R"(<defs><filter id="f"><feBlend in="SourceGraphic" in2="BackgroundImage" mode="multiply"/>)"
            R"svg(</filter></defs><rect x="10" y="10" width="80" height="40" fill="#ff8000" filter="url(#f)"/>)svg"
            R"(</svg>)",
            20.25, 20, 1, 0},
        SvgRunCase{
            "overflow_under_a_fade",
            R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="60">)"
            R"(<rect width="100" height="60" fill="#3060c0"/>)"
            R"(<svg x="60" y="20" width="30" height="30" overflow="visible">)"
            R"(<circle cx="40.3" cy="35.7" r="22" fill="#ff2060" stroke="#000" stroke-width="2"/></svg></svg>)",
            20, 20, 0.5},
        SvgRunCase{
            "partly_off_the_frame",
            R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="60">)"
            R"(<circle cx="50" cy="30" r="45.5" fill="#20a060" stroke="#000" stroke-width="1.5"/></svg>)",
            140.75, -20.25}),
    [](const auto& info) { return info.param.name; });

TEST_F(RenderPng, OutputPathThatIsAFile) {
  std::ofstream(at("taken")) << "not a directory";
  const auto run = render({data_file("two_scenes.json"), "taken"});
  EXPECT_EQ(run.status, 1);
  // The system's reason follows the last colon and is left open.
  EXPECT_THAT(run.err, StartsWith("error: failed to create output directory taken: "));
  EXPECT_EQ(base::fs::read_regular_file(at("taken")).value(), "not a directory");
}

struct BadInputCase {
  std::string name;
  std::string contents;  // written to anim.json; "<none>" leaves it missing
  std::string error;
  friend void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }
};

class RenderPngBadInput : public RenderPng, public ::testing::WithParamInterface<BadInputCase> {};

TEST_P(RenderPngBadInput, FailsBeforeTheOutputDirectoryExists) {
  if (GetParam().contents != "<none>") std::ofstream(at("anim.json")) << GetParam().contents;
  const auto run = render({"anim.json", "out"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, GetParam().error);
  // Input errors have to be found before anything is created, so a broken input leaves no empty
  // folder behind.
  EXPECT_FALSE(fs::exists(at("out")));
}

// The byte 0xff never occurs in valid UTF-8. Its escape must not be followed by a hex digit, which
// would become part of it; here `\"` ends it. In "[1, 2]" the `1` stands at column 2, as the
// message reports.
INSTANTIATE_TEST_SUITE_P(
    Inputs, RenderPngBadInput,
    ::testing::Values(
        BadInputCase{"missing", "<none>",
                     "error: failed to read anim.json: No such file or directory (os error 2)\n"},
        BadInputCase{"not_utf8", "{\"scene\": \"\xff\"}",
                     "error: failed to read anim.json: stream did not contain valid UTF-8\n"},
        BadInputCase{"not_an_animation", "[1, 2]",
                     "error: failed to parse animation JSON: invalid type: integer `1`, expected struct "
                     "RawAnimationDef at line 1 column 2\n"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
