// The player's pictures: a package's files do not change while it plays, so each picture is loaded once
// for the package's life, a failed one included.

#include "player/frame_cache.hpp"

#include "renderer_core/image_cache.hpp"
#include "renderer_core/resources.hpp"
#include "support/image_fixtures.hpp"

#include "base/fs.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace player::open {
namespace {

TEST(PackageImages, APictureIsLoadedOnceForThePackagesLifeEvenWhenItFails) {
  renderer_core::Resources::init();
  auto dir = base::fs::TempDirGuard::create("tarnivolk-package-images-");
  ASSERT_TRUE(dir);
  const std::string picture = (dir->path() / "0.png").string();
  fixtures::write_old_file(picture, "\x89PNG\r\n\x1a\n damaged");
  // Two frames of 4 x 2 on black, each covered by the picture.
  auto animation = engine::animdef::AnimationDef::from_json(
      R"({"scene":{"name":"s","frames":2,"width":4,"height":2,"fill_color":"#000000","children":[1]},)"
      R"("nodes":[{"id":1,"kind":"image","x":0,"y":0,"width":4,"height":2,"z_level":0,"alpha":1,)"
      R"("path":")" +
      picture + R"(","keep_aspect":false}]})");
  ASSERT_TRUE(animation) << animation.error().message;
  Animations animations;
  animations.push_back(std::move(*animation));
  const FrameRenderer window = scene_renderer(std::make_shared<const Animations>(std::move(animations)),
                                              std::make_shared<const FrameList>(FrameList{{0, 0}, {0, 1}}));
  const std::uint64_t before = renderer_core::image_cache::CACHE.loads();
  const auto draws_nothing = [&] {
    bool black = true;
    for (const std::uint32_t frame : {0U, 1U}) {
      Pixels drawn(8);
      EXPECT_TRUE(window(frame, 4, 2, drawn));
      for (const std::uint32_t pixel : drawn) black = black && pixel == 0;
    }
    return black;
  };
  EXPECT_TRUE(draws_nothing());
  fixtures::write_old_file(picture, fixtures::solid_png(4, 2, {255, 0, 0, 255}), 30);
  EXPECT_TRUE(draws_nothing()) << "the package's pictures are read once";
  EXPECT_EQ(renderer_core::image_cache::CACHE.loads() - before, 1u);
}

}  // namespace
}  // namespace player::open
