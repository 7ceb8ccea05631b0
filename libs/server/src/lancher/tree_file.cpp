/*
 * Fixes the folder kind for run directories and the options for reading a tree file.
 */
#include "lancher/tree_file.hpp"

#include "base/work_folders.hpp"

namespace server::lancher {

base::Result<base::fs::TempDirGuard> create_run_dir() {
  return base::fs::TempDirGuard::create(base::work_folders::kSceneRun);
}

base::Result<std::string> read_tree_file(const std::filesystem::path& path) {
  auto text = base::fs::read_file(path, {.utf8 = true, .follow_links = false});
  // Passes on only the inner error of read_file's failure.
  if (!text) return base::fail(std::move(text).error().error);
  return std::move(*text);
}

}  // namespace server::lancher
