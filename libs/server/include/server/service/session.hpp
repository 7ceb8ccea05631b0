#pragma once

// The WebSocket session: the browser's live channel. It sends the project's frames per second, starts and
// stops scene runs on request, and forwards their messages, configuration reloads and file changes.

#include "server/service/http.hpp"
#include "server/service/state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <string>

namespace server::service {

using WebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

/// Incoming messages above this size end the session as a receive error.
inline constexpr std::size_t kWebSocketMessageMax = std::size_t{64} << 20;

/// GET /ws: takes the connection over, answers the upgrade and runs handle_socket on it. A request that
/// is not a valid upgrade gets the WebSocket layer's own refusal; no session starts.
boost::asio::awaitable<Outcome> ws_handler(AppState state, Request request, std::string param);

/// Runs one session until the socket reports an error or its end, or a send fails. Every message the
/// connection's runs produce is forwarded in queue order; when the session ends, its kill channel closes
/// and so stops the runs still waiting on their child. Must run on the connection's strand.
boost::asio::awaitable<void> handle_socket(WebSocket ws, AppState state);

}  // namespace server::service
