/*
 * Checks how loaded animations become a player: numbering frames and cues, rounding scene sizes,
 * preparing the setup and running the event loop. Most cases build a package in memory and pass it
 * to prepare_player, while one goes through open_player with a real archive. Ownership of the
 * temporary directory travels with the package into the setup and then the app, so the failure
 * cases also check that the directory is gone.
 */
#include "player/open.hpp"

#include "player/player_app.hpp"
#include "sdl_shell.hpp"
#include "start.hpp"
#include "support/animations.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace player::open {
namespace {

using testing::animations;
using ::testing::ElementsAre;
using testing::scene_json;
using ::testing::UnorderedElementsAre;

// The middle animation has no frames and adds no pairs, yet keeps its index, so the third
// animation's frames are numbered 2, not 1.
TEST(PlayerStart, NumbersFramesAcrossAnimations) {
  const auto frames = build_frame_list(animations({{scene_json(3)}, {scene_json(0)}, {scene_json(2)}}));
  ASSERT_TRUE(frames) << frames.error().message;
  EXPECT_THAT(*frames, ElementsAre(std::pair<std::uint64_t, std::uint32_t>{0, 0}, std::pair{0ULL, 1U},
                                   std::pair{0ULL, 2U}, std::pair{2ULL, 0U}, std::pair{2ULL, 1U}));
}

TEST(PlayerStart, NumbersCuesFromEachScenesStart) {
  // Scenes of 10 (cues 0, 5) and 4 (cue 2) frames, then one of 6 frames (cue 1).
  const auto example = animations({{scene_json(10, {0, 5}), scene_json(4, {2})}, {scene_json(6, {1})}});
  // The scenes start at player frames 0, 10 and 14, giving 0+0, 0+5, 10+2 and 14+1.
  EXPECT_THAT(build_cues(example), UnorderedElementsAre(0, 5, 12, 15));

  // A scene without cues adds none, not even its start; a cue past its scene's end stays as computed; an
  // animation without frames still adds its cues, counted from where the next one begins; two cues on one
  // player frame are one.
  const auto edges =
      animations({{scene_json(4), scene_json(3, {7})}, {scene_json(0, {1})}, {scene_json(5, {1, 3})}});
  // Cue 7 in the scene starting at 4 gives 11. The empty animation and the last one both start at
  // 7, so cue 1 gives 8 in each and cue 3 gives 10.
  EXPECT_THAT(build_cues(edges), UnorderedElementsAre(11, 8, 10));
}

TEST(PlayerStart, SceneSidesRoundHalfAwayAndSaturate) {
  // Rounding half to even would give 1280 here, so this value tells the two rules apart.
  EXPECT_EQ(scene_side(1280.5), 1281U);
  EXPECT_EQ(scene_side(719.5), 720U);
  EXPECT_EQ(scene_side(719.49), 719U);
  EXPECT_EQ(scene_side(-3), 0U);
  EXPECT_EQ(scene_side(std::nan("")), 0U);
  EXPECT_EQ(scene_side(1e12), std::numeric_limits<std::uint32_t>::max());
}

// dir is a copy of the path, kept because loaded is moved away before the tests look for the
// directory.
struct Package {
  LoadedPackage loaded;
  std::filesystem::path dir;
};

Package in_memory(Animations animations, std::uint32_t fps = 30) {
  auto guard = base::fs::TempDirGuard::create("player-start-test-");
  EXPECT_TRUE(guard);
  const auto dir = guard->path();
  std::filesystem::create_directories(dir / "images");
  return {LoadedPackage{{{"scenes/s0.json"}, fps, {}}, std::move(animations), std::move(*guard)}, dir};
}

// A cue does not count as something to play. The directory must be gone while package is still in
// scope, so prepare_player itself has to release it on failure.
TEST(PlayerStart, APackageWithoutFramesFailsAndRemovesItsDirectory) {
  auto package = in_memory(animations({{scene_json(0, {2})}, {scene_json(0)}}));
  ASSERT_TRUE(std::filesystem::exists(package.dir));
  const auto setup = prepare_player(std::move(package.loaded), 30, 30);
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error().message, "package has no frames to play");
  EXPECT_FALSE(std::filesystem::exists(package.dir));
}

