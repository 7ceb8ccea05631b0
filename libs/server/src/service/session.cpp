#include "server/service/session.hpp"

#include "base/log.hpp"
#include "base/result.hpp"
#include "server/lancher/launcher.hpp"
#include "server/lancher/messages.hpp"
#include "server/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <utility>

// g++ 12 takes the coroutine frame's own operator delete (Asio's recycling allocator) for a mismatch with
// the global new; the pair is Asio's and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace server::service {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using base::log::field;
using lancher::BuildProcessMsg;
using lancher::ClientMsg;

constexpr std::string_view kTarget = "server::service";

// The socket's side of the session's inbox: at most one received message waits here, so reading never
// runs ahead of the session by more than one message, and the session never has to cancel a read (a
// cancelled WebSocket read ends the stream). Touched only on the connection's strand.
struct SocketSlot {
  struct Message {
    bool text = false;
    std::string data;
  };
  std::optional<Message> message;
  bool ended = false;     // the read failed or the stream ended
  bool stop = false;      // the session has ended: read no more
  bool finished = false;  // the reader has returned and no longer touches the socket
  std::shared_ptr<channel::Notifier> session_wake;
  std::shared_ptr<channel::Notifier> reader_wake = std::make_shared<channel::Notifier>();
};

net::awaitable<void> read_socket(WebSocket& ws, std::shared_ptr<SocketSlot> slot) {
  try {
    while (!slot->stop) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, net::as_tuple(net::use_awaitable));
      if (ec) {
        slot->ended = true;
        break;
      }
      slot->message = SocketSlot::Message{ws.got_text(), beast::buffers_to_string(buffer.data())};
      slot->session_wake->notify();
      while (slot->message && !slot->stop) {
        auto emptied = slot->reader_wake->wait();
        co_await std::move(emptied);
      }
    }
  } catch (...) {
    // A read that throws (out of memory for a large message) ends this session like a failed one.
    TV_WARN(kTarget, "WebSocket read failed", field("error", base::current_exception_text()));
    slot->ended = true;
  }
  slot->finished = true;
  slot->session_wake->notify();
}

net::awaitable<bool> send_text(WebSocket& ws, BuildProcessMsg message) {
  const std::string json = message.to_json();
  ws.text(true);
  auto [ec, n] = co_await ws.async_write(net::buffer(json), net::as_tuple(net::use_awaitable));
  co_return !ec;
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
  RunSettings settings{std::nullopt, fps};
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (prologue && !ec) settings.prologue = cwd / *prologue;  // an absolute prologue replaces cwd
  return settings;
}

// The session's launches: it reaches them only through the kill channel, they reach it only through
// the launcher queue.
struct Launches {
  lancher::LauncherSender sender;
  channel::BroadcastSender<std::monostate> kill_tx;

  void terminate() {
    TV_INFO(kTarget, "received Terminate request");
    kill_tx.send(std::monostate{});
  }

  void run(const AppState& state, ClientMsg::Run request) {
    TV_INFO(kTarget, "received Run request", field("path", request.path), field("is_debug", request.debug));
    const std::size_t killed = kill_tx.send(std::monostate{});
    TV_DEBUG(kTarget, "sent kill signal", field("killed_receivers", killed));
    lancher::LauncherSender launch_sender = sender;
    // Subscribed after the signal above, so the new run hears only later ones.
    lancher::KillReceiver kill_rx = kill_tx.subscribe();
    RunSettings settings = run_settings(state);
    TV_DEBUG(kTarget, "subscribed new kill_rx, spawning run_python");
    net::co_spawn(
        runtime::current().workers(),
        lancher::run_python(std::move(request.path), std::move(settings.prologue), settings.fps,
                            request.debug, std::move(launch_sender), std::move(kill_rx), state.animation),
        net::detached);
  }
};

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
  auto wake = std::make_shared<channel::Notifier>();
  auto [sender, receiver] = channel::bounded<BuildProcessMsg>(64);
  receiver.set_notifier(wake);
  Launches launches{std::move(sender), channel::broadcast<std::monostate>(4)};
  auto config_rx = state.config_tx.subscribe();
  config_rx.set_notifier(wake);
  auto file_rx = state.file_tx.subscribe();
  file_rx.set_notifier(wake);

  const std::uint32_t fps = state.config->with([](const config::ProjectConfig& c) { return c.fps; });
  auto greeting = send_text(ws, BuildProcessMsg{BuildProcessMsg::Config{fps}});
  if (!co_await std::move(greeting)) co_return;

  auto slot = std::make_shared<SocketSlot>();
  slot->session_wake = wake;
  net::co_spawn(co_await net::this_coro::executor, read_socket(ws, slot), net::detached);

  try {
    std::minstd_rand random(std::random_device{}());
    std::uniform_int_distribution<int> first_source(0, 3);
    for (bool running = true; running;) {
      // Each round starts at a random source, so none can starve the others; values that are not taken
      // stay in their channels for later rounds.
      std::optional<BuildProcessMsg> outgoing;
      bool handled = false;
      const int first = first_source(random);
      for (int step = 0; step < 4 && !handled && running; ++step) {
        switch ((first + step) % 4) {
          case 0:
            if (slot->message) {
              SocketSlot::Message message = std::move(*slot->message);
              slot->message.reset();
              slot->reader_wake->notify();
              handled = true;
              if (!message.text) break;  // binary messages are not requests
              auto request = ClientMsg::parse(message.data);
              if (!request) break;  // not a request: ignored without an answer
              if (auto* run = std::get_if<ClientMsg::Run>(&request->value))
                launches.run(state, std::move(*run));
              else
                launches.terminate();
            } else if (slot->ended) {
              TV_INFO(kTarget, "WebSocket closed or errored - exiting handle_socket");
              running = false;
            }
            break;
          case 1:
            if (auto message = receiver.try_recv()) {
              TV_DEBUG(kTarget, "forwarding message to WebSocket", field("kind", message->kind()));
              outgoing = std::move(*message);
              handled = true;
            }
            break;
          case 2:
            if (auto value = config_rx.try_recv()) {
              // A lagging receiver yields nothing this round; it goes on with the oldest value kept.
              if (auto* config = std::get_if<config::ProjectConfig>(&*value)) {
                outgoing = BuildProcessMsg{BuildProcessMsg::Config{config->fps}};
                handled = true;
              }
            }
            break;
          case 3:
            if (auto value = file_rx.try_recv()) {
              if (auto* path = std::get_if<std::string>(&*value)) {
                outgoing = BuildProcessMsg{BuildProcessMsg::FileChanged{std::move(*path)}};
                handled = true;
              }
            }
            break;
        }
      }
      if (outgoing) {
        auto sending = send_text(ws, *outgoing);
        if (!co_await std::move(sending)) {
          TV_WARN(kTarget, "WebSocket send failed - exiting handle_socket");
          running = false;
        }
      }
      if (running && !handled) {
        auto woken = wake->wait();
        co_await std::move(woken);
      }
    }
  } catch (...) {
    // A send that throws ends this session only; the reader is still let go of below.
    TV_WARN(kTarget, "WebSocket session failed", field("error", base::current_exception_text()));
  }

  // The reader borrows the socket: stop it, and wait until it has let go before the socket goes.
  slot->stop = true;
  slot->reader_wake->notify();
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
  while (!slot->finished) {
    auto woken = wake->wait();
    co_await std::move(woken);
  }
}

}  // namespace server::service
