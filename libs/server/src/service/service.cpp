#include "server/service/service.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "server/exit.hpp"
#include "server/service/router.hpp"
#include "server/service/watcher.hpp"
#include "service/default_web_dist.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

// g++ 12 takes the coroutine frame's own operator delete (Asio's recycling allocator) for a mismatch with
// the global new; the pair is Asio's and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace server::service {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

constexpr std::string_view kTarget = "server::service";

std::string error_text(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() && ec.value() > 0 ? base::text::os_error_text(ec.value())
                                                                              : ec.message();
}

[[noreturn]] void fail_start(std::string_view message) {
  std::fputs(fmt::format("error: {}\n", message).c_str(), stderr);
  exit_process(1);
}

// A response the connection loop writes itself, for a request that never reached the router.
Response plain(http::status status, std::string_view body) {
  Response response(status, 11);
  response.keep_alive(false);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::string(body);
  response.prepare_payload();
  return response;
}

net::awaitable<void> serve_connection(beast::tcp_stream stream, AppState state, fs::path assets_dir) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    boost::system::error_code ec;
    co_await http::async_read(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      // A request that cannot be read is answered once and the connection closed; a peer that went away
      // is simply let go.
      std::optional<Response> refusal;
      if (ec == http::error::body_limit)
        refusal = plain(http::status::payload_too_large, "request body too large");
      else if (ec.category() == make_error_code(http::error::bad_target).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message)
        refusal = plain(http::status::bad_request, "malformed request");
      if (refusal) {
        boost::system::error_code ignored;
        co_await http::async_write(stream, *refusal, net::redirect_error(net::use_awaitable, ignored));
      }
      break;
    }
    auto routed = route(state, assets_dir, parser.release());
    Outcome outcome = co_await std::move(routed);
    if (auto* takeover = std::get_if<Takeover>(&outcome)) {
      auto taken = (*takeover)(std::move(stream));
      co_await std::move(taken);
      co_return;
    }
    auto& response = std::get<Response>(outcome);
    co_await http::async_write(stream, response, net::redirect_error(net::use_awaitable, ec));
    if (ec || !response.keep_alive()) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

std::string banner_text(std::uint16_t port, std::string_view token) {
  return fmt::format(
      "\n"
      "  \x1b[1m\x1b[95mTarni\x1b[0m\n"
      "  \x1b[1m\x1b[94m   volk\x1b[0m\n"
      "\n"
      "  \x1b[1m       http://localhost:{}/\x1b[0m\x1b[90m?token={}\x1b[0m\n"
      "\n",
      port, token);
}

void print_banner(std::uint16_t port, std::string_view token) {
  const std::string text = banner_text(port, token);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

base::Result<fs::path> resolve_assets_dir() {
  fs::path chosen = default_web_dist();
  if (const char* env = std::getenv("TARNIVOLK_WEB_DIST"); env && base::text::is_valid_utf8(env)) chosen = env;
  std::error_code ec;
  fs::path canonical = fs::canonical(chosen, ec);
  if (ec)
    return base::fail(fmt::format("could not resolve web/dist ({}): {}", base::text::lossy_utf8(chosen.native()),
                                  base::text::os_error_text(ec.value())));
  return canonical;
}

base::Result<tcp::acceptor> bind_loopback(const net::any_io_executor& executor, std::uint16_t port) {
  const tcp::endpoint endpoint(net::ip::address_v4::loopback(), port);
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  if (!acceptor.open(endpoint.protocol(), ec)) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return base::fail(fmt::format("could not listen on 127.0.0.1:{}: {}", port, error_text(ec)));
  return acceptor;
}

net::awaitable<void> serve(tcp::acceptor acceptor, AppState state, fs::path assets_dir) {
  const auto executor = co_await net::this_coro::executor;
  for (;;) {
    // Each connection gets a strand, so a takeover (WebSocket) may run a read and a write at once.
    tcp::socket socket(net::make_strand(executor));
    boost::system::error_code ec;
    co_await acceptor.async_accept(socket, net::redirect_error(net::use_awaitable, ec));
    if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors, for example: wait a little instead of spinning.
      TV_LOG(base::log::Level::warn, kTarget, "accept failed", base::log::field("error", error_text(ec)));
      net::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
      continue;
    }
    auto connection_executor = socket.get_executor();
    net::co_spawn(connection_executor, serve_connection(beast::tcp_stream(std::move(socket)), state, assets_dir),
                  [](std::exception_ptr error) {
                    if (!error) return;
                    try {
                      std::rethrow_exception(error);
                    } catch (...) {
                      TV_LOG(base::log::Level::warn, kTarget, "connection failed",
                             base::log::field("error", base::current_exception_text()));
                    }
                  });
  }
}

net::awaitable<void> start_service(fs::path directory, config::ProjectConfig config, std::uint16_t port,
                                   std::string token) {
  TV_LOG(base::log::Level::info, kTarget, "serving project",
         base::log::field("directory", base::text::lossy_utf8(directory.native())));
  auto assets_dir = resolve_assets_dir();
  if (!assets_dir) fail_start(assets_dir.error().message);

  AppState state = AppState::create(std::move(config), std::move(token));
  if (auto watching = start_file_watcher(state); !watching) fail_start(watching.error().message);

  auto acceptor = bind_loopback(co_await net::this_coro::executor, port);
  if (!acceptor) fail_start(acceptor.error().message);
  // With port 0 the system chose one; the banner shows where the service really is.
  const std::uint16_t bound = acceptor->local_endpoint().port();
  print_banner(bound, *state.token);
  TV_LOG(base::log::Level::info, kTarget, fmt::format("listening at http://localhost:{}/", bound));

  auto serving = serve(std::move(*acceptor), std::move(state), std::move(*assets_dir));
  co_await std::move(serving);
  fail_start("the listener stopped accepting connections");
}

}  // namespace server::service
