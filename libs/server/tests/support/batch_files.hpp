#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace server::testing {

/// A file of libs/server/tests/data.
[[nodiscard]] std::filesystem::path data_file(std::string_view name);

/// The names of the entries of `dir` (empty when it cannot be listed).
[[nodiscard]] std::set<std::string> names_in(const std::filesystem::path& dir);

/// "frame{first}.png" ... "frame{last}.png" (and ".json" for `extension` ".json").
[[nodiscard]] std::set<std::string> frame_names(std::uint32_t first, std::uint32_t last,
                                                std::string_view extension = ".png");

struct PngSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PngSize&, const PngSize&) = default;
};

/// The size in a PNG file's header; empty when the file is not a PNG.
[[nodiscard]] std::optional<PngSize> png_size(const std::filesystem::path& path);

}  // namespace server::testing
