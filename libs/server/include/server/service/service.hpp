#pragma once

// Start-up of the web service: the assets directory, the shared state, the listener on 127.0.0.1, the
// banner, and the accept loop that serves every connection on its own strand.

#include "base/result.hpp"
#include "server/config.hpp"
#include "server/service/http.hpp"
#include "server/service/state.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace server::service {

/// Serves the project in the current directory until the process ends. `directory` (as typed) only
/// names it in the first log event. Before serving it removes the temporary files that killed processes
/// left in the project (base::fs::remove_stale_temp_files). Fails, for the caller to report, when it
/// cannot start: an unresolvable assets directory (before anything is bound), the file watcher, or the
/// port; succeeds only when the listener stops accepting connections.
[[nodiscard]] boost::asio::awaitable<base::Status> start_service(std::filesystem::path directory,
                                                                 config::ProjectConfig config,
                                                                 std::uint16_t port, std::string token);

/// The six banner lines with the front end's address; the one place the token is shown.
[[nodiscard]] std::string banner_text(std::uint16_t port, std::string_view token);
/// Writes banner_text to standard output and flushes it.
void print_banner(std::uint16_t port, std::string_view token);

/// The web assets directory, canonical: TARNIVOLK_WEB_DIST when set and valid UTF-8, else the front end
/// of the source tree. The error is the start-up message without "error: ":
/// "could not resolve web/dist ({directory as chosen}): {system error}".
[[nodiscard]] base::Result<std::filesystem::path> resolve_assets_dir();

/// A listener on 127.0.0.1 only (port 0 picks a free one). The error names the address.
[[nodiscard]] base::Result<boost::asio::ip::tcp::acceptor> bind_loopback(
    const boost::asio::any_io_executor& executor, std::uint16_t port);

/// What a connection may take before it is refused or closed. A peer that runs out of time is closed
/// without an answer.
struct ConnectionLimits {
  std::size_t header_limit = kHeaderLimit;  // request line, headers and trailers
  std::size_t body_limit = kBodyLimit;
  /// For a request's line and headers, counted from the connection or, on a kept-alive connection,
  /// from the request's first byte.
  std::chrono::milliseconds header_timeout{30'000};
  /// For a kept-alive connection to start its next request.
  std::chrono::milliseconds idle_timeout{60'000};
  /// For each further part of a body that has begun.
  std::chrono::milliseconds body_timeout{30'000};
  /// For a whole request, its line, headers and body, counted like header_timeout; every `min_rate`
  /// bytes that arrive add a second. A request sent at that rate or faster always gets through, while one
  /// trickled in byte by byte cannot hold its connection, and so a descriptor, for long.
  std::chrono::milliseconds request_timeout{30'000};
  std::size_t min_rate = 16 * 1024;
};

/// Accepts connections until the listener is closed; each one is served concurrently. While the process
/// is out of descriptors it pauses briefly between attempts and goes on once some are free.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor acceptor, AppState state,
                                   std::filesystem::path assets_dir, ConnectionLimits limits = {});

/// Raises the soft limit on open descriptors to the hard one, so that the service runs out of them as
/// late as the system allows. Failure changes nothing.
void raise_open_file_limit();

}  // namespace server::service
