#pragma once

// The `open` subcommand: prepares a project directory and hands it to the web service.

#include "base/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace server {

/// Checks that `directory` holds tarnivolk.toml, loads it, loads its fonts and aliases (relative font
/// directories against the start directory), enters the directory, settles the token (`token`, else a
/// new one) and serves until the process ends. A failure prints "error: ..." and gives the exit status 1.
[[nodiscard]] boost::asio::awaitable<int> run_serve(std::uint16_t port, std::optional<std::string> token,
                                                    std::filesystem::path directory);

/// 32 letters and digits, each uniform over the 62, from the system's cryptographic source; fails with
/// "cannot draw a random token: {}" without it.
[[nodiscard]] base::Result<std::string> draw_token();

/// As draw_token, for a source that cannot fail; throws std::runtime_error when it does.
[[nodiscard]] std::string generate_token();

}  // namespace server
