/*
 * Builds test input as text: scene records are joined into a sequence, which can be parsed into an
 * animation or written to a file and packed. Failures are reported through GoogleTest from in
 * here.
 */
#include "support/animations.hpp"

#include "base/fs.hpp"
#include "player/create.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace player::testing {

// Doubled braces are fmt's way of writing one literal brace. Cues {0, 2} come out as [0,2] and
// none as []. `fill` is inserted unescaped.
std::string scene_json(std::uint32_t frames, const std::vector<std::uint32_t>& cues, const std::string& fill,
                       double width, double height) {
  return fmt::format(R"({{"scene":{{"name":"s","frames":{},"width":{},"height":{},"fill_color":"{}",)"
                     R"("cues":[{}],"children":[]}},"nodes":[]}})",
                     frames, width, height, fill, fmt::join(cues, ","));
}

std::string sequence_json(const std::vector<std::string>& scenes) {
  return fmt::format("[{}]", fmt::join(scenes, ","));
}

// A text that does not parse fails the test but does not end it; the caller goes on with an empty
// animation.
engine::animdef::AnimationDef animation(const std::vector<std::string>& scenes) {
  auto parsed = engine::animdef::AnimationDef::from_json(sequence_json(scenes));
  if (!parsed) {
    ADD_FAILURE() << parsed.error().message;
    return {};
  }
  return std::move(*parsed);
}

std::vector<engine::animdef::AnimationDef> animations(const std::vector<std::vector<std::string>>& each) {
  std::vector<engine::animdef::AnimationDef> out;
  for (const auto& scenes : each) out.push_back(animation(scenes));
  return out;
}

// ASSERT_TRUE returns from this function only, so a caller goes on after a failure, perhaps
// without a package.
void write_package(const std::filesystem::path& path, const std::vector<std::string>& scene_texts,
                   std::uint32_t fps) {
  // Through the package writer itself, from scene files beside the package.
  const std::filesystem::path sources = path.string() + ".scenes";
  std::filesystem::create_directories(sources);
  std::vector<std::filesystem::path> files;
  for (std::size_t i = 0; i < scene_texts.size(); ++i) {
    files.push_back(sources / fmt::format("s{}.json", i));
    ASSERT_TRUE(base::fs::write_file_atomic(files.back(), scene_texts[i]));
  }
  const auto written = create::create_package(files, fps, path);
  ASSERT_TRUE(written) << written.error().message;
}

}  // namespace player::testing
