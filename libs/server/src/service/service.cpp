#include "server/service/service.hpp"

#include "base/work_folders.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "server/runtime.hpp"
#include "server/service/router.hpp"
#include "server/service/watcher.hpp"
#include "service/default_web_dist.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/write.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

namespace server::service {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

constexpr std::string_view kTarget = "server::service";

std::string error_text(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() && ec.value() > 0
             ? base::text::os_error_text(ec.value())
             : ec.message();
}

// Bytes asked of the socket at a time. Whatever a request holds, the parser keeps only a bounded part of
// it unread.
constexpr std::size_t kReadSize = 64 * 1024;

// How long a refused peer may go on sending before it is cut off: long enough for the refusal to reach a
// client that is still writing its request, instead of being lost to the reset of an early close.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 1024 * 1024;

enum class ReadOutcome { request, refused, closed };

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Reads the next request of the connection into `reader`: what `buffer` holds already, then whatever
// arrives, each phase under its time limit and the whole under the request's own.
net::awaitable<ReadOutcome> read_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                         RequestReader& reader, const ConnectionLimits& limits, bool first) {
  using clock = std::chrono::steady_clock;
  // A new connection has its header time from the start; a kept-alive one may idle until a byte comes.
  bool started = first || buffer.size() > 0;
  clock::time_point start = clock::now();
  std::size_t received = buffer.size();
  bool continued = false;
  const auto request_deadline = [&] {
    const auto allowance = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(
        static_cast<double>(received) / static_cast<double>(std::max<std::size_t>(limits.min_rate, 1))));
    return start + limits.request_timeout + allowance;
  };
  for (;;) {
    if (buffer.size() > 0) {
      const auto data = buffer.data();
      buffer.consume(reader.feed(std::string_view(static_cast<const char*>(data.data()), data.size())));
    }
    if (reader.status() == RequestReader::Status::complete) co_return ReadOutcome::request;
    if (reader.status() == RequestReader::Status::refused) co_return ReadOutcome::refused;
    // The header's time is one total; a body's is renewed with each part that arrives; the request's
    // bounds both.
    if (!started) {
      stream.expires_after(limits.idle_timeout);
    } else {
      const auto phase =
          reader.header_done() ? clock::now() + limits.body_timeout : start + limits.header_timeout;
      stream.expires_at(std::min(phase, request_deadline()));
    }
    if (reader.header_done() && !continued && reader.expects_continue()) {
      // The client waits for this before it sends the body.
      continued = true;
      auto [ec, n] =
          co_await net::async_write(stream, net::buffer(kContinue), net::as_tuple(net::use_awaitable));
      if (ec) co_return ReadOutcome::closed;
    }
    auto [ec, n] =
        co_await stream.async_read_some(buffer.prepare(kReadSize), net::as_tuple(net::use_awaitable));
    if (ec) {
      if (ec == beast::error::timeout)
        TV_DEBUG(kTarget, "connection timed out",
                 base::log::field("waiting_for", !started               ? "request"
                                                 : reader.header_done() ? "body"
                                                                        : "headers"));
      co_return ReadOutcome::closed;
    }
    buffer.commit(n);
    received += n;
    if (!started) {
      started = true;
      start = clock::now();
    }
  }
}

// Answers a request that cannot be read and closes. The peer may still be writing: read on for a while
// and drop what comes, so that closing with unread input does not reset the connection before the answer
// is read.
net::awaitable<void> refuse(beast::tcp_stream& stream, Response refusal) {
  stream.expires_after(kLingerTime);
  auto [ec, n] = co_await http::async_write(stream, refusal, net::as_tuple(net::use_awaitable));
  if (ec) co_return;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 16 * 1024> sink;
  for (std::size_t drained = 0; drained < kLingerBytes;) {
    auto [read_ec, read] =
        co_await stream.async_read_some(net::buffer(sink), net::as_tuple(net::use_awaitable));
    if (read_ec) break;
    drained += read;
  }
}

