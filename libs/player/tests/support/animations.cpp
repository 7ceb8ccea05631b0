#include "support/animations.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <cstring>

namespace player::testing {

std::string scene_json(std::uint32_t frames, const std::vector<std::uint32_t>& cues, const std::string& fill,
                       double width, double height) {
  return fmt::format(R"({{"scene":{{"name":"s","frames":{},"width":{},"height":{},"fill_color":"{}",)"
                     R"("cues":[{}],"children":[]}},"nodes":[]}})",
                     frames, width, height, fill, fmt::join(cues, ","));
}

std::string sequence_json(const std::vector<std::string>& scenes) {
  return fmt::format("[{}]", fmt::join(scenes, ","));
}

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

void write_package(const std::filesystem::path& path, const std::vector<std::string>& scene_texts,
                   std::uint32_t fps) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr) << "zip_open " << error;
  // libzip reads the sources at zip_close, so the texts must live until then.
  std::vector<std::string> texts = scene_texts;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < texts.size(); ++i) names.push_back(fmt::format("\"scenes/s{}.json\"", i));
  texts.push_back(fmt::format(R"({{"scenes":[{}],"fps":{},"image_map":{{}}}})", fmt::join(names, ","), fps));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string name = i + 1 < texts.size() ? fmt::format("scenes/s{}.json", i) : "tvpackage.json";
    zip_source_t* source = zip_source_buffer(archive, texts[i].data(), texts[i].size(), 0);
    ASSERT_NE(source, nullptr);
    ASSERT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8), 0) << zip_strerror(archive);
  }
  ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
}

}  // namespace player::testing
