/*
 * Answers an export request by writing a package file on a blocking job while the client's
 * connection is watched for closing. The handler parses the body and returns a streamed outcome;
 * once that is given the connection, the export and the watcher race, and the winner decides
 * whether an answer is written. They share one atomic stop flag: the watcher sets it, and the
 * export reads it between its steps, so a stop takes effect at the next check and not in the
 * middle of a step. Failures travel back as values holding a status and a message, and become JSON
 * answers like a success.
 */
#include "server/export/package.hpp"

#include "base/work_folders.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "player/create.hpp"
#include "server/export/prepare.hpp"
#include "server/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <utility>

namespace server::package {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;

exports::ExportAnswer answer(const exports::ExportFailure& failure) {
  return {failure.status, failure.result()};
}

// Completes once the client's end of the connection has closed, setting `stop`, or when cancelled. A client
// waiting for its answer sends nothing more: what it sends anyway (a next request) is dropped and noted in
// `read_ahead`.
net::awaitable<void> until_client_gone(net::ip::tcp::socket& socket, std::atomic<bool>& stop,
                                       bool& read_ahead) {
  std::array<char, 4096> sink{};
  for (;;) {
    // The error comes back as a value, not an exception, so cancellation and a closed connection
    // can be told apart below.
    auto [ec, n] = co_await socket.async_read_some(net::buffer(sink), net::as_tuple(net::use_awaitable));
    if (ec == net::error::operation_aborted) co_return;  // the export ended first
    if (ec) break;
    read_ahead = true;
  }
  // Relaxed order is enough: the flag publishes no other data, and a reader that sees it late only
  // stops at a later check.
  stop.store(true, std::memory_order_relaxed);
}

// Returns whether the connection can carry another request. If the client sends more bytes during
// the export, read_ahead turns true, keep-alive is switched off and the result is false even when
// the answer was written in full.
net::awaitable<bool> answer_export(beast::tcp_stream& stream, std::shared_ptr<const service::Request> request,
                                   std::function<net::awaitable<exports::ExportAnswer>(StopFlag)> run) {
  using namespace net::experimental::awaitable_operators;
  // Shared, because the export's job holds its own copy of the flag.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  bool read_ahead = false;
  auto exporting = run(stop);
  auto watching = until_client_gone(stream.socket(), *stop, read_ahead);
  // The first to finish cancels the other, and both have ended before the result is delivered, so
  // the references to stop and read_ahead stay valid. Index 0 is the export's answer, index 1 the
  // watcher.
  auto first = std::move(exporting) || std::move(watching);
  auto ended = co_await std::move(first);
  if (ended.index() == 1) {
    TV_DEBUG("server::package", "export stopped: its client has gone",
             base::log::field("route", std::string(service::target_path(request->target()))));
    co_return false;
  }
  const exports::ExportAnswer& done = std::get<0>(ended);
  service::Response response = service::body_response(
      *request, static_cast<service::http::status>(done.status), "application/json", done.result.to_json());
  if (read_ahead) response.keep_alive(false);  // the next request's bytes are gone
  beast::error_code ec;
  co_await service::http::async_write(stream, response, net::redirect_error(net::use_awaitable, ec));
  co_return !ec && response.keep_alive();
}

}  // namespace

// A null flag counts as not stopped, so an export can run without one.
bool stopped(const StopFlag& stop) {
  return stop && stop->load(std::memory_order_relaxed);
}

exports::ExportFailure stopped_failure() {
  return exports::ExportFailure{500, "Export stopped: its client has gone"};
}

service::Outcome answer_while_connected(const service::Request& request,
                                        std::function<net::awaitable<exports::ExportAnswer>(StopFlag)> run) {
  // The request is copied because the stream function runs after this call has returned, when the
  // caller's reference may be gone.
  auto asked = std::make_shared<const service::Request>(request);
  return service::Streamed(
      [asked, run = std::move(run)](beast::tcp_stream& stream) { return answer_export(stream, asked, run); });
}

exports::ExportStep<std::string> write_package(const std::vector<std::filesystem::path>& scene_jsons,
                                               std::uint32_t fps, const std::filesystem::path& output,
                                               const StopFlag& stop) {
  try {
    // The writer fills a hidden file beside the package's place (replacing it with its own finished one),
    // which takes the place only if the client still waits: one that has gone gets no file.
    auto made = base::fs::PendingFile::create(output, base::fs::Flush::no);  // the writer flushes its own
    if (!made)
      return tl::make_unexpected(exports::ExportFailure{
          500,
          "Failed to create package: creating " + base::fs::display(output) + ": " + made.error().message});
    base::fs::PendingFile pending = std::move(*made);
    if (auto written = player::create::create_package(scene_jsons, fps, pending.temp()); !written)
      return tl::make_unexpected(
          exports::ExportFailure{500, "Failed to create package: " + written.error().message});
    // Last look at the flag before the package takes its place; create_package is not given the
    // flag and runs to its end.
    if (stopped(stop)) return tl::make_unexpected(stopped_failure());
    if (auto placed = pending.commit(); !placed)
      return tl::make_unexpected(
          exports::ExportFailure{500, "Failed to create package: " + placed.error().message});
    return base::fs::display(output);
  } catch (...) {
    // Exceptions are turned into a failure here, so the client still gets a 500 answer with their
    // text.
    return tl::make_unexpected(
        exports::ExportFailure{500, "Package task panicked: " + base::current_exception_text()});
  }
}

boost::asio::awaitable<exports::ExportAnswer> export_player(service::AppState state,
                                                            ExportPlayerParams params, StopFlag stop) {
  // Only seq_path and filename are moved out of params; fps is read again below.
  auto prepare =
      exports::prepare_sequence_export(std::move(state), std::move(params.seq_path),
                                       std::move(params.filename), ".tvpkg", base::work_folders::kPackageExport, params.fps);
  auto prepared = co_await std::move(prepare);
  if (!prepared) co_return answer(prepared.error());
  if (stopped(stop)) co_return answer(stopped_failure());

  // The job owns its inputs and a copy of the flag, so it refers to nothing in this coroutine's
  // frame.
  auto job = runtime::run_blocking(
      [jsons = std::move(prepared->scene_jsons), fps = exports::scene_fps(params.fps),
       output = std::move(prepared->output), stop] { return write_package(jsons, fps, output, stop); });
  auto written = co_await std::move(job);
  if (!written) co_return answer(written.error());
  co_return exports::ExportAnswer{200, exports::ExportResult{true, std::move(*written), std::nullopt}};
}

boost::asio::awaitable<service::Outcome> export_player_handler(service::AppState state,
                                                               service::Request request,
                                                               std::string /*param*/) {
  auto params = service::json_body<ExportPlayerParams>(request);
  if (!params) co_return std::move(params).error();
  co_return answer_while_connected(request,
                                   [state = std::move(state), params = std::move(*params)](StopFlag stop) {
                                     // State and params are copied into the coroutine's own
                                     // parameters, so it does not depend on this lambda's captures
                                     // once it suspends.
                                     return export_player(state, params, std::move(stop));
                                   });
}

}  // namespace server::package