net::awaitable<void> serve_connection(beast::tcp_stream stream, AppState state, fs::path assets_dir,
                                      ConnectionLimits limits) {
  beast::flat_buffer buffer;
  boost::system::error_code port_error;
  const std::uint16_t port = stream.socket().local_endpoint(port_error).port();
  for (bool first = true;; first = false) {
    RequestReader reader(limits.header_limit, limits.body_limit);
    auto reading = read_request(stream, buffer, reader, limits, first);
    const ReadOutcome outcome = co_await std::move(reading);
    if (outcome == ReadOutcome::closed) co_return;
    if (outcome == ReadOutcome::refused) {
      auto refusing = refuse(stream, reader.refusal());
      co_await std::move(refusing);
      co_return;
    }
    stream.expires_never();  // a handler may take its time, and a takeover sets its own limits
    Request request = reader.release();
    if (auto refused = admit(request, port)) {
      auto [ec, n] = co_await http::async_write(stream, *refused, net::as_tuple(net::use_awaitable));
      if (ec || !refused->keep_alive()) break;
      continue;
    }
    auto routed = route(state, assets_dir, std::move(request));
    Outcome handled = co_await std::move(routed);
    if (auto* takeover = std::get_if<Takeover>(&handled)) {
      auto taken = (*takeover)(std::move(stream));
      co_await std::move(taken);
      co_return;
    }
    if (auto* streamed = std::get_if<Streamed>(&handled)) {
      auto writing = (*streamed)(stream);
      if (!co_await std::move(writing)) break;
      continue;
    }
    auto& response = std::get<Response>(handled);
    auto [ec, n] = co_await http::async_write(stream, response, net::as_tuple(net::use_awaitable));
    if (ec || !response.keep_alive()) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Accepting fails for want of descriptors (or memory) until other connections end: retry after a pause
// that grows while it lasts, as established servers do, instead of spinning.
constexpr auto kFirstAcceptPause = std::chrono::milliseconds(5);
constexpr auto kLongestAcceptPause = std::chrono::milliseconds(500);
constexpr auto kAcceptWarningInterval = std::chrono::seconds(10);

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
  if (const char* env = std::getenv("TARNIVOLK_WEB_DIST"); env && base::text::is_valid_utf8(env))
    chosen = env;
  std::error_code ec;
  fs::path canonical = fs::canonical(chosen, ec);
  if (ec)
    return base::fail(fmt::format("could not resolve web/dist ({}): {}",
                                  base::text::lossy_utf8(chosen.native()),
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

net::awaitable<void> serve(tcp::acceptor acceptor, AppState state, fs::path assets_dir,
                           ConnectionLimits limits) {
  const auto executor = co_await net::this_coro::executor;
  auto pause = kFirstAcceptPause;
  std::optional<std::chrono::steady_clock::time_point> warned;
  for (;;) {
    // Each connection gets a strand, so a takeover (WebSocket) may run a read and a write at once.
    tcp::socket socket(net::make_strand(executor));
    auto [ec] = co_await acceptor.async_accept(socket, net::as_tuple(net::use_awaitable));
    if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // At the limit every freed descriptor lets one accept through before the next fails: one warning
      // in a while says it all.
      const auto now = std::chrono::steady_clock::now();
      if (!warned || now - *warned >= kAcceptWarningInterval) {
        TV_LOG(base::log::Level::warn, kTarget, "accept failed", base::log::field("error", error_text(ec)));
        warned = now;
      }
      net::steady_timer timer(executor, pause);
      co_await timer.async_wait(net::as_tuple(net::use_awaitable));
      pause = std::min(pause * 2, kLongestAcceptPause);
      continue;
    }
    pause = kFirstAcceptPause;
    auto connection_executor = socket.get_executor();
    net::co_spawn(connection_executor,
                  serve_connection(beast::tcp_stream(std::move(socket)), state, assets_dir, limits),
                  [](std::exception_ptr error) {
                    if (!error) return;
                    // Whatever went wrong ends this connection only; the text never holds a target.
                    try {
                      std::rethrow_exception(error);
                    } catch (...) {
                      TV_LOG(base::log::Level::warn, kTarget, "connection failed",
                             base::log::field("error", base::current_exception_text()));
                    }
                  });
  }
}

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  const rlim_t previous = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  TV_DEBUG(kTarget, "raised the open file limit", base::log::field("from", previous),
           base::log::field("to", limit.rlim_max));
}

net::awaitable<base::Status> start_service(fs::path directory, config::ProjectConfig config,
                                           std::uint16_t port, std::string token) {
  TV_LOG(base::log::Level::info, kTarget, "serving project",
         base::log::field("directory", base::fs::display(directory)));
  auto assets_dir = resolve_assets_dir();
  if (!assets_dir) co_return base::fail(std::move(assets_dir).error());

  raise_open_file_limit();
  // What a killed run of the service (or of a command writing here) left half-written; a file another
  // process is still writing is held, and stays.
  if (const std::size_t removed = base::fs::remove_stale_temp_files("."); removed > 0)
    TV_LOG(base::log::Level::info, kTarget, "removed leftover temporary files",
           base::log::field("count", removed));
  // Likewise the work folders in TMPDIR of the program's jobs (the exports, render-video, scene runs and the
  // player); a folder a live process still works in is held, and stays.
  if (const std::size_t removed = base::fs::remove_stale_temp_dirs(base::work_folders::kAll); removed > 0)
    TV_LOG(base::log::Level::info, kTarget, "removed leftover work folders",
           base::log::field("count", removed));
  AppState state = AppState::create(std::move(config), std::move(token));
  auto watch = start_file_watcher(state);
  if (auto watching = co_await std::move(watch); !watching) co_return base::fail(std::move(watching).error());

  // The connections run on the runtime's workers, which outlive a task that throws; the main thread only
  // waits here.
  auto acceptor = bind_loopback(runtime::current().workers(), port);
  if (!acceptor) co_return base::fail(std::move(acceptor).error());
  // With port 0 the system chose one; the banner shows where the service really is.
  const std::uint16_t bound = acceptor->local_endpoint().port();
  print_banner(bound, *state.token);
  TV_LOG(base::log::Level::info, kTarget, fmt::format("listening at http://localhost:{}/", bound));

  auto serving = net::co_spawn(runtime::current().workers(),
                               serve(std::move(*acceptor), std::move(state), std::move(*assets_dir)),
                               net::use_awaitable);
  co_await std::move(serving);
  co_return base::Status{};  // the listener stopped accepting connections
}

}  // namespace server::service
