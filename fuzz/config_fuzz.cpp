// The project configuration (TOML). The reader takes a path, so each input goes through one file.
#include "server/config.hpp"

#include "base/fs.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace {

std::optional<base::fs::TempDirGuard> directory;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto created = base::fs::TempDirGuard::create("tarnivolk-config-fuzz-");
  if (!created) std::abort();
  directory.emplace(std::move(*created));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = directory->path() / "tarnivolk.toml";
  if (!base::fs::write_file_atomic(path, std::string_view(reinterpret_cast<const char*>(data), size)))
    std::abort();
  (void)server::config::ProjectConfig::load(path);
  return 0;
}
