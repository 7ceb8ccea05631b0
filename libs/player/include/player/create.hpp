#pragma once

// Presentation packages: a ZIP archive holding scene animations ("scenes/s{i}.json"), every image file they
// reference ("images/{n}.{ext}") and the manifest "tvpackage.json" that ties them together.

#include "base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace player::create {

/// The manifest of a package. Its JSON form has the keys "scenes", "fps" and "image_map", in this order.
struct PackageConfig {
  std::vector<std::string> scenes;               // scene entry names, in play order
  std::uint32_t fps = 0;                         // frames per second of playback
  std::map<std::string, std::string> image_map;  // image reference as the animation holds it -> entry name

  friend bool operator==(const PackageConfig&, const PackageConfig&) = default;
};

/// Compact JSON of the manifest.
[[nodiscard]] std::string to_json(const PackageConfig& config);

/// Reads a manifest: all three keys required, a repeated key refused, other keys ignored, nothing but white
/// space after the object. Errors are the JSON reader's, with their position.
[[nodiscard]] base::Result<PackageConfig> read_package_config(std::string_view text);

/// Writes a package at `output` from the animation files `scene_json_paths` (in play order), packing every
/// file that an image node's path can name, resolved against the current directory. The package is written
/// whole or not at all: a failure leaves no file at `output`. Blocking.
[[nodiscard]] base::Status create_package(std::span<const std::filesystem::path> scene_json_paths,
                                          std::uint32_t fps, const std::filesystem::path& output);

}  // namespace player::create
