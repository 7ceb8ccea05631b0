#pragma once

#include "server/service/http.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string_view>

namespace server::service {

/// Serves the front end from `assets_dir` (canonical): a directory's index.html, a 307 to add the slash
/// of a directory path (query kept), 404 with an empty body for anything missing or refused. Only files
/// whose canonical path lies under `assets_dir` are served, so neither ".." nor a symbolic link leads out.
/// The file is read on the blocking pool.
[[nodiscard]] boost::asio::awaitable<Response> serve_static(const std::filesystem::path& assets_dir,
                                                            const Request& request);

/// The content type for a file name's extension; application/octet-stream when unknown.
[[nodiscard]] std::string_view content_type_for(const std::filesystem::path& file);

}  // namespace server::service
