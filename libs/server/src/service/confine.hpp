#pragma once

// The test that keeps what a request names inside a directory: the project for the file routes, the web
// assets for the static files.

#include <filesystem>

namespace server::service {

/// Whether `path` is `root` or lies below it, compared lexically; give both canonical to ask about the
/// file system.
[[nodiscard]] inline bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root) {
  const std::filesystem::path relative = path.lexically_relative(root);
  return !relative.empty() && *relative.begin() != "..";
}

}  // namespace server::service
