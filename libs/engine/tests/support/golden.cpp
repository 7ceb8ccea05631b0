/*
 * Renders one frame of an animation file to scene JSON and compares it as exact text with a stored
 * file. Each step needs the result of the one before, so a failed assertion leaves the function at
 * once; the calling test itself carries on.
 */
#include "support/golden.hpp"

#include "base/fs.hpp"
#include "engine/animdef.hpp"
#include "renderer_core/scene_json.hpp"
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace engine_test {

void expect_frame_matches_golden(const std::filesystem::path& animation, std::uint32_t frame,
                                 const std::string& golden_name) {
  const auto text = base::fs::read_regular_file(animation);
  ASSERT_TRUE(text) << text.error().message;
  const auto def = engine::animdef::AnimationDef::from_json(*text);
  ASSERT_TRUE(def) << def.error().message;
  const auto scene = def->build_scene(frame, engine::animdef::SceneSelector::sequence());
  ASSERT_TRUE(scene) << scene.error().message;
  const std::string actual = renderer_core::scene::to_json(*scene) + "\n";

  const std::filesystem::path golden =
      std::filesystem::path(test_paths::test_data()) / "golden" / (golden_name + ".json");
  // Any value switches this on, even an empty one. The rewritten file is still read back and
  // compared below.
  if (std::getenv("TARNIVOLK_UPDATE_GOLDEN")) {
    ASSERT_TRUE(base::fs::write_file_atomic(golden, actual));
  }
  const auto expected = base::fs::read_regular_file(golden);
  ASSERT_TRUE(expected) << expected.error().message;
  EXPECT_EQ(actual, *expected);
}

// Test names in gtest may hold only letters, digits and underscores, so a dash would be refused.
std::string test_name_of(std::string golden_name) {
  for (char& c : golden_name) c = c == '-' ? '_' : c;
  return golden_name;
}

}  // namespace engine_test
