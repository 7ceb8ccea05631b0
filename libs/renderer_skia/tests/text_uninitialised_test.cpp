// Its own executable: nothing here may initialise the process resources.

#include "renderer_skia/render.hpp"

#include "support/scenes.hpp"

#include <gtest/gtest.h>

namespace renderer_skia::render {
namespace {

using namespace renderer_skia::testing;  // NOLINT: test builders

// Both checks compare this text for equality, so any rewording of the renderer's error must be
// repeated here.
constexpr const char* kMessage = "renderer_core::Resources::init() must be called before rendering";

// One child holding a single span with the text "a", shared by both render paths below.
std::vector<scene::TextChild> one_line() {
  scene::TextSpanData span;
  span.text = scene::SharedStr("a");
  return {span};
}

// Renders the same text directly and then inside a scene, expecting the same error from both, so
// the first failure must not initialise the resources; each ASSERT_FALSE stops the test before
// error() is read from a success.
TEST(TextWithoutResourcesTest, FailsWithTheStartUpMessage) {
  auto pixmap = Pixmap::create(4, 4);
  ASSERT_TRUE(pixmap);
  const auto lines = one_line();
  const auto direct = RasterRenderer::render_text_lines(lines, *pixmap, {}, std::nullopt, 1);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message, kMessage);

  scene::Text text;
  text.children = lines;
  const auto scene_result = RasterRenderer::render_scene(make_scene(4, 4, {scene::Node{0, text}}), 1);
  ASSERT_FALSE(scene_result);
  EXPECT_EQ(scene_result.error().message, kMessage);
}

}  // namespace
}  // namespace renderer_skia::render
