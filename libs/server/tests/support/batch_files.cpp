/*
 * Helpers for checking files in tests: they build paths and expected names, list directories and
 * read image dimensions straight from a PNG header.
 */
#include "support/batch_files.hpp"

#include "base/fs.hpp"
#include "test_paths.hpp"

#include <fmt/format.h>

#include <system_error>

namespace server::testing {

std::filesystem::path data_file(std::string_view name) {
  return std::filesystem::path(test_paths::test_data()) / name;
}

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  // Taking the error code keeps an unopenable directory from throwing; the loop then has nothing
  // to visit.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    names.insert(entry.path().filename());
  return names;
}

std::set<std::string> frame_names(std::uint32_t first, std::uint32_t last, std::string_view extension) {
  std::set<std::string> names;
  for (std::uint32_t i = first; i <= last; ++i) names.insert(fmt::format("frame{}{}", i, extension));
  return names;
}

std::optional<PngSize> png_size(const std::filesystem::path& path) {
  const auto bytes = base::fs::read_regular_file(path);
  // The explicit length 16 keeps the embedded zero bytes, where a plain literal would end early.
  constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  if (!bytes || bytes->size() < 24 || std::string_view(*bytes).substr(0, 16) != kSignature)
    return std::nullopt;
  // Most significant byte first: 00 00 01 40 gives 320.
  const auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>((*bytes)[at + i]);
    return v;
  };
  return PngSize{be32(16), be32(20)};
}

}  // namespace server::testing
