// `tarnivolk render-png`, run as a user runs it: files written, summary and error lines, exit statuses.

#include "base/fs.hpp"
#include "support/batch_files.hpp"
#include "support/run_tarnivolk.hpp"
#include "support/undrawable_pictures.hpp"
#include "test_paths.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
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

class RenderPng : public ::testing::Test {
 protected:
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
  EXPECT_TRUE(fs::is_directory(at("out")));
  EXPECT_TRUE(names_in(at("out")).empty());
}

TEST_F(RenderPng, TargetResolutionFitsEveryFrame) {
  const auto run =
      render({data_file("two_scenes.json"), "out", "--frames", "0,35", "--target-resolution", "64x36"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(png_size(at("out/frame0.png")), (PngSize{64, 36}));
  EXPECT_EQ(png_size(at("out/frame35.png")), (PngSize{64, 36}));
}

TEST_F(RenderPng, WriteTreeAddsTheSceneJson) {
  const auto run = render({data_file("two_scenes.json"), "deep/er/out", "--frames", "31", "--write-tree"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(names_in(at("deep/er/out")), (std::set<std::string>{"frame31.json", "frame31.png"}));
  EXPECT_EQ(
      base::fs::read_regular_file(at("deep/er/out/frame31.json")).value(),
      R"({"width":160.0,"height":90.0,"fill_color":"#000080","children":[{"id":1,"kind":"rect","x":5.0,)"
      R"("y":5.0,"width":50.0,"height":30.0,"fill_color":"#ffd700","stroke_color":null,"stroke_width":0.0,)"
      R"("alpha":1.0,"z_level":0.0}]})");
}

TEST_F(RenderPng, FrameThatFailsToBuildEndsTheRunAndKeepsEarlierFrames) {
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
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(base::fs::read_regular_file(at("out/frame0.png")).value(),
            base::fs::read_regular_file(at("out/frame1.png")).value());
}

TEST_F(RenderPng, EachPictureThatCannotBeDrawnIsNamedOnceAndTheFramesAreDrawnWithoutIt) {
  const auto pictures = server::testing::write_undrawable_pictures(dir_.path(), "pics");
  std::ofstream(at("anim.json")) << server::testing::animation_showing(pictures, "pics", 6);
  const auto run = render({"anim.json", "out", "-t", "3"}, "warn");
  ASSERT_EQ(run.status, 0) << run.err;
  for (const auto& picture : pictures)
    EXPECT_EQ(server::testing::warnings_naming(run.out, picture), 1u) << picture.path << " in:\n" << run.out;
  EXPECT_THAT(run.out, Not(HasSubstr("fine.png")));
  EXPECT_EQ(names_in(at("out")), frame_names(0, 5));
}

TEST_F(RenderPng, OutputPathThatIsAFile) {
  std::ofstream(at("taken")) << "not a directory";
  const auto run = render({data_file("two_scenes.json"), "taken"});
  EXPECT_EQ(run.status, 1);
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
  EXPECT_FALSE(fs::exists(at("out")));
}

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
