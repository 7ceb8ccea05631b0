#include "server/service/session.hpp"

#include "base/log.hpp"
#include "base/result.hpp"
#include "server/export/shared.hpp"
#include "server/lancher/launcher.hpp"
#include "server/lancher/messages.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace server::service {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using base::log::field;
using lancher::BuildProcessMsg;
using lancher::ClientMsg;

constexpr std::string_view kTarget = "server::service";

/// Each connection's queue of launcher messages: a run whose messages the socket cannot take fast
/// enough waits for room.
constexpr std::size_t kLauncherQueueCapacity = 64;

// The session's write queue. It holds no message of its own: a sender waits until the writer takes its
// message, so each source has at most one message beyond the one being written, and what waits stays in
// the source (the launcher queue, the broadcast rings, which keep their newest values).
using Outbox = net::experimental::channel<void(boost::system::error_code, std::string)>;

// Whether the session's end has asked this task of the session to stop.
net::awaitable<bool> stopping() {
  const auto state = co_await net::this_coro::cancellation_state;
  co_return state.cancelled() != net::cancellation_type::none;
}

net::awaitable<bool> write_text(WebSocket& ws, std::string json) {
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(net::buffer(json), net::as_tuple(net::use_awaitable));
  co_return !ec;
}

net::awaitable<void> post(Outbox& outbox, std::string json) {
  auto sending = outbox.async_send(boost::system::error_code{}, std::move(json), net::use_awaitable);
  co_await std::move(sending);
}

// What a run needs of the configuration at the time of the request.
struct RunSettings {
  std::optional<std::filesystem::path> prologue;
  std::uint32_t fps = 0;
};

RunSettings run_settings(const AppState& state) {
  auto [prologue, fps] = state.config->with([](const config::ProjectConfig& c) {
    return std::pair{c.prologue, c.fps};
  });
  return RunSettings{exports::prologue_path(prologue), fps};
}

// The connection's scene runs. Only the latest can still need stopping: every run request and every
// terminate stops the one before. The handle goes with the session, which stops a run still going.
struct Runs {
  const AppState& state;
  lancher::LauncherSender sender;  // kept for the session's whole life, so the queue never closes
  std::optional<lancher::RunHandle> current;

  void terminate() {
    TV_INFO(kTarget, "received Terminate request");
    if (current) current->stop();
  }

  void run(ClientMsg::Run request) {
    TV_INFO(kTarget, "received Run request", field("path", request.path), field("is_debug", request.debug));
    const std::size_t killed = current && current->running() ? 1 : 0;
    if (current) current->stop();
    TV_DEBUG(kTarget, "sent kill signal", field("killed_receivers", killed));
    RunSettings settings = run_settings(state);
    TV_DEBUG(kTarget, "subscribed new kill_rx, spawning run_python");
    current = lancher::run_python(std::move(request.path), std::move(settings.prologue), settings.fps,
                                  request.debug, sender, state.animation);
  }
};

// The one read loop: the browser's requests, until the stream ends or fails.
net::awaitable<void> read_requests(WebSocket& ws, Runs& runs) {
  std::string failure;
  try {
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, net::as_tuple(net::use_awaitable));
      if (ec) break;
      if (!ws.got_text()) continue;  // binary messages are not requests
      auto request = ClientMsg::parse(beast::buffers_to_string(buffer.data()));
      if (!request) continue;  // not a request: ignored without an answer
      if (auto* run = std::get_if<ClientMsg::Run>(&request->value))
        runs.run(std::move(*run));
      else
        runs.terminate();
    }
  } catch (...) {
    // A read that throws (out of memory for a large message) ends this session like a failed one.
    failure = base::current_exception_text();
  }
  if (co_await stopping()) co_return;  // the writer has ended the session
  if (!failure.empty()) TV_WARN(kTarget, "WebSocket read failed", field("error", failure));
  TV_INFO(kTarget, "WebSocket closed or errored - exiting handle_socket");
}

