#pragma once

// The file into which a scene run writes its animation. Its name is predictable and it lies in a shared
// temporary directory, so it is removed before the run and read only when it is a regular file of ours.

#include "base/result.hpp"

#include <filesystem>
#include <string>

namespace server::lancher {

/// Reads the whole file as UTF-8 text without following a symbolic link, and only when it is a regular
/// file owned by the effective user: a planted file or link reads as an error, never as an animation.
[[nodiscard]] base::Result<std::string> read_tree_file(const std::filesystem::path& path);

/// Removes the file; a missing file is no error. Never follows a link (unlink removes the link itself).
void remove_tree_file(const std::filesystem::path& path);

}  // namespace server::lancher
