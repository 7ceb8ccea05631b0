// Presentation packages from arbitrary bytes. Each run gets a fresh directory: the package file goes in
// it and TMPDIR points at a folder inside it, so the loader extracts there. Afterwards nothing may have
// appeared anywhere else in the fuzzer's own directory, every extracted entry must be a plain file or
// folder under the extraction directory, and once the package is dropped TMPDIR must be empty again.
#include "player/load_package.hpp"

#include "base/fs.hpp"
#include "scratch_dir.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;

std::optional<base::fs::TempDirGuard> directory;
fs::path root;  // canonical; holds only the run's directory while a run is under way

std::set<std::string> names(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) out.insert(entry.path().string());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  directory.emplace(fuzz_support::scratch_directory("tarnivolk-package-fuzz-"));
  root = fs::canonical(directory->path());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path run = root / "run";
  const fs::path tmp = run / "tmp";
  const fs::path package = run / "package.tvpkg";
  fs::create_directories(tmp);
  if (!base::fs::write_file_atomic(package, std::string_view(reinterpret_cast<const char*>(data), size)))
    std::abort();
  ::setenv("TMPDIR", tmp.c_str(), 1);
  const std::set<std::string> before = names(root);
  {
    auto loaded = player::open::load_package(package);
    if (loaded) {
      const fs::path extracted = loaded->temp_dir.path();
      if (extracted.parent_path() != tmp) __builtin_trap();
      for (const auto& entry : fs::recursive_directory_iterator(extracted)) {
        const auto type = entry.symlink_status().type();
        if (type != fs::file_type::regular && type != fs::file_type::directory) __builtin_trap();
      }
    } else if (loaded.error().message.empty()) {
      __builtin_trap();
    }
    // Everything new lies in the extraction directory.
    for (const std::string& name : names(root))
      if (!before.contains(name) && !(loaded && name.starts_with(loaded->temp_dir.path().string() + "/")) &&
          !(loaded && name == loaded->temp_dir.path().string()))
        __builtin_trap();
  }
  if (!fs::is_empty(tmp)) __builtin_trap();
  fs::remove_all(run);
  return 0;
}
