#include "player/frame_cache.hpp"

#include "base/pages.hpp"
#include "base/process.hpp"
#include "frames/panic.hpp"
#include "frames/pipeline.hpp"
#include "frames/spare_buffers.hpp"
#include "renderer_core/glyph_cache.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <latch>
#include <mutex>
#include <new>

namespace player::open {

namespace detail {

namespace {
// Below a few huge pages the hint buys little: such frames come from the heap.
constexpr std::size_t kMapped = 2 * base::pages::kHugePage;
}  // namespace

void* allocate_frame(std::size_t bytes) {
  if (bytes < kMapped) return std::memset(::operator new(bytes), 0, bytes);  // zero, as mapped memory is
  void* memory = base::pages::map(bytes);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

void deallocate_frame(void* memory, std::size_t bytes) noexcept {
  if (memory == nullptr) return;
  if (bytes < kMapped) return ::operator delete(memory);
  base::pages::unmap(memory, bytes);
}

}  // namespace detail

RequestSender& RequestSender::operator=(RequestSender&& other) noexcept {
  if (this != &other) {
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

bool RequestSender::send(const CacheRequest& request) {
  if (!channel_) return false;
  {
    const std::lock_guard guard(channel_->mutex);
    if (!channel_->receiver_open) return false;
    channel_->queue.push_back(request);
  }
  channel_->ready.notify_one();
  return true;
}

void RequestSender::close() {
  if (!channel_) return;
  {
    const std::lock_guard guard(channel_->mutex);
    channel_->sender_open = false;
  }
  channel_->ready.notify_one();
  channel_.reset();
}

RequestReceiver::~RequestReceiver() {
  if (!channel_) return;
  const std::lock_guard guard(channel_->mutex);
  channel_->receiver_open = false;
  channel_->queue.clear();
}

std::optional<CacheRequest> RequestReceiver::receive_newest() {
  std::unique_lock guard(channel_->mutex);
  channel_->ready.wait(guard, [&] { return !channel_->queue.empty() || !channel_->sender_open; });
  if (channel_->queue.empty()) return std::nullopt;
  const CacheRequest newest = channel_->queue.back();
  channel_->queue.clear();
  return newest;
}

std::optional<CacheRequest> RequestReceiver::peek_newest() const {
  const std::lock_guard guard(channel_->mutex);
  if (channel_->queue.empty()) return std::nullopt;
  return channel_->queue.back();
}

std::pair<RequestSender, RequestReceiver> make_request_queue() {
  auto channel = std::make_shared<detail::RequestChannel>();
  return {RequestSender(channel), RequestReceiver(channel)};
}

CacheRange cache_range(std::uint32_t current, std::uint32_t frame_count, std::uint32_t lookahead,
                       std::uint32_t lookback) {
  // In 64 bits, so a huge look-ahead cannot wrap around past the last frame.
  const std::uint64_t ahead = std::uint64_t{current} + lookahead;
  const auto hi = static_cast<std::uint32_t>(std::min<std::uint64_t>(ahead, frame_count - 1ULL));
  const std::uint32_t lo = lookback > current ? 0 : current - lookback;
  return {lo, hi};
}

std::vector<std::uint32_t> missing_frames(const FrameCache& cache, CacheRange range, std::uint32_t current,
                                          bool forward) {
  std::vector<std::uint32_t> missing;
  const auto take = [&](std::uint32_t frame) {
    if (!cache.frames.contains(frame)) missing.push_back(frame);
  };
  // Loops run on 64-bit counters: hi may be the largest 32-bit value and lo may be 0.
  for (std::uint64_t f = std::uint64_t{current} + 1; f <= range.hi; ++f) take(static_cast<std::uint32_t>(f));
  for (std::uint64_t f = range.lo; f < current; ++f) take(static_cast<std::uint32_t>(f));
  if (!forward) std::reverse(missing.begin(), missing.end());
  return missing;
}

namespace {

// Builds the scene of player frame `frame` and draws it fitted into `worker`'s memory, then copies it out.
bool draw_scene(const Animations& animations, const FrameList& frame_list, frames::Worker& worker,
                std::uint32_t frame, std::uint32_t width, std::uint32_t height,
                std::span<std::uint32_t> out) {
  if (frame >= frame_list.size()) return false;
  const auto [animation, local] = frame_list[frame];
  const frames::Recipe recipe{.fit = frames::Fit{width, height}, .encoding = frames::Encoding::none};
  std::optional<renderer_core::scene::Scene> scene;
  frames::MadeFrame made;
  if (!frames::make_frame(animations[animation], local, recipe, worker, scene, made)) return false;
  made.pixmap->copy_to_0rgb(out);
  return true;
}

}  // namespace

FrameRenderer scene_renderer(std::shared_ptr<const Animations> animations,
                             std::shared_ptr<const FrameList> frame_list) {
  // The window keeps its pixmaps as a render thread does: fresh frame-sized memory comes page by page,
  // zeroed, at a cost that can exceed the drawing itself.
  auto worker = std::make_shared<frames::Worker>();
  return [animations = std::move(animations), frame_list = std::move(frame_list), worker = std::move(worker)](
             std::uint32_t frame, std::uint32_t width, std::uint32_t height, std::span<std::uint32_t> out) {
    return draw_scene(*animations, *frame_list, *worker, frame, width, height, out);
  };
}

WorkerRenderer cache_scene_renderer(std::shared_ptr<const Animations> animations,
                                    std::shared_ptr<const FrameList> frame_list) {
  return [animations = std::move(animations), frame_list = std::move(frame_list)](
             frames::Worker& worker, std::uint32_t frame, std::uint32_t width, std::uint32_t height,
             std::span<std::uint32_t> out) {
    return draw_scene(*animations, *frame_list, worker, frame, width, height, out);
  };
}

namespace {

// The threads that render batches: one per processor the process may use but one, which stays with the
// window thread so that a frame the cache lacks is drawn there without waiting for a processor.
unsigned default_workers() {
  const unsigned processors = base::process::available_processors();
  return std::max(1U, processors - 1);
}

// Low enough that the window thread wins a contended processor at once, high enough that the cache still
// keeps ahead of playback on a loaded machine (19 left it behind in most frames).
constexpr int kCacheNice = 10;

// Every thread of the cache runs at a lower priority: where the machine is busy, the window thread's own
// renders and copies go first.
void lower_this_thread() {
  // Per thread on Linux; raising the value needs no privilege, and a failure leaves the default.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kCacheNice);
}

}  // namespace

void serve_cache_requests(RequestReceiver receiver, SharedFrameCache& shared, std::uint32_t frame_count,
                          std::uint32_t lookahead, std::uint32_t lookback, const WorkerRenderer& render,
                          const std::function<void()>& after_batch, unsigned workers) {
  if (workers == 0) workers = default_workers();
  lower_this_thread();
  frames::Executor executor(workers, lower_this_thread);

  while (const auto request = receiver.receive_newest()) {
    const auto [current, width, height, forward] = *request;
    if (width == 0 || height == 0 || frame_count == 0) continue;
    // A frame number past the list can only come from a confused sender; there is nothing to keep then.
    if (current >= frame_count) continue;
    const CacheRange range = cache_range(current, frame_count, lookahead, lookback);

    std::vector<Pixels> released;  // freed after the lock is let go
    {
      const std::unique_lock write(shared.lock);
      if (shared.cache.width != width || shared.cache.height != height) {
        for (auto& [frame, pixels] : shared.cache.frames) released.push_back(std::move(pixels));
        shared.cache.frames.clear();
        shared.cache.width = width;
        shared.cache.height = height;
      }
    }
    released.clear();

    std::vector<std::uint32_t> missing;
    {
      const std::shared_lock read(shared.lock);
      missing = missing_frames(shared.cache, range, current, forward);
    }
    if (missing.empty()) continue;

    // The frames that left the range go first, and their vectors are drawn over again: frames are kept
    // for a while and memory the system hands out new costs a page fault per page.
    frames::SpareBuffers<Pixels> spare;
    {
      const std::unique_lock write(shared.lock);
      auto& frames = shared.cache.frames;
      for (auto it = frames.begin(); it != frames.end();) {
        if (it->first < range.lo || it->first > range.hi) {
          spare.give_back(std::move(it->second));
          it = frames.erase(it);
        } else {
          ++it;
        }
      }
    }
    spare.keep(missing.size());
    const auto take_vector = [&, size = std::size_t{width} * height] {
      return spare.take_or([size] { return Pixels(size); });
    };

    // Frames are taken in the missing list's order, nearest ahead first, and each is stored as soon as it
    // is drawn: the window can show it while the rest of the batch is still being rendered. Playback moves
    // on meanwhile; a frame it has passed would be drawn for nothing now, and the frames behind are of
    // less use than those ahead of a newer request.
    const std::size_t ahead = static_cast<std::size_t>(std::count_if(
        missing.begin(), missing.end(), [&, current = current, forward = forward](std::uint32_t f) {
          return forward ? f > current : f < current;
        }));
    const auto still_wanted = [&, width = width, height = height, forward = forward](std::size_t i) {
      const auto newer = receiver.peek_newest();
      if (!newer) return true;
      if (i >= ahead) return false;
      if (newer->width != width || newer->height != height || newer->forward != forward) return true;
      return forward ? missing[i] > newer->frame : missing[i] < newer->frame;
    };
    // Named captures: clang before 16 cannot capture structured bindings.
    const auto make = [&, width = width, height = height](frames::Worker& worker,
                                                          std::uint32_t frame) -> base::Status {
      auto pixels = take_vector();
      if (!render(worker, frame, width, height, pixels)) {
        spare.give_back(std::move(pixels));
        return base::fail("not drawn");
      }
      const std::unique_lock write(shared.lock);
      shared.cache.frames.insert_or_assign(frame, std::move(pixels));
      return {};
    };
    const std::size_t tasks = std::min<std::size_t>(workers, missing.size());
    std::latch finished(static_cast<std::ptrdiff_t>(tasks));
    std::atomic<std::size_t> next{0};
    const auto work = [&](frames::Worker& worker) {
      for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < missing.size();) {
        if (!still_wanted(i)) continue;
        // A frame that fails or throws costs that frame only: the window draws it itself.
        (void)frames::catch_panic("cache task", [&] { return make(worker, missing[i]); });
      }
      finished.count_down();
    };
    for (std::size_t task = 0; task < tasks; ++task) executor.post(work, [&] { finished.count_down(); });
    finished.wait();
    spare.keep(0);
    if (after_batch) after_batch();
  }
}

void serve_cache_requests(RequestReceiver receiver, SharedFrameCache& cache, std::uint32_t frame_count,
                          std::uint32_t lookahead, std::uint32_t lookback, const FrameRenderer& render,
                          const std::function<void()>& after_batch, unsigned workers) {
  const WorkerRenderer on_worker = [&render](frames::Worker&, std::uint32_t frame, std::uint32_t width,
                                             std::uint32_t height, std::span<std::uint32_t> out) {
    return render(frame, width, height, out);
  };
  serve_cache_requests(std::move(receiver), cache, frame_count, lookahead, lookback, on_worker, after_batch,
                       workers);
}

void run_cache_thread(RequestReceiver receiver, std::shared_ptr<SharedFrameCache> cache,
                      std::shared_ptr<const Animations> animations,
                      std::shared_ptr<const FrameList> frame_list, std::uint32_t lookahead,
                      std::uint32_t lookback) {
  const auto frame_count = static_cast<std::uint32_t>(frame_list->size());
  try {
    serve_cache_requests(std::move(receiver), *cache, frame_count, lookahead, lookback,
                         cache_scene_renderer(std::move(animations), std::move(frame_list)),
                         [] { renderer_core::glyph_cache::prune_text_cache(); });
  } catch (...) {
    // The window renders every frame itself from now on; its requests are dropped.
  }
}

}  // namespace player::open
