#include "server/service/frames.hpp"

#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "engine/eval.hpp"
#include "renderer_core/glyph_cache.hpp"
#include "renderer_core/image_cache.hpp"
#include "renderer_core/scene_json.hpp"
#include "renderer_skia/png.hpp"
#include "renderer_skia/render.hpp"
#include "server/runtime.hpp"

#include <fmt/format.h>
#include <sys/mman.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

// g++ 12 takes the coroutine frame's own operator delete (Asio's recycling allocator) for a mismatch with
// the global new; the pair is Asio's and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace server::service {
namespace {

namespace net = boost::asio;
using engine::animdef::SceneSelector;

constexpr std::string_view kTarget = "server::service";

SceneSelector selector_for(std::optional<std::uint32_t> scene) {
  return scene ? SceneSelector::scene(*scene) : SceneSelector::sequence();
}

// The `{n}` segment as an unsigned 32-bit number, or the 400 the route answers with.
tl::expected<std::uint32_t, Response> frame_number(const Request& request, const std::string& param) {
  std::uint32_t n = 0;
  if (!parse_query_value(param, n))
    return tl::make_unexpected(text_response(request, http::status::bad_request,
                                             fmt::format("Invalid URL: Cannot parse `{}` to a `u32`", param)));
  return n;
}

Response no_animation(const Request& request) {
  return text_response(request, http::status::not_found, "no animation");
}

// Where producing a frame's PNG stopped.
enum class Stage { build, render, encode };

struct FrameError {
  std::string message;
  Stage stage = Stage::build;
};

// Every frame of these routes renders in this one arena, so requests at once share its threads instead of
// each bringing workers of its own; a request finding every slot taken waits for one. The encoder's strips
// run on the same threads.
tbb::task_arena& render_arena() {
  static tbb::task_arena arena;
  return arena;
}

// What rendering a frame keeps for the next: the pixmaps and the encoder's buffers, some 20 MB at full HD
// that would otherwise come fresh (and be zeroed page by page) for every request.
struct FrameMemory {
  renderer_skia::render::FrameBuffers pixmaps;
  renderer_skia::png::PngEncoder encoder;
  bool keep = true;  // false once it held a frame too large to keep memory for
};

// Memory that drew a frame larger than this is freed after it, so one request at a large scale cannot pin
// gigabytes for the life of the service.
constexpr std::uint64_t kMaxKeptPixels = std::uint64_t{3840} * 2160;

// Frame memory lent to each frame while it renders and returned after, so there are never more sets than
// frames rendering at once, which the arena bounds by its threads.
class FrameMemoryPool {
  struct GiveBack {
    FrameMemoryPool* pool;
    void operator()(FrameMemory* memory) const noexcept { pool->give_back(memory); }
  };

 public:
  using Lease = std::unique_ptr<FrameMemory, GiveBack>;

  static FrameMemoryPool& get() {
    static FrameMemoryPool pool;
    return pool;
  }

  Lease take() {
    std::unique_ptr<FrameMemory> memory;
    {
      const std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        memory = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!memory) memory = std::make_unique<FrameMemory>();
    return Lease(memory.release(), GiveBack{this});
  }

