#include "server/service/router.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "server/export/package.hpp"
#include "server/export/pdf.hpp"
#include "server/export/video.hpp"
#include "server/service/files.hpp"
#include "server/service/frames.hpp"
#include "server/service/session.hpp"
#include "service/static_files.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

#include <array>
#include <exception>

namespace server::service {
namespace {

namespace net = boost::asio;
using http::verb;

// The one place where handlers are registered. `/ws` answers with a Takeover (the WebSocket upgrade).
constexpr std::array kRoutes{
    Route{verb::get, "/ws", ws_handler},
    Route{verb::get, "/ls", ls_handler},
    Route{verb::get, "/file", file_handler},
    Route{verb::put, "/file", file_save_handler},
    Route{verb::post, "/new-file", new_file_handler},
    Route{verb::post, "/new-dir", new_dir_handler},
    Route{verb::get, "/frame/{n}", frame_handler},
    Route{verb::get, "/frames", frames_handler},
    Route{verb::get, "/tree/{n}", tree_handler},
    Route{verb::get, "/trees", trees_handler},
    Route{verb::get, "/node-bounds", node_bounds_handler},
    Route{verb::post, "/export-video", video_export::export_handler},
    Route{verb::post, "/export-seq-video", video_export::export_seq_video_handler},
    Route{verb::post, "/export-player", package::export_player_handler},
    Route{verb::post, "/export-pdf", pdf_export::export_pdf_handler},
};

constexpr std::string_view kParam = "/{n}";

// Matches `path` against a route pattern; on a match with a parameter, `param` is its raw text.
bool matches(std::string_view pattern, std::string_view path, std::string_view& param) {
  if (!pattern.ends_with(kParam)) return pattern == path;
  const std::string_view prefix = pattern.substr(0, pattern.size() - kParam.size() + 1);  // keeps the "/"
  if (!path.starts_with(prefix)) return false;
  param = path.substr(prefix.size());
  return !param.empty() && param.find('/') == std::string_view::npos;
}

// `authority` is host[:port] with a loopback host (any case) and, when present, `port`. Without a port it
// names the scheme's default, 80; `bare_name` accepts that for the Host field, where it can only come from
// a client that is not a browser (a browser names any other port) and could as well send the right one:
// the host name, which a rebound DNS name changes, is what matters.
bool loopback_authority(std::string_view authority, std::uint16_t port, bool bare_name) {
  std::string_view host = authority;
  std::optional<std::string_view> given_port;
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = authority.substr(0, colon);
    given_port = authority.substr(colon + 1);
  }
  const bool loopback = boost::beast::iequals(host, "localhost") || host == "127.0.0.1" || host == "[::1]";
  if (!loopback) return false;
  if (!given_port) return bare_name || port == 80;
  if (given_port->empty() || given_port->size() > 5) return false;
  unsigned value = 0;
  for (char c : *given_port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value == port;
}

}  // namespace

std::optional<Response> admit(const Request& request, std::uint16_t port) {
  const std::size_t hosts = request.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && request.version() == 11)) {
    Response refused = text_response(request, http::status::bad_request, "missing or repeated Host header");
    refused.keep_alive(false);  // a client that breaks the protocol gets no second request
    return refused;
  }
  const bool changes_state = (request.method() != verb::get && request.method() != verb::head) ||
                             target_path(request.target()) == "/ws";
  if (!changes_state) return std::nullopt;
  if (!loopback_authority(request[http::field::host], port, true)) {
    TV_DEBUG("server::service", "request for another host refused",
             base::log::field("host", base::text::lossy_utf8(request[http::field::host])));
    return text_response(request, http::status::forbidden, "forbidden: the request names another host");
  }
  const std::size_t origins = request.count(http::field::origin);
  if (origins == 0) return std::nullopt;  // not from a browser page
  const std::string_view origin = request[http::field::origin];
  constexpr std::string_view kScheme = "http://";
  const bool same = origins == 1 && origin.size() > kScheme.size() &&
                    boost::beast::iequals(origin.substr(0, kScheme.size()), kScheme) &&
                    loopback_authority(origin.substr(kScheme.size()), port, false);
  if (same) return std::nullopt;
  TV_DEBUG("server::service", "request from another origin refused",
           base::log::field("origin", base::text::lossy_utf8(origin)));
  return text_response(request, http::status::forbidden, "forbidden: the request comes from another origin");
}

std::span<const Route> routes() {
  return kRoutes;
}

bool token_matches(std::string_view given, std::string_view expected) {
  // Every byte of `expected` is visited whatever `given` holds; differences are OR-ed, never branched on.
  unsigned difference = given.size() != expected.size() ? 1u : 0u;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const unsigned char other = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    difference |= static_cast<unsigned char>(expected[i]) ^ other;
  }
  return difference == 0;
}

std::optional<Response> auth_layer(const AppState& state, const Request& request) {
  auto query = service::query<TokenQuery>(request);
  if (!query) return std::move(query).error();
  if (query->token && token_matches(*query->token, *state.token)) return std::nullopt;
  return text_response(request, http::status::unauthorized);
}

net::awaitable<Outcome> route(const AppState& state, const std::filesystem::path& assets_dir,
                              Request request) {
  const std::string_view path = target_path(request.target());
  const Route* found = nullptr;
  bool path_known = false;
  std::string_view param;
  for (const Route& candidate : kRoutes) {
    std::string_view candidate_param;
    if (!matches(candidate.path, path, candidate_param)) continue;
    path_known = true;
    if (candidate.method == request.method()) {
      found = &candidate;
      param = candidate_param;
      break;
    }
  }
  if (!path_known) co_return co_await serve_static(assets_dir, request);

  if (auto refused = auth_layer(state, request)) co_return std::move(*refused);
  if (!found) {
    Response refused = text_response(request, http::status::method_not_allowed);
    std::string allow;
    for (const Route& candidate : kRoutes) {
      std::string_view ignored;
      if (!matches(candidate.path, path, ignored)) continue;
      if (!allow.empty()) allow += ", ";
      allow += std::string(http::to_string(candidate.method));
    }
    refused.set(http::field::allow, allow);
    co_return refused;
  }

  std::string decoded_param = percent_decode(param, false);
  const bool keep_alive = request.keep_alive();
  const unsigned version = request.version();
  try {
    auto handled = found->handler(state, std::move(request), std::move(decoded_param));
    co_return co_await std::move(handled);
  } catch (...) {
    // The route is named, never the target: its query holds the token.
    TV_LOG(base::log::Level::error, "server::service", "request handler failed",
           base::log::field("route", found->path), base::log::field("error", base::current_exception_text()));
  }
  Response failed(http::status::internal_server_error, version);
  failed.keep_alive(keep_alive);
  failed.set(http::field::content_type, "text/plain; charset=utf-8");
  failed.body() = "internal error";
  failed.prepare_payload();
  co_return failed;
}

}  // namespace server::service
