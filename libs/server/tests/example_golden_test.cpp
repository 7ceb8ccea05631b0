// One frame of each example animation, rendered as the batch commands render it, against a stored
// picture. Fonts are pinned to the fixture fonts, so the pictures do not depend on the machine.

#include "engine/animdef.hpp"
#include "renderer_core/resources.hpp"
#include "renderer_skia/render.hpp"
#include "support/golden.hpp"
#include "support/test_fonts.hpp"

#include "base/fs.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <map>
#include <string>

namespace {

struct ExampleFrame {
  std::string name;  // examples/<name>.json
  std::uint32_t frame;
};

class ExampleGolden : public ::testing::TestWithParam<ExampleFrame> {
 protected:
  static void SetUpTestSuite() {
    renderer_core::test_fonts::init_with_fixture_fonts();
    renderer_core::resources::GLOBAL->set_font_aliases(
        {{"sans-serif", "Tarni Sans"}, {"monospace", "Tarni Sans"}, {"serif", "Tarni Serif"}});
  }
};

TEST_P(ExampleGolden, MatchesTheStoredPicture) {
  const std::filesystem::path examples =
      std::filesystem::path(test_paths::fixtures()).parent_path().parent_path() / "examples";
  // Image paths in an animation are relative to where the command runs: the examples folder.
  ASSERT_EQ(::chdir(examples.c_str()), 0);
  auto text = base::fs::read_regular_file(examples / (GetParam().name + ".json"));
  ASSERT_TRUE(text) << text.error().message;
  auto anim = engine::animdef::AnimationDef::from_json(*text);
  ASSERT_TRUE(anim) << anim.error().message;
  auto scene = anim->build_scene(GetParam().frame, engine::animdef::SceneSelector::sequence());
  ASSERT_TRUE(scene) << scene.error().message;
  auto pixmap = renderer_skia::render::RasterRenderer::render_scene(*scene, 0.5f);
  ASSERT_TRUE(pixmap) << pixmap.error().message;
  renderer_skia::testing::expect_matches_golden(*pixmap, "example-" + GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleGolden,
                         ::testing::Values(ExampleFrame{"shapes", 48}, ExampleFrame{"code", 40}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