// The one writer: every message in the order the outbox hands them over, one write at a time.
net::awaitable<void> write_messages(WebSocket& ws, Outbox& outbox) {
  for (;;) {
    auto [ec, json] = co_await outbox.async_receive(net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    auto writing = write_text(ws, std::move(json));
    if (co_await std::move(writing)) continue;
    if (!co_await stopping()) TV_WARN(kTarget, "WebSocket send failed - exiting handle_socket");
    co_return;
  }
}

net::awaitable<void> forward_runs(channel::BoundedReceiver<BuildProcessMsg>& queue, Outbox& outbox) {
  for (;;) {
    auto receiving = queue.recv();
    auto message = co_await std::move(receiving);
    if (!message) co_return;  // cannot happen while the session holds its sender
    TV_DEBUG(kTarget, "forwarding message to WebSocket", field("kind", message->kind()));
    auto posting = post(outbox, message->to_json());
    co_await std::move(posting);
  }
}

// A broadcast's values as messages. A receiver that fell behind skips what it lost, without a word to
// the browser, and goes on with the oldest value its channel still holds.
template <class T, class ToMessage>
net::awaitable<void> forward_broadcast(channel::BroadcastReceiver<T>& receiver, Outbox& outbox,
                                       ToMessage to_message) {
  for (;;) {
    auto receiving = receiver.recv();
    auto value = co_await std::move(receiving);
    if (auto* received = std::get_if<T>(&value)) {
      auto posting = post(outbox, to_message(std::move(*received)).to_json());
      co_await std::move(posting);
    } else if (std::holds_alternative<channel::Closed>(value)) {
      // Nothing more comes from this source; the session goes on with the others.
      net::steady_timer never(co_await net::this_coro::executor, net::steady_timer::time_point::max());
      co_await never.async_wait(net::use_awaitable);
    }
  }
}

net::awaitable<void> accept_and_run(beast::tcp_stream stream, Request request, AppState state) {
  beast::get_lowest_layer(stream).expires_never();
  WebSocket ws(std::move(stream));
  ws.read_message_max(kWebSocketMessageMax);
  // No idle time-out and no keep-alive pings: a session lasts as long as its connection.
  ws.set_option(
      websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
  auto [ec] = co_await ws.async_accept(request, net::as_tuple(net::use_awaitable));
  if (ec) co_return;
  auto session = handle_socket(std::move(ws), std::move(state));
  co_await std::move(session);
}

}  // namespace

net::awaitable<Outcome> ws_handler(AppState state, Request request, std::string) {
  co_return Takeover([state = std::move(state), request = std::move(request)](beast::tcp_stream stream) {
    return accept_and_run(std::move(stream), request, state);
  });
}

net::awaitable<void> handle_socket(WebSocket ws, AppState state) {
  TV_INFO(kTarget, "WebSocket connection established");
  auto [sender, queue] = channel::bounded<BuildProcessMsg>(kLauncherQueueCapacity);
  // Subscribed before the greeting, so nothing broadcast meanwhile is missed.
  auto config_rx = state.config_tx.subscribe();
  auto file_rx = state.file_tx.subscribe();

  const std::uint32_t fps = state.config->with([](const config::ProjectConfig& c) { return c.fps; });
  auto greeting = write_text(ws, BuildProcessMsg{BuildProcessMsg::Config{fps}}.to_json());
  if (!co_await std::move(greeting)) co_return;
  // A page that connects again (a reload) shows the current animation without running its scene.
  if (auto animation = get_animation(*state.animation)) {
    auto tree = write_text(ws, BuildProcessMsg{lancher::tree_summary(*animation)}.to_json());
    if (!co_await std::move(tree)) co_return;
  }

  // Everything below runs on the connection's strand. The session ends with its read loop or its writer,
  // whichever ends first; the others are then cancelled, and the run still going is stopped.
  const auto executor = co_await net::this_coro::executor;
  Outbox outbox(executor);
  Runs runs{state, std::move(sender), std::nullopt};
  const auto to_config = [](config::ProjectConfig config) {
    return BuildProcessMsg{BuildProcessMsg::Config{config.fps}};
  };
  const auto to_file_changed = [](std::string path) {
    return BuildProcessMsg{BuildProcessMsg::FileChanged{std::move(path)}};
  };
  auto session =
      net::experimental::make_parallel_group(
          net::co_spawn(executor, read_requests(ws, runs), net::deferred),
          net::co_spawn(executor, write_messages(ws, outbox), net::deferred),
          net::co_spawn(executor, forward_runs(queue, outbox), net::deferred),
          net::co_spawn(executor, forward_broadcast(config_rx, outbox, to_config), net::deferred),
          net::co_spawn(executor, forward_broadcast(file_rx, outbox, to_file_changed), net::deferred))
          .async_wait(net::experimental::wait_for_one(), net::use_awaitable);
  co_await std::move(session);
}

}  // namespace server::service
