#pragma once

// Which path and method reach which handler, the token check in front of every route, and the static
// front end behind them. Routing is a plain function of (state, request): tests call it without sockets.

#include "server/service/http.hpp"
#include "server/service/state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

namespace server::service {

/// The query record of the token check.
struct TokenQuery {
  std::optional<std::string> token;

  static constexpr std::string_view kName = "TokenQuery";
  static constexpr auto fields() { return std::tuple{field("token", &TokenQuery::token)}; }
};

/// A route handler: its own copy of the state, the request, and the path parameter (the decoded text of
/// the `{n}` segment, empty for routes without one).
using Handler = boost::asio::awaitable<Outcome> (*)(AppState state, Request request, std::string param);

struct Route {
  http::verb method;
  std::string_view path;  // exact, or ending in "/{n}": one further non-empty segment
  Handler handler;
};

/// Every route, in registration order. Each one sits behind auth_layer.
[[nodiscard]] std::span<const Route> routes();

/// The token check. nullopt passes the request on; otherwise the refusal to answer with: 400 when the
/// query cannot be read (the `token` key twice), 401 with an empty body when the token is missing, empty
/// or wrong. Nothing is logged: the query carries the token.
[[nodiscard]] std::optional<Response> auth_layer(const AppState& state, const Request& request);

/// The checks of every request before routing, for the service on `port`. HTTP/1.1 needs exactly one
/// Host field (400 otherwise). A request that changes something (any method but GET and HEAD) and the
/// WebSocket upgrade, which runs scenes, must come from the service's own page: a Host of localhost,
/// 127.0.0.1 or [::1] on `port`, and an Origin, when there is one, of http:// and such a host and port
/// (403 otherwise). So a page of another site cannot use the token once it leaks, not even through a name
/// of its own that resolves to 127.0.0.1. nullopt passes the request on.
[[nodiscard]] std::optional<Response> admit(const Request& request, std::uint16_t port);

/// Compares in time that depends on `expected`'s length only, so the answer time tells nothing about
/// how much of a guess was right.
[[nodiscard]] bool token_matches(std::string_view given, std::string_view expected);

/// Answers one request: a matching route behind the token check, else the static files of `assets_dir`
/// (canonical). A handler that throws answers 500.
[[nodiscard]] boost::asio::awaitable<Outcome> route(const AppState& state,
                                                    const std::filesystem::path& assets_dir, Request request);

}  // namespace server::service