TEST(PlayerStart, AnOpenedPackageWithoutFramesLeavesNoDirectory) {
  auto root = base::fs::TempDirGuard::create("player-open-test-");
  ASSERT_TRUE(root);
  const auto tmp = root->path() / "tmp";
  // tmp is kept apart from the archive, so the final emptiness check sees just what open_player
  // created.
  std::filesystem::create_directory(tmp);
  const auto package = root->path() / "empty.tvpkg";
  testing::write_package(
      package, {testing::sequence_json({scene_json(0, {1})}), testing::sequence_json({scene_json(0)})}, 30);
  ::setenv("TMPDIR", tmp.c_str(), 1);  // this test runs in a process of its own
  const auto played = open_player(package, 30, 30);
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error().message, "package has no frames to play");
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

TEST(PlayerStart, AFirstFrameThatCannotBeBuiltStopsTheStartWithTheEnginesMessage) {
  // A text span cannot stand at the root of a scene tree: parsing accepts it, building frame 0 does not.
  const std::string broken =
      R"({"scene":{"name":"s","frames":3,"width":32,"height":24,"fill_color":"#ffffff","cues":[],"children":[1]},)"
      R"("nodes":[{"id":1,"kind":"t_span","text":"x","font":"sans-serif","font_size":12,"font_weight":400,)"
      R"("italic":false,"fill_color":null,"stroke_color":null,"stroke_width":0,"alpha":1}]})";
  // The scene has 3 frames, so the check for an empty package passes and the error comes from
  // building the first one.
  auto package = in_memory(animations({{broken}}));
  const auto setup = prepare_player(std::move(package.loaded), 30, 30);
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error().message, "path command / text-internal nodes cannot appear as scene tree nodes");
  EXPECT_FALSE(std::filesystem::exists(package.dir));
}

// A rate of 0 is passed through unchanged, neither replaced nor refused.
TEST(PlayerStart, KeepsTheManifestRateAndTheFirstScenesSize) {
  auto package = in_memory(animations({{scene_json(2, {}, "#000000", 1280.5, 719.5)}}), 0);
  auto setup = prepare_player(std::move(package.loaded), 30, 30);
  ASSERT_TRUE(setup) << setup.error().message;
  EXPECT_EQ(setup->fps, 0U);
  EXPECT_EQ(setup->scene_width, 1281U);
  EXPECT_EQ(setup->scene_height, 720U);
  EXPECT_EQ(setup->frame_list->size(), 2U);
}

TEST(PlayerStart, WithoutADisplayTheLoopFailsAndTheDirectoryGoes) {
  // Clearing these keeps a display on the machine running the test from letting the loop start.
  for (const char* name : {"WAYLAND_DISPLAY", "WAYLAND_SOCKET", "DISPLAY", "SDL_VIDEODRIVER"})
    ::unsetenv(name);
  ::setenv("DISPLAY", "", 1);  // set but empty counts as unset
  auto package = in_memory(animations({{scene_json(2)}}));
  auto setup = prepare_player(std::move(package.loaded), 30, 30);
  ASSERT_TRUE(setup) << setup.error().message;
  // Held by pointer so that reset() below can end the app's life, and the directory's with it,
  // before the last check.
  auto app = std::make_unique<PlayerApp>(std::move(*setup));
  const auto ran = run_event_loop(*app);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message, "neither WAYLAND_DISPLAY nor WAYLAND_SOCKET nor DISPLAY is set.");
  app.reset();
  EXPECT_FALSE(std::filesystem::exists(package.dir));
}

}  // namespace
}  // namespace player::open
