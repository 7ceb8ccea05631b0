#include "service/frame_stream.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "engine/eval.hpp"
#include "frames/spare_buffers.hpp"
#include "renderer_skia/render.hpp"
#include "server/channel.hpp"
#include "server/runtime.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace server::service {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
using engine::animdef::SceneSelector;
using namespace net::experimental::awaitable_operators;

constexpr std::string_view kTarget = "server::service";

// An empty string, with the memory of one given back when there is one.
std::string spare_buffer(frames::SpareBuffers<std::string>& spare) {
  std::string buffer = spare.take_or([] { return std::string{}; });
  buffer.clear();
  return buffer;
}

// A batch's answer on its way from the render threads to the connection: pieces of the JSON text in
// order, whether the answer may begin, and how the job ended. The connection sends pieces while later
// frames still render and hands the sent ones back as buffers for the next. Thread-safe.
class AnswerStream {
 public:
  enum class State {
    checking,  // the job looks at every frame's picture size first
    sending,   // every picture can be made: pieces follow
    refused,   // a picture is too large, and nothing was sent
    done,      // every piece is there
    failed,    // the job broke off after the answer began
  };

  struct Taken {
    State state = State::checking;
    std::vector<std::string> pieces;
    std::string why;         // for refused and failed
    std::size_t frames = 0;  // how many frames the pieces end
  };

  // The render side.

  void begin() { set(State::sending, {}); }
  void refuse(std::string why) { set(State::refused, std::move(why)); }
  void end() { set(State::done, {}); }
  // Before the answer began, the same as refuse.
  void fail(std::string why) {
    {
      const std::lock_guard lock(mutex_);
      state_ = state_ == State::checking ? State::refused : State::failed;
      why_ = std::move(why);
    }
    notifier_.notify();
  }

  // `piece` follows the pieces before it; `ends_frame` when it is the last of a frame (or stands for a
  // frame left out: then it is empty).
  void push(std::string piece, bool ends_frame = false) {
    {
      const std::lock_guard lock(mutex_);
      ready_.push_back(std::move(piece));
      if (ends_frame) ++ready_frames_;
    }
    notifier_.notify();
  }

  // An empty buffer, one the connection has sent when there is one.
  std::string buffer() { return spare_buffer(spare_); }

  // The connection side.

  // Waits for pieces to send or for a state other than `seen`, and takes the pieces.
  net::awaitable<Taken> next(State seen) {
    for (;;) {
      {
        const std::lock_guard lock(mutex_);
        if (!ready_.empty() || state_ != seen) {
          Taken taken{state_, std::move(ready_), why_, std::exchange(ready_frames_, 0)};
          ready_.clear();
          co_return taken;
        }
      }
      auto woken = notifier_.wait();
      co_await std::move(woken);
    }
  }

  void give_back(std::vector<std::string> sent) {
    for (std::string& piece : sent) spare_.give_back(std::move(piece));
  }

 private:
  void set(State state, std::string why) {
    {
      const std::lock_guard lock(mutex_);
      state_ = state;
      why_ = std::move(why);
    }
    notifier_.notify();
  }

  std::mutex mutex_;
  State state_ = State::checking;
  std::string why_;
  std::vector<std::string> ready_;
  std::size_t ready_frames_ = 0;
  frames::SpareBuffers<std::string> spare_;
  channel::Notifier notifier_;
};

// The entries of a batch, {"n":…,"png":"…"}, handed to the answer in frame order while later frames still
// render: whoever finishes the frame the answer waits for writes it and every finished frame after it. A
// written frame's PNG buffer goes to the next frame, so the batch holds only the PNG files of the frames
// that finished ahead of their turn.
class InOrder {
 public:
  InOrder(AnswerStream& answer, std::uint64_t from, std::size_t count)
      : answer_(answer), from_(from), frames_(count) {}

  // A buffer for a frame's PNG, one that a written frame gave back when there is one.
  std::string buffer() { return spare_buffer(spare_); }

  // Frame `index` of the batch is done: its PNG, or nothing when it is left out.
  void finish(std::size_t index, std::optional<std::string> png) {
    std::unique_lock lock(mutex_);
    frames_[index] = Done{std::move(png)};
    if (writing_) return;  // the writer will come to it
    writing_ = true;
    std::vector<std::pair<std::size_t, std::optional<std::string>>> ready;
    for (;;) {
      for (; next_ < frames_.size() && frames_[next_]; ++next_)
        ready.emplace_back(next_, std::move(frames_[next_]->png));
      if (ready.empty()) break;
      lock.unlock();
      for (auto& [at, frame] : ready) {
        if (!frame) {
          answer_.push({}, true);
          continue;
        }
        write(at, *frame);
        spare_.give_back(std::move(*frame));
      }
      ready.clear();
      lock.lock();
    }
    writing_ = false;
  }

