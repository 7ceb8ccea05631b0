#include "server/service/frames.hpp"

#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "engine/eval.hpp"
#include "frames/executor.hpp"
#include "renderer_core/glyph_cache.hpp"
#include "renderer_core/image_cache.hpp"
#include "renderer_core/scene_json.hpp"
#include "renderer_skia/png.hpp"
#include "renderer_skia/render.hpp"
#include "server/channel.hpp"
#include "server/frame_jobs.hpp"
#include "server/runtime.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace server::service {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
using engine::animdef::SceneSelector;
using namespace net::experimental::awaitable_operators;

constexpr std::string_view kTarget = "server::service";

SceneSelector selector_for(std::optional<std::uint32_t> scene) {
  return scene ? SceneSelector::scene(*scene) : SceneSelector::sequence();
}

// The `{n}` segment as an unsigned 32-bit number, or the 400 the route answers with.
tl::expected<std::uint32_t, Response> frame_number(const Request& request, const std::string& param) {
  std::uint32_t n = 0;
  if (!parse_query_value(param, n))
    return tl::make_unexpected(text_response(
        request, http::status::bad_request, fmt::format("Invalid URL: Cannot parse `{}` to a `u32`", param)));
  return n;
}

Response no_animation(const Request& request) {
  return text_response(request, http::status::not_found, "no animation");
}

// Counts the frame jobs rendering while it lives.
class Rendering {
 public:
  Rendering() : alone_(count().fetch_add(1) == 0) {}
  Rendering(const Rendering&) = delete;
  Rendering& operator=(const Rendering&) = delete;
  ~Rendering() { count().fetch_sub(1); }

  // No other job was rendering when this one began: the processors are free for its strips.
  [[nodiscard]] bool alone() const { return alone_; }

 private:
  static std::atomic<int>& count() {
    static std::atomic<int> jobs{0};
    return jobs;
  }
  bool alone_;
};

// Strings handed back for reuse, their memory already touched, for the next frame or entry. Thread-safe.
class SpareBuffers {
 public:
  // An empty string, one given back when there is one.
  std::string take() {
    const std::lock_guard lock(mutex_);
    if (spare_.empty()) return {};
    std::string spare = std::move(spare_.back());
    spare_.pop_back();
    spare.clear();
    return spare;
  }

  void give_back(std::string buffer) {
    const std::lock_guard lock(mutex_);
    spare_.push_back(std::move(buffer));
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> spare_;
};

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
  std::string buffer() { return spare_.take(); }

  // The connection side.

