#pragma once

// `tarnivolk init DIRECTORY`: turns a directory into a new project without ever overwriting anything.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <filesystem>
#include <string_view>

namespace server {

struct ProjectTemplate {
  std::string_view path;      // relative to the project directory
  std::string_view contents;  // written byte for byte
};

inline constexpr std::array<std::string_view, 2> PROJECT_DIRS{"scenes", "sequences"};

inline constexpr std::array<ProjectTemplate, 4> PROJECT_TEMPLATES{{
    {"tarnivolk.toml",
     "fps = 24\n\n# Prologue is automatically included into any scene file\nprologue = \"prologue.py\"\n"},
    {"prologue.py",
     "from tarnivolk import *\n\nset_default_scene(width=300, height=200, color=\"white\", "
     "cue_at_start=True)\n"},
    {"scenes/scene1.tvpy", "with Scene():\n    stext(\"Hello world!\").fade_out()\n"},
    {"sequences/sequence1.tvsq", "{\n  \"scene_files\": [\n    \"scenes/scene1.tvpy\"\n  ]\n}\n"},
}};

/// Creates `directory` (with missing parents), PROJECT_DIRS inside it and each of PROJECT_TEMPLATES
/// that is not there yet, reporting each step in colour. A starter file whose name is taken by an entry
/// of any kind, a dangling symbolic link included, is kept and reported with a warning. A directory or
/// file that cannot be created is reported and gives the status 1 (0 when all is done). Runs its
/// file-system work on the current runtime's blocking pool.
boost::asio::awaitable<int> run_init(std::filesystem::path directory);

}  // namespace server
