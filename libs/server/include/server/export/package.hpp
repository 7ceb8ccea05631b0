#pragma once

// The package export of a sequence (POST /export-player): every scene file runs through Python into a JSON
// animation in a private work directory, and the package writer packs those animations and their images
// into "exports/{name}.tvpkg".

#include "server/export/shared.hpp"
#include "server/service/http.hpp"
#include "server/service/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace server::package {

/// The request body: an object with all three fields (others ignored, a repeated one refused), or an
/// array of the three values in this order.
struct ExportPlayerParams {
  std::string seq_path;   // the sequence file, relative to the project directory
  std::string filename;   // the package's name inside "exports"; ".tvpkg" is appended when missing
  std::uint32_t fps = 0;  // for the scene runs and the manifest; 0 counts as 1

  static constexpr std::string_view kName = "ExportPlayerParams";
  static constexpr auto fields() {
    return std::tuple{service::field("seq_path", &ExportPlayerParams::seq_path),
                      service::field("filename", &ExportPlayerParams::filename),
                      service::field("fps", &ExportPlayerParams::fps)};
  }
  friend bool operator==(const ExportPlayerParams&, const ExportPlayerParams&) = default;
};

/// Set once the client of an export has gone: its job stops at its next step and leaves no file. Null: never.
using StopFlag = std::shared_ptr<const std::atomic<bool>>;

/// Whether `stop` is set.
[[nodiscard]] bool stopped(const StopFlag& stop);

/// The failure of a job that stopped because its client has gone: nobody reads it.
[[nodiscard]] exports::ExportFailure stopped_failure();

/// The answer of a JSON-answering export, written as `run` gives it; when the client closes the connection
/// first, `run` is cancelled (a scene run killed, its `stop` set for the blocking job) and nothing is
/// answered. The connection is kept for a next request unless the client sent more while it waited.
[[nodiscard]] service::Outcome answer_while_connected(
    const service::Request& request,
    std::function<boost::asio::awaitable<exports::ExportAnswer>(StopFlag stop)> run);

/// The job of the blocking pool: writes the package and gives its path as text. "Failed to create
/// package: {}" with the writer's message, "Package task panicked: {}" when the job breaks down. The package
/// is put in its place only when `stop` is not set by then.
[[nodiscard]] exports::ExportStep<std::string> write_package(
    const std::vector<std::filesystem::path>& scene_jsons, std::uint32_t fps,
    const std::filesystem::path& output, const StopFlag& stop = {});

/// Everything after the body has been read: the shared steps, the job, and the answer. The work directory is
/// gone before this completes, whatever the outcome, and also when the task is abandoned part-way.
[[nodiscard]] boost::asio::awaitable<exports::ExportAnswer> export_player(service::AppState state,
                                                                          ExportPlayerParams params,
                                                                          StopFlag stop = {});

/// The route: the JSON body (refused by the extractor with its own status), then export_player, answered
/// as JSON while the client waits for it (answer_while_connected).
[[nodiscard]] boost::asio::awaitable<service::Outcome> export_player_handler(service::AppState state,
                                                                             service::Request request,
                                                                             std::string param);

}  // namespace server::package