  // Waits at most `patience` for pieces to send or for a state other than `seen`, and takes the pieces;
  // after `patience`, nothing new comes back.
  net::awaitable<Taken> next(State seen, std::chrono::milliseconds patience) {
    net::steady_timer timer(co_await net::this_coro::executor);
    for (;;) {
      {
        const std::lock_guard lock(mutex_);
        if (!ready_.empty() || state_ != seen) {
          Taken taken{state_, std::move(ready_), why_, std::exchange(ready_frames_, 0)};
          ready_.clear();
          co_return taken;
        }
      }
      timer.expires_after(patience);
      auto woken = notifier_.wait();
      auto elapsed = timer.async_wait(net::use_awaitable);
      auto first = std::move(woken) || std::move(elapsed);
      if ((co_await std::move(first)).index() == 1) co_return Taken{seen, {}, {}, 0};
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
  SpareBuffers spare_;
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
  std::string buffer() { return spare_.take(); }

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
  SpareBuffers spare_;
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

// Whether a frame that failed so is only left out of a batch: its scene or its PNG could not be made.
bool left_out(const frames::FrameError& error) {
  return error.fault == frames::FrameFault::scene || error.fault == frames::FrameFault::encoder;
}

// A frame job that threw, or a picture the renderer refused: logged as an internal error, answered
// "render failed".
Response render_failed(const Request& request, std::string_view why) {
  TV_LOG(base::log::Level::warn, kTarget, fmt::format("internal error: {}", why));
  return text_response(request, http::status::internal_server_error, "render failed");
}

// The checks of a range route after its query: the animation must exist (else 404, whatever the range),
// then `from` may not pass `to`, then the range may not be wider than one request may ask for.
tl::expected<std::shared_ptr<const engine::animdef::AnimationDef>, Response> range_animation(
    const AppState& state, const Request& request, std::uint32_t from, std::uint32_t to) {
  auto animation = get_animation(*state.animation);
  if (!animation) return tl::make_unexpected(no_animation(request));
  if (from > to)
    return tl::make_unexpected(text_response(request, http::status::bad_request, "invalid range"));
  if (std::uint64_t{to} - from + 1 > kMaxFramesPerRequest)
    return tl::make_unexpected(text_response(
        request, http::status::bad_request,
        fmt::format("too many frames: one request may ask for at most {} frames", kMaxFramesPerRequest)));
  return animation;
}

// The frames of one /frames request, on their way into its answer. The pipeline makes at most one frame
// per render thread at once, and begins a frame only while fewer than twice as many frames as there are
// render threads have been begun and not yet sent: a connection that reads slowly, or not at all, holds a
// few frames' worth of answer, never the whole. Once its connection has gone the batch is cancelled, and
// its memory goes with the last frame that was being made.
class BatchSink final : public frames::Sink {
 public:
  BatchSink(std::uint64_t from, std::uint64_t count, float scale)
      : from_(from), count_(count), scale_(scale), entries_(answer_, from, count) {}

  AnswerStream& answer() { return answer_; }

  base::Status begin(const frames::Run& run) override {
    const engine::animdef::AnimationDef& animation = run.animation();
    if (auto why = oversized_frame(animation, from_, count_, run.recipe().selector, scale_, run))
      return base::fail(std::move(*why));  // before the answer began: a refusal
    answer_.begin();
    answer_.push("[");
    return {};
  }

  base::Status take(frames::Made& made) override {
    std::string png = entries_.buffer();
    png.swap(*made.encoded);
    entries_.finish(made.position, std::move(png));
    return {};
  }

  // A frame whose scene or PNG cannot be made is left out; a picture the renderer cannot make after all
  // (memory ran out) or a crash ends the batch.
  base::Status skip(std::size_t position, std::uint32_t, frames::FrameError error) override {
    if (!left_out(error)) return base::fail(std::move(error.message));
    entries_.finish(position, std::nullopt);
    return {};
  }

  void end(base::Status outcome) override {
    if (outcome) {
      answer_.push("]");
      return answer_.end();
    }
    if (outcome.error().message != frames::kCancelled) answer_.fail(std::move(outcome).error().message);
  }

 private:
  const std::uint64_t from_;
  const std::uint64_t count_;
  const float scale_;
  const Rendering rendering_;  // its frames already keep the processors busy
  AnswerStream answer_;
  InOrder entries_;
};

// The picture of a /frame request.
class OneFrame final : public frames::Sink {
 public:
  base::Status take(frames::Made& made) override {
    bytes.swap(*made.encoded);
    return {};
  }
  base::Status skip(std::size_t, std::uint32_t, frames::FrameError failed) override {
    error = failed;
    return base::fail(std::move(failed.message));
  }
  void end(base::Status) override {}

  std::string bytes;
  std::optional<frames::FrameError> error;  // when the frame failed
};

// The scene of a /tree request, or the array of the scenes of a /trees request, written as the frames
// come, in order.
class SceneTrees final : public frames::Sink {
 public:
  explicit SceneTrees(bool array = false) : array_(array) {}

  base::Status begin(const frames::Run&) override {
    if (array_) writer_.begin_array();
    return {};
  }
  base::Status take(frames::Made& made) override {
    if (!array_) {
      json = renderer_core::scene::to_json(*made.scene);
      return {};
    }
    writer_.begin_object()
        .key("n")
        .u64(made.number)
        .key("scene")
        .raw(renderer_core::scene::to_json(*made.scene));
    writer_.end_object();
    return {};
  }
  base::Status skip(std::size_t, std::uint32_t, frames::FrameError error) override {
    if (error.fault != frames::FrameFault::crashed) failure = error.message;
    return base::fail(std::move(error.message));
  }
  void end(base::Status outcome) override {
    if (outcome && array_) writer_.end_array();
  }

  std::string json;
  std::optional<std::string> failure;  // the build error that stopped it, not a crash

 private:
  bool array_;
  base::json::Writer writer_{json};
};

// While an answer waits for its next frame, the connection is looked at this often: a client that has
// closed it is not waited for.
constexpr std::chrono::milliseconds kPeerCheckInterval{200};

// The client closed its end (an orderly close reads as the end of the stream) or reset the connection.
// A further request already sent, pipelined, keeps it alive.
bool peer_gone(beast::tcp_stream& stream) {
  char byte = 0;
  const ssize_t n = ::recv(stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n >= 0) return n == 0;
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// The next news of the answer after `seen`; nothing once the client has gone.
net::awaitable<std::optional<AnswerStream::Taken>> news(AnswerStream& answer, AnswerStream::State seen,
                                                        beast::tcp_stream& stream) {
  for (;;) {
    auto next = answer.next(seen, kPeerCheckInterval);
    AnswerStream::Taken taken = co_await std::move(next);
    if (taken.state != seen || !taken.pieces.empty()) co_return taken;
    if (peer_gone(stream)) co_return std::nullopt;
  }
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
  auto first = news(answer, State::checking, stream);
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
    auto more = news(answer, taken->state, stream);
    taken = co_await std::move(more);
    if (!taken) break;
  }
  co_return false;  // the client is gone
}

}  // namespace

float clamp_scale(float scale) {
  if (scale < 0.01f) return 0.01f;
  if (scale > 256.0f) return 256.0f;
  return scale;
}

net::awaitable<Outcome> frame_handler(AppState state, Request request, std::string param) {
  auto n = frame_number(request, param);
  if (!n) co_return std::move(n).error();
  auto query = service::query<FrameQuery>(request);
  if (!query) co_return std::move(query).error();
  auto animation = get_animation(*state.animation);
  if (!animation) co_return no_animation(request);

  // A frame asked for alone, as while scrubbing through the preview, gets every processor; among other
  // requests it keeps to one and the requests share them.
  const Rendering rendering;
  auto frame = std::make_shared<OneFrame>();
  auto job = runtime::run_frames(
      std::move(animation), {.count = 1, .first = *n},
      {.selector = selector_for(query->scene),
       .scale = clamp_scale(query->scale),
       .encoding = rendering.alone() ? frames::Encoding::png_in_strips : frames::Encoding::png},
      frame, {.lanes = 1});
  const base::Status rendered = co_await std::move(job);
  if (rendered) co_return body_response(request, http::status::ok, "image/png", std::move(frame->bytes));
  if (!frame->error || !left_out(*frame->error)) co_return render_failed(request, rendered.error().message);
  TV_LOG(base::log::Level::warn, kTarget, fmt::format("rendering failed: {}", frame->error->message));
  co_return text_response(request, http::status::internal_server_error, "render failed");
}

net::awaitable<Outcome> frames_handler(AppState state, Request request, std::string) {
  auto query = service::query<FramesQuery>(request);
  if (!query) co_return std::move(query).error();
  auto animation = range_animation(state, request, query->from, query->to);
  if (!animation) co_return std::move(animation).error();

  // 64-bit bounds: a range ending at the largest frame number must still end.
  const std::uint64_t from = query->from;
  const std::uint64_t count = std::uint64_t{query->to} - from + 1;
  const std::size_t lanes = runtime::current().render().size();
  auto batch = std::make_shared<BatchSink>(from, count, clamp_scale(query->scale));
  auto run =
      frames::Run::start(runtime::current().render(), std::move(*animation),
                         frames::FrameList{.count = static_cast<std::uint32_t>(count), .first = query->from},
                         {.selector = selector_for(query->scene),
                          .scale = clamp_scale(query->scale),
                          .encoding = frames::Encoding::png},
                         batch, {.lanes = lanes, .ahead = 2 * lanes});
  auto asked = std::make_shared<const Request>(std::move(request));
  co_return Streamed(
      [run, batch, asked](beast::tcp_stream& stream) { return send_batch(stream, run, batch, asked); });
}

net::awaitable<Outcome> tree_handler(AppState state, Request request, std::string param) {
  auto n = frame_number(request, param);
  if (!n) co_return std::move(n).error();
  auto query = service::query<SceneQuery>(request);
  if (!query) co_return std::move(query).error();
  auto animation = get_animation(*state.animation);
  if (!animation) co_return no_animation(request);

  auto trees = std::make_shared<SceneTrees>();
  auto job =
      runtime::run_frames(std::move(animation), {.count = 1, .first = *n},
                          {.selector = selector_for(query->scene), .draw = false}, trees, {.lanes = 1});
  const base::Status built = co_await std::move(job);
  if (!built && !trees->failure) co_return render_failed(request, built.error().message);
  if (!built) {
    TV_LOG(base::log::Level::warn, kTarget, "build_scene failed in tree_handler",
           base::log::field("frame", *n), base::log::field("error", *trees->failure));
    co_return text_response(request, http::status::internal_server_error, *trees->failure);
  }
  co_return body_response(request, http::status::ok, "application/json", std::move(trees->json));
}

net::awaitable<Outcome> trees_handler(AppState state, Request request, std::string) {
  auto query = service::query<RangeQuery>(request);
  if (!query) co_return std::move(query).error();
  auto animation = range_animation(state, request, query->from, query->to);
  if (!animation) co_return std::move(animation).error();

  const std::uint64_t from = query->from;
  const std::uint64_t to = query->to;
  // One frame at a time, so the entries come in frame order and the first failure is the earliest.
  auto trees = std::make_shared<SceneTrees>(true);
  auto job = runtime::run_frames(
      std::move(*animation), {.count = static_cast<std::uint32_t>(to - from + 1), .first = query->from},
      {.selector = selector_for(query->scene), .draw = false}, trees, {.lanes = 1});
  const base::Status built = co_await std::move(job);
  if (!built && !trees->failure) {
    TV_LOG(base::log::Level::warn, kTarget, fmt::format("trees_handler panicked: {}", built.error().message));
    co_return text_response(request, http::status::internal_server_error, "build failed");
  }
  if (!built) {
    TV_LOG(base::log::Level::warn, kTarget, "build_scene failed in trees_handler",
           base::log::field("from", from), base::log::field("to", to),
           base::log::field("error", *trees->failure));
    co_return text_response(request, http::status::internal_server_error, *trees->failure);
  }
  co_return body_response(request, http::status::ok, "application/json", std::move(trees->json));
}

engine::animdef::BoundsMap all_node_bounds(const engine::animdef::AnimationDef& animation,
                                           std::uint32_t frame, SceneSelector selector) {
  const engine::animdef::ResolvedFrame resolved = animation.resolve(frame, selector);
  engine::eval::EvalCtx ctx(resolved.scene, resolved.frame);
  engine::animdef::BoundsMap bounds;
  for (const engine::basictypes::NodeId root : resolved.scene.scene.children)
    engine::animdef::collect_world_bounds(resolved.scene.nodes, root, ctx,
                                          renderer_core::transform::AffineTransform::identity(), bounds);
  return bounds;
}

net::awaitable<Outcome> node_bounds_handler(AppState state, Request request, std::string) {
  auto query = service::query<NodeQuery>(request);
  if (!query) co_return std::move(query).error();
  auto animation = get_animation(*state.animation);
  if (!animation) co_return no_animation(request);

  auto job = runtime::run_rendering([animation, frame = query->frame, selector = selector_for(query->scene)](
                                        frames::Worker&) -> base::Result<std::string> {
    const engine::animdef::BoundsMap bounds = all_node_bounds(*animation, frame, selector);
    // Ascending ids, so the same frame always reads the same.
    std::vector<std::pair<std::uint64_t, engine::animdef::NodeBounds>> sorted(bounds.begin(), bounds.end());
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    base::json::Writer writer(out);
    writer.begin_object();
    for (const auto& [id, box] : sorted) {
      writer.key(std::to_string(id));
      engine::animdef::write_json(writer, box);
    }
    writer.end_object();
    return out;
  });
  auto bounds = co_await std::move(job);
  if (!bounds) co_return render_failed(request, bounds.error().message);
  co_return body_response(request, http::status::ok, "application/json", std::move(*bounds));
}

}  // namespace server::service
