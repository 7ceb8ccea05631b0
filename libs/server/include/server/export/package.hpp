#pragma once

// The package export of a sequence (POST /export-player): every scene file runs through Python into a JSON
// animation in a private work directory, and the package writer packs those animations and their images
// into "exports/{name}.tvpkg".

#include "server/export/shared.hpp"
#include "server/service/http.hpp"
#include "server/service/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace server::package {

/// The request body: an object with all three fields (others ignored, a repeated one refused), or an
/// array of the three values in this order.
struct ExportPlayerParams {
  std::string seq_path;  // the sequence file, relative to the project directory
  std::string filename;  // the package's name inside "exports"; ".tvpkg" is appended when missing
  std::uint32_t fps = 0;  // for the scene runs and the manifest; 0 counts as 1

  static constexpr std::string_view kName = "ExportPlayerParams";
  static constexpr auto fields() {
    return std::tuple{service::field("seq_path", &ExportPlayerParams::seq_path),
                      service::field("filename", &ExportPlayerParams::filename),
                      service::field("fps", &ExportPlayerParams::fps)};
  }
  friend bool operator==(const ExportPlayerParams&, const ExportPlayerParams&) = default;
};

/// The job of the blocking pool: writes the package and gives its path as text. "Failed to create
/// package: {}" with the writer's message, "Package task panicked: {}" when the job breaks down.
[[nodiscard]] exports::ExportStep<std::string> write_package(
    const std::vector<std::filesystem::path>& scene_jsons, std::uint32_t fps,
    const std::filesystem::path& output);

/// Everything after the body has been read: the shared steps, the job, and the answer. The work directory is
/// gone before this completes, whatever the outcome, and also when the task is abandoned part-way.
[[nodiscard]] boost::asio::awaitable<exports::ExportAnswer> export_player(service::AppState state,
                                                                          ExportPlayerParams params);

/// The route: the JSON body (refused by the extractor with its own status), then export_player, answered
/// as JSON.
[[nodiscard]] boost::asio::awaitable<service::Outcome> export_player_handler(service::AppState state,
                                                                            service::Request request,
                                                                            std::string param);

}  // namespace server::package