 private:
  void give_back(FrameMemory* memory) noexcept {
    std::unique_ptr<FrameMemory> owned(memory);
    if (!owned->keep) return;
    const std::lock_guard lock(mutex_);
    try {
      free_.push_back(std::move(owned));
    } catch (const std::bad_alloc&) {
      // Not kept, then: the memory is freed.
    }
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<FrameMemory>> free_;
};

// How the PNG is compressed: on one thread, or in strips across the arena's threads, which answers one
// frame sooner but costs more processor time in all.
enum class Encode { serial, in_strips };

// Counts the frame jobs rendering in the arena while it lives.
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

// Build, render and encode one frame. The image and text caches are the caller's to clear and prune, once
// per request. Runs in the render arena.
tl::expected<std::string, FrameError> render_png(const engine::animdef::AnimationDef& animation,
                                                 std::uint32_t frame, SceneSelector selector, float scale,
                                                 Encode how, std::string png = {}) {
  auto scene = animation.build_scene(frame, selector);
  if (!scene) return tl::make_unexpected(FrameError{scene.error().message, Stage::build});
  const FrameMemoryPool::Lease memory = FrameMemoryPool::get().take();
  // The renderer refuses pictures past its pixel cap, so a huge scale fails here instead of exhausting
  // memory.
  auto pixmap = memory->pixmaps.render_scene(*scene, scale);
  if (!pixmap) return tl::make_unexpected(FrameError{pixmap.error().message, Stage::render});
  memory->keep = std::uint64_t{(*pixmap)->width()} * (*pixmap)->height() <= kMaxKeptPixels;
  const auto encoded = how == Encode::in_strips ? memory->encoder.encode_in_strips(**pixmap, png)
                                                : memory->encoder.encode(**pixmap, png);
  if (!encoded) return tl::make_unexpected(FrameError{encoded.error().message, Stage::encode});
  return png;
}

// Prunes the text cache when a batch job ends, however it ends.
struct PruneTextCacheAtExit {
  PruneTextCacheAtExit() = default;
  PruneTextCacheAtExit(const PruneTextCacheAtExit&) = delete;
  PruneTextCacheAtExit& operator=(const PruneTextCacheAtExit&) = delete;
  ~PruneTextCacheAtExit() { renderer_core::glyph_cache::prune_text_cache(); }
};

// An answer of a hundred full-HD frames is some 150 MB of fresh memory: taken in huge pages where the
// system grants them, it costs one page fault per 2 MiB instead of one per 4 KiB.
void prefer_huge_pages(std::string& text) {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(text.data());
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + text.capacity()) & ~(kHugePage - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// The answer of a batch, [{"n":…,"png":"…"},…], written in frame order while later frames still render:
// whoever finishes the frame the answer waits for writes it and every finished frame after it, so the
// answer is whole moments after the last frame. A written frame's PNG buffer goes to the next frame, so
// the batch holds only the PNG files of the frames that finished ahead of their turn.
class InOrder {
 public:
  InOrder(std::uint64_t from, std::size_t count) : from_(from), frames_(count) { out_.push_back('['); }

  // A buffer for a frame's PNG, one that a written frame gave back when there is one.
  std::string buffer() {
    const std::lock_guard lock(mutex_);
    if (spare_.empty()) return {};
    std::string spare = std::move(spare_.back());
    spare_.pop_back();
    return spare;
  }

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
        if (frame) write(at, *frame);
      }
      lock.lock();
      for (auto& [at, frame] : ready) {
        if (frame) spare_.push_back(std::move(*frame));
      }
      ready.clear();
    }
    writing_ = false;
  }

  // The JSON array, once every frame has finished.
  std::string take() && {
    out_.push_back(']');
    return std::move(out_);
  }

 private:
  struct Done {
    std::optional<std::string> png;
  };

  void write(std::size_t index, std::string_view png) {
    if (written_ > 0) out_.push_back(',');
    out_ += fmt::format(R"({{"n":{},"png":")", from_ + index);
    base::text::base64_append(png, out_);
    out_ += "\"}";
    // Room for the rest of the answer at once, twice what the frames so far need on average, instead of
    // copying the answer each time it doubles; memory never written to costs nothing. The first frames
    // of an animation are often its plainest, hence the average taken again when the room runs short.
    const std::size_t written = ++written_;
    const std::size_t left = frames_.size() - index - 1;
    const std::size_t share = (out_.size() - 1) / written + 1;
    if (out_.capacity() - out_.size() < share * left) {
      out_.reserve(out_.size() + share * left * 2 + 1);
      prefer_huge_pages(out_);
    }
  }

