#include "player/create.hpp"

namespace player::create {

base::Status create_package(std::span<const std::filesystem::path> /*scene_json_paths*/, std::uint32_t /*fps*/,
                            const std::filesystem::path& output) {
  return base::fail("creating " + output.string() + ": package writing is not available yet");
}

}  // namespace player::create
