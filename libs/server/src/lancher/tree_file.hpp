#pragma once

// The file into which a scene run writes its animation. Its name is predictable, so it lies in a directory
// of the run's own, which nobody else may enter, and it is read only when it is a regular file.

#include "base/fs.hpp"
#include "base/result.hpp"

#include <filesystem>
#include <string>

namespace server::lancher {

/// A new private directory for one run under the temporary directory (mode 0700, never an existing entry,
/// so nothing planted under a guessed name is taken). The guard removes it, tree file and all, when the
/// run lets it go, and an interrupt removes it too.
[[nodiscard]] base::Result<base::fs::TempDirGuard> create_run_dir();

/// Reads the whole file as UTF-8 text without following a symbolic link, and only when it is a regular
/// file: anything else reads as an error, never as an animation.
[[nodiscard]] base::Result<std::string> read_tree_file(const std::filesystem::path& path);

}  // namespace server::lancher