  std::uint64_t from_;
  std::mutex mutex_;
  std::vector<std::optional<Done>> frames_;
  std::size_t next_ = 0;  // the first frame not yet written
  bool writing_ = false;  // a thread is writing; it writes whatever finishes meanwhile
  std::vector<std::string> spare_;
  std::string out_;  // only the writing thread touches it
  std::size_t written_ = 0;
};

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
  if (from > to) return tl::make_unexpected(text_response(request, http::status::bad_request, "invalid range"));
  if (std::uint64_t{to} - from + 1 > kMaxFramesPerRequest)
    return tl::make_unexpected(text_response(
        request, http::status::bad_request,
        fmt::format("too many frames: one request may ask for at most {} frames", kMaxFramesPerRequest)));
  return animation;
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

  const float scale = clamp_scale(query->scale);
  const SceneSelector selector = selector_for(query->scene);
  auto job = runtime::run_blocking(
      [animation, frame = *n, selector, scale]() -> base::Result<tl::expected<std::string, FrameError>> {
        return render_arena().execute([&] {
          // A frame asked for alone, as while scrubbing through the preview, gets every processor; among
          // other requests it keeps to one and the requests share them.
          const Rendering rendering;
          renderer_core::image_cache::clear_image_cache();
          auto png = render_png(*animation, frame, selector, scale,
                                rendering.alone() ? Encode::in_strips : Encode::serial);
          if (png || png.error().stage != Stage::build) renderer_core::glyph_cache::prune_text_cache();
          return png;
        });
      });
  auto rendered = co_await std::move(job);
  if (!rendered) co_return render_failed(request, rendered.error().message);
  if (!*rendered) {
    const FrameError& error = rendered->error();
    if (error.stage == Stage::render) co_return render_failed(request, error.message);
    TV_LOG(base::log::Level::warn, kTarget, fmt::format("rending failed: {}", error.message));
    co_return text_response(request, http::status::internal_server_error, "render failed");
  }
  co_return body_response(request, http::status::ok, "image/png", std::move(**rendered));
}

net::awaitable<Outcome> frames_handler(AppState state, Request request, std::string) {
  auto query = service::query<FramesQuery>(request);
  if (!query) co_return std::move(query).error();
  auto animation = range_animation(state, request, query->from, query->to);
  if (!animation) co_return std::move(animation).error();

  const float scale = clamp_scale(query->scale);
  const SceneSelector selector = selector_for(query->scene);
  // 64-bit bounds: a range ending at the largest frame number must still end.
  const std::uint64_t from = query->from;
  const std::uint64_t count = std::uint64_t{query->to} - from + 1;
  auto job = runtime::run_blocking(
      [animation = std::move(*animation), from, count, selector, scale]() -> base::Result<std::string> {
        renderer_core::image_cache::clear_image_cache();
        const PruneTextCacheAtExit prune;
        InOrder answer(from, count);
        // A picture the renderer cannot make ends the batch: the frames not yet started are skipped.
        std::atomic<bool> stop{false};
        std::mutex failure_mutex;
        std::optional<std::string> failure;
        // One task per frame, but each task renders the next frame not yet started rather than its own
        // index: the pool splits its range in halves, and frames taken in that order would wait long for
        // their turn in the answer, each holding its PNG file.
        std::atomic<std::uint64_t> next{0};
        render_arena().execute([&] {
          const Rendering rendering;  // its frames already keep the processors busy
          tbb::parallel_for(
              tbb::blocked_range<std::uint64_t>(0, count, 1),
              [&](const tbb::blocked_range<std::uint64_t>& range) {
                for (std::uint64_t task = range.begin(); task != range.end(); ++task) {
                  if (stop.load(std::memory_order_relaxed)) return;
                  const std::uint64_t i = next.fetch_add(1, std::memory_order_relaxed);
                  auto png = render_png(*animation, static_cast<std::uint32_t>(from + i), selector, scale,
                                        Encode::serial, answer.buffer());
                  if (!png && png.error().stage == Stage::render) {
                    const std::lock_guard lock(failure_mutex);
                    if (!failure) failure = png.error().message;
                    stop.store(true, std::memory_order_relaxed);
                    return;
                  }
                  answer.finish(i, png ? std::optional(std::move(*png)) : std::nullopt);
                }
              },
              tbb::simple_partitioner{});
        });
        if (failure) return base::fail(std::move(*failure));
        return std::move(answer).take();
      });
  auto rendered = co_await std::move(job);
  if (!rendered) {
    TV_LOG(base::log::Level::warn, kTarget,
           fmt::format("parallel render crashed: {}", rendered.error().message));
    co_return text_response(request, http::status::internal_server_error, "render failed");
  }
  co_return body_response(request, http::status::ok, "application/json", std::move(*rendered));
}

