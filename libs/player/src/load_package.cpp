#include "player/load_package.hpp"

namespace player::open {

base::Result<LoadedPackage> load_package(const std::filesystem::path& path) {
  return base::fail("cannot open " + path.string() + ": package loading is not available yet");
}

}  // namespace player::open
