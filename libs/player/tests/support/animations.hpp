#pragma once

// Small animations and packages for the player's tests.

#include "engine/animdef.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace player::testing {

/// One scene record: `frames` frames of `width` × `height` filled with `fill`, with the given cues.
std::string scene_json(std::uint32_t frames, const std::vector<std::uint32_t>& cues = {},
                       const std::string& fill = "#ffffff", double width = 32, double height = 24);
/// A sequence of scene records as one animation's JSON text.
std::string sequence_json(const std::vector<std::string>& scenes);
engine::animdef::AnimationDef animation(const std::vector<std::string>& scenes);
/// Several animations, each given by its scene records.
std::vector<engine::animdef::AnimationDef> animations(const std::vector<std::vector<std::string>>& each);

/// Writes a package of these animation texts, in this order.
void write_package(const std::filesystem::path& path, const std::vector<std::string>& scene_texts,
                   std::uint32_t fps);

}  // namespace player::testing