net::awaitable<Outcome> tree_handler(AppState state, Request request, std::string param) {
  auto n = frame_number(request, param);
  if (!n) co_return std::move(n).error();
  auto query = service::query<SceneQuery>(request);
  if (!query) co_return std::move(query).error();
  auto animation = get_animation(*state.animation);
  if (!animation) co_return no_animation(request);

  renderer_core::image_cache::clear_image_cache();
  auto scene = animation->build_scene(*n, selector_for(query->scene));
  renderer_core::glyph_cache::prune_text_cache();
  if (!scene) {
    TV_LOG(base::log::Level::warn, kTarget, "build_scene failed in tree_handler", base::log::field("frame", *n),
           base::log::field("error", scene.error().message));
    co_return text_response(request, http::status::internal_server_error, scene.error().message);
  }
  co_return body_response(request, http::status::ok, "application/json", renderer_core::scene::to_json(*scene));
}

net::awaitable<Outcome> trees_handler(AppState state, Request request, std::string) {
  auto query = service::query<RangeQuery>(request);
  if (!query) co_return std::move(query).error();
  auto animation = range_animation(state, request, query->from, query->to);
  if (!animation) co_return std::move(animation).error();

  const std::uint64_t from = query->from;
  const std::uint64_t to = query->to;
  const SceneSelector selector = selector_for(query->scene);
  // The answer, or the build error that stopped it.
  using Trees = tl::expected<std::string, std::string>;
  auto job = runtime::run_blocking([animation = std::move(*animation), from, to, selector]() -> base::Result<Trees> {
    renderer_core::image_cache::clear_image_cache();
    const PruneTextCacheAtExit prune;
    std::string out;
    base::json::Writer writer(out);
    writer.begin_array();
    for (std::uint64_t frame = from; frame <= to; ++frame) {
      auto scene = animation->build_scene(static_cast<std::uint32_t>(frame), selector);
      if (!scene) return Trees(tl::unexpect, std::move(scene).error().message);
      writer.begin_object().key("n").u64(frame).key("scene").raw(renderer_core::scene::to_json(*scene)).end_object();
    }
    writer.end_array();
    return Trees(std::move(out));
  });
  auto built = co_await std::move(job);
  if (!built) {
    TV_LOG(base::log::Level::warn, kTarget, fmt::format("trees_handler panicked: {}", built.error().message));
    co_return text_response(request, http::status::internal_server_error, "build failed");
  }
  if (!*built) {
    TV_LOG(base::log::Level::warn, kTarget, "build_scene failed in trees_handler", base::log::field("from", from),
           base::log::field("to", to), base::log::field("error", built->error()));
    co_return text_response(request, http::status::internal_server_error, built->error());
  }
  co_return body_response(request, http::status::ok, "application/json", std::move(**built));
}

engine::animdef::BoundsMap all_node_bounds(const engine::animdef::AnimationDef& animation, std::uint32_t frame,
                                           SceneSelector selector) {
  const engine::animdef::ResolvedFrame resolved = animation.resolve(frame, selector);
  const engine::eval::EvalCtx ctx(resolved.scene, resolved.frame);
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

  const engine::animdef::BoundsMap bounds = all_node_bounds(*animation, query->frame, selector_for(query->scene));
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
  co_return body_response(request, http::status::ok, "application/json", std::move(out));
}

}  // namespace server::service
