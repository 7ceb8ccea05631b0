// Whole frames of an example animation against scene trees reviewed by hand. TARNIVOLK_UPDATE_GOLDEN=1
// rewrites the golden files from the current output.

#include "engine/animdef.hpp"

#include "base/fs.hpp"
#include "renderer_core/scene_json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

struct GoldenCase {
  const char* name;
  std::uint32_t frame;  // global frame of the sequence
};

class ExampleFrames : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(ExampleFrames, MatchGolden) {
  const auto text = base::fs::read_regular_file(TARNIVOLK_FIXTURES "/animations/example-fixed-layout.json");
  ASSERT_TRUE(text) << text.error().message;
  const auto def = engine::animdef::AnimationDef::from_json(*text);
  ASSERT_TRUE(def) << def.error().message;
  const auto scene = def->build_scene(GetParam().frame, engine::animdef::SceneSelector::sequence());
  ASSERT_TRUE(scene) << scene.error().message;
  const std::string actual = renderer_core::scene::to_json(*scene) + "\n";

  const std::filesystem::path golden =
      std::filesystem::path(TARNIVOLK_TEST_DATA) / "golden" / (std::string(GetParam().name) + ".json");
  if (std::getenv("TARNIVOLK_UPDATE_GOLDEN")) {
    ASSERT_TRUE(base::fs::write_file_atomic(golden, actual));
  }
  const auto expected = base::fs::read_regular_file(golden);
  ASSERT_TRUE(expected) << expected.error().message;
  EXPECT_EQ(actual, *expected);
}

INSTANTIATE_TEST_SUITE_P(Example, ExampleFrames,
                         ::testing::Values(GoldenCase{"example-frame-35", 35},
                                           GoldenCase{"example-frame-80", 80}),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });

}  // namespace