 private:
  struct Done {
    std::optional<std::string> png;
  };

  // Only the writing thread calls it.
  void write(std::size_t index, std::string_view png) {
    std::string entry = answer_.buffer();
    if (written_++ > 0) entry.push_back(',');
    entry += fmt::format(R"({{"n":{},"png":")", from_ + index);
    base::text::base64_append(png, entry);
    entry += "\"}";
    answer_.push(std::move(entry), true);
  }

  AnswerStream& answer_;
  std::uint64_t from_;
  std::mutex mutex_;
  std::vector<std::optional<Done>> frames_;
  std::size_t next_ = 0;  // the first frame not yet written
  bool writing_ = false;  // a thread is writing; it writes whatever finishes meanwhile
  frames::SpareBuffers<std::string> spare_;
  std::size_t written_ = 0;
};

// Why a frame of the range has a picture too large to make, if one has: a batch meeting one fails whole,
// and that must be known before the answer's first byte. Only a frame that builds counts, as a frame that
// fails to build is left out whatever its size. Gives up, with nothing, once `run` is stopping.
std::optional<std::string> oversized_frame(const engine::animdef::AnimationDef& animation, std::uint64_t from,
                                           std::uint64_t count, SceneSelector selector, float scale,
                                           const frames::Run& run) {
  for (std::uint64_t i = 0; i < count && !run.stopping(); ++i) {
    const auto frame = static_cast<std::uint32_t>(from + i);
    const engine::animdef::ResolvedFrame resolved = animation.resolve(frame, selector);
    engine::eval::EvalCtx ctx(resolved.scene, resolved.frame);
    const auto width = ctx.scene_width();
    const auto height = ctx.scene_height();
    if (!width || !height || renderer_skia::render::scene_size_in_range(*width, *height, scale)) continue;
    if (animation.build_scene(frame, selector))
      return fmt::format("frame {}: invalid scene dimensions ({} x {} at scale {})", frame, *width, *height,
                         scale);
  }
  return std::nullopt;
}

}  // namespace

bool left_out_of_batch(const frames::FrameError& error) {
  return error.fault == frames::FrameFault::scene || error.fault == frames::FrameFault::encoder;
}

namespace {

// The frames of one /frames request, on their way into its answer. The pipeline makes at most one frame
// per render thread at once, and begins a frame only while fewer than twice as many frames as there are
// render threads have been begun and not yet sent: a connection that reads slowly, or not at all, holds a
// few frames' worth of answer, never the whole. Once its connection has gone the batch is cancelled, and
// its memory goes with the last frame that was being made.
class BatchSink final : public frames::Sink {
 public:
  BatchSink(std::uint64_t from, std::uint64_t count, float scale, std::shared_ptr<RenderingJobs> rendering)
      : from_(from),
        count_(count),
        scale_(scale),
        rendering_(std::move(rendering)),
        entries_(answer_, from, count) {}

  AnswerStream& answer() { return answer_; }

  base::Status begin(const frames::Run& run) override {
    const engine::animdef::AnimationDef& animation = run.animation();
    if (auto why = oversized_frame(animation, from_, count_, run.recipe().selector, scale_, run))
      return base::fail(std::move(*why));  // before the answer began: a refusal
    answer_.begin();
    answer_.push("[");
    return {};
  }

  base::Status take(frames::MadeFrame& made) override {
    std::string png = entries_.buffer();
    png.swap(*made.encoded);
    entries_.finish(made.position, std::move(png));
    return {};
  }

  // A frame whose scene or PNG cannot be made is left out; a picture the renderer cannot make after all
  // (memory ran out) or a crash ends the batch.
  base::Status skip(std::size_t position, std::uint32_t, frames::FrameError error) override {
    if (!left_out_of_batch(error)) return base::fail(std::move(error.message));
    entries_.finish(position, std::nullopt);
    return {};
  }

  void end(base::Status outcome) override {
    if (outcome) {
      answer_.push("]");
      return answer_.end();
    }
    if (outcome.error().kind != base::ErrorKind::cancelled) answer_.fail(std::move(outcome).error().message);
  }

