#pragma once

// The scene runs of the sequence exports: each scene file of a sequence through Python into a JSON
// animation file, one after the other.

#include "base/result.hpp"
#include "server/export/shared.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace server::package {

/// Runs one scene file through Python into the animation file `json_path`, with standard output and standard
/// error captured. Errors: "failed to spawn python3: {}", "python3 exited with code {Some(n)|None}: {standard
/// error, trimmed}", "python3 did not produce output file". Abandoning the task kills the child.
[[nodiscard]] boost::asio::awaitable<base::Status> run_python_to_json(
    std::string scene, std::filesystem::path json_path, std::optional<std::filesystem::path> prologue,
    std::uint32_t fps);

/// Runs the scenes one after the other into "scene_{i}.json" of `dir` and gives those paths in order; the
/// first failure stops the rest: "Failed to process '{scene}': {error}" (500).
[[nodiscard]] boost::asio::awaitable<exports::ExportStep<std::vector<std::filesystem::path>>>
run_sequence_scenes(std::vector<std::string> scenes, std::filesystem::path dir,
                    std::optional<std::filesystem::path> prologue, std::uint32_t fps);

}  // namespace server::package
