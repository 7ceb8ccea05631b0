// The project configuration (TOML). The reader takes a path, so each input goes through one file.
#include "server/config.hpp"

#include "base/fs.hpp"
#include "scratch_dir.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace {

std::optional<base::fs::TempDirGuard> directory;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  directory.emplace(fuzz_support::scratch_directory("tarnivolk-config-fuzz-"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = directory->path() / "tarnivolk.toml";
  if (!base::fs::write_file_atomic(path, std::string_view(reinterpret_cast<const char*>(data), size)))
    std::abort();
  (void)server::config::ProjectConfig::load(path);
  return 0;
}