 private:
  const std::uint64_t from_;
  const std::uint64_t count_;
  const float scale_;
  const RenderingJobs::Job rendering_;  // its frames already keep the processors busy
  AnswerStream answer_;
  InOrder entries_;
};

// The client closed its end (an orderly close reads as the end of the stream) or reset the connection.
// A further request already sent, pipelined, keeps it alive.
bool peer_gone(beast::tcp_stream& stream) {
  char byte = 0;
  const ssize_t n = ::recv(stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n >= 0) return n == 0;
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// The next news of the answer after `seen`, or nothing once the client has gone: the connection is
// watched while the answer waits, so a close or a reset is seen as it comes. A client that has sent a
// further request meanwhile is there; its connection is watched no more (`watching`), as the request
// stays unread until this answer is over.
net::awaitable<std::optional<AnswerStream::Taken>> next_news(AnswerStream& answer, AnswerStream::State seen,
                                                             beast::tcp_stream& stream, bool& watching) {
  if (!watching) {
    auto next = answer.next(seen);
    co_return co_await std::move(next);
  }
  auto next = answer.next(seen);
  auto readable = stream.socket().async_wait(net::socket_base::wait_read, net::as_tuple(net::use_awaitable));
  auto first = std::move(next) || std::move(readable);
  auto woke = co_await std::move(first);
  if (woke.index() == 0) co_return std::get<0>(std::move(woke));
  if (peer_gone(stream)) co_return std::nullopt;
  watching = false;
  auto rest = answer.next(seen);
  co_return co_await std::move(rest);
}

// Sends a batch's answer as it is written: 500 "render failed" when a picture is too large, else the
// entries while later frames render, in chunks (to an HTTP/1.0 client, until the connection closes). A job
// that breaks off once the answer has begun cuts the connection, so that no client takes a part of the
// answer for the whole. However it ends, the batch stops with it.
net::awaitable<bool> send_batch(beast::tcp_stream& stream, std::shared_ptr<frames::Run> run,
                                std::shared_ptr<BatchSink> batch, std::shared_ptr<const Request> request) {
  struct CancelAtExit {
    frames::Run& run;
    ~CancelAtExit() { run.cancel(); }
  } const cancel{*run};
  AnswerStream& answer = batch->answer();
  using State = AnswerStream::State;
  bool watching = true;
  auto first = next_news(answer, State::checking, stream, watching);
  std::optional<AnswerStream::Taken> taken = co_await std::move(first);
  if (!taken) co_return false;
  beast::error_code ec;
  if (taken->state == State::refused) {
    TV_LOG(base::log::Level::warn, kTarget, fmt::format("parallel render crashed: {}", taken->why));
    Response refused = text_response(*request, http::status::internal_server_error, "render failed");
    co_await http::async_write(stream, refused, net::redirect_error(net::use_awaitable, ec));
    co_return !ec && refused.keep_alive();
  }
  const bool chunked = request->version() >= 11;
  http::response<http::empty_body> head(http::status::ok, request->version());
  head.set(http::field::content_type, "application/json");
  head.keep_alive(chunked && request->keep_alive());
  if (chunked) head.chunked(true);
  http::response_serializer<http::empty_body> serializer(head);
  co_await http::async_write_header(stream, serializer, net::redirect_error(net::use_awaitable, ec));
  while (!ec) {
    std::vector<net::const_buffer> buffers;
    buffers.reserve(taken->pieces.size());
    for (const std::string& piece : taken->pieces)
      if (!piece.empty()) buffers.push_back(net::buffer(piece));
    if (!buffers.empty()) {
      if (chunked)
        co_await net::async_write(stream, http::make_chunk(buffers),
                                  net::redirect_error(net::use_awaitable, ec));
      else
        co_await net::async_write(stream, buffers, net::redirect_error(net::use_awaitable, ec));
      if (ec) break;
    }
    answer.give_back(std::move(taken->pieces));
    if (taken->frames > 0) run->release(taken->frames);
    if (taken->state == State::done) {
      if (chunked)
        co_await net::async_write(stream, http::make_chunk_last(),
                                  net::redirect_error(net::use_awaitable, ec));
      co_return !ec && head.keep_alive();
    }
    if (taken->state == State::failed) {
      TV_LOG(base::log::Level::warn, kTarget,
             fmt::format("parallel render crashed: {}; the answer had begun, so its connection is cut",
                         taken->why));
      co_return false;
    }
    auto more = next_news(answer, taken->state, stream, watching);
    taken = co_await std::move(more);
    if (!taken) break;
  }
  co_return false;  // the client is gone
}

}  // namespace

Streamed stream_frames(std::shared_ptr<const engine::animdef::AnimationDef> animation, std::uint64_t from,
                       std::uint64_t count, frames::Recipe recipe, std::shared_ptr<RenderingJobs> rendering,
                       Request request) {
  const std::size_t lanes = runtime::current().render().size();
  auto batch = std::make_shared<BatchSink>(from, count, recipe.scale, std::move(rendering));
  auto run = frames::Run::start(runtime::current().render(), std::move(animation),
                                frames::FrameList{.count = static_cast<std::uint32_t>(count),
                                                  .first = static_cast<std::uint32_t>(from)},
                                recipe, batch, {.lanes = lanes, .ahead = 2 * lanes});
  auto asked = std::make_shared<const Request>(std::move(request));
  return [run, batch, asked](beast::tcp_stream& stream) { return send_batch(stream, run, batch, asked); };
}

}  // namespace server::service
