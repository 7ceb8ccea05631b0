#pragma once

// The `open` subcommand: prepares a project directory and hands it to the web service.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace server {

/// Checks that `directory` holds tarnivolk.toml, loads it, loads its fonts and aliases (relative font
/// directories against the start directory), enters the directory, settles the token (`token`, else a
/// new one) and serves until the process ends. Failures print "error: ..." and exit with status 1.
boost::asio::awaitable<void> run_serve(std::uint16_t port, std::optional<std::string> token,
                                       std::filesystem::path directory);

/// 32 letters and digits, each uniform over the 62, from the system's cryptographic source.
[[nodiscard]] std::string generate_token();

}  // namespace server
