#include "player/frame_cache.hpp"

#include "base/pages.hpp"
#include "base/process.hpp"
#include "renderer_core/glyph_cache.hpp"
#include "renderer_skia/render.hpp"

#include <tbb/task_arena.h>
#include <tbb/task_group.h>
#include <tbb/task_scheduler_observer.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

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

FrameRenderer scene_renderer(std::shared_ptr<const Animations> animations,
                             std::shared_ptr<const FrameList> frame_list) {
  return [animations = std::move(animations), frame_list = std::move(frame_list)](
             std::uint32_t frame, std::uint32_t width, std::uint32_t height, std::span<std::uint32_t> out) {
    if (frame >= frame_list->size()) return false;
    const auto [animation, local] = (*frame_list)[frame];
    auto scene = (*animations)[animation].build_scene(local, engine::animdef::SceneSelector::sequence());
    if (!scene) return false;
    // Each thread keeps the pixmaps it draws into, so a frame costs no fresh frame-sized memory, which
    // the system hands out page by page, zeroed, at a cost that can exceed the drawing itself.
    thread_local renderer_skia::render::FrameBuffers buffers;
    auto pixmap = buffers.render_scene_fitted(*scene, width, height);
    if (!pixmap) return false;
    (*pixmap)->copy_to_0rgb(out);
    return true;
  };
}

namespace {

// One frame of a batch, drawn into `pixels` (any content, the frame's size); an exception from input the
// engine does not handle costs that frame only.
bool render_one(const FrameRenderer& render, std::uint32_t frame, std::uint32_t width, std::uint32_t height,
                Pixels& pixels) {
  try {
    return render(frame, width, height, pixels);
  } catch (...) {
    return false;
  }
}

// The threads that render batches: one per processor the process may use but one, which stays with the
// window thread so that a frame the cache lacks is drawn there without waiting for a processor.
unsigned default_workers() {
  const unsigned processors = base::process::available_processors();
  return std::max(1U, processors - 1);
}

// Low enough that the window thread wins a contended processor at once, high enough that the cache still
// keeps ahead of playback on a loaded machine (19 left it behind in most frames).
constexpr int kCacheNice = 10;

// Every thread that renders for the cache, this one included, runs at a lower priority: where the machine
// is busy, the window thread's own renders and copies go first. The pool's threads keep it afterwards;
// nothing else in the player runs on them.
class LowerPriority final : public tbb::task_scheduler_observer {
 public:
  explicit LowerPriority(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) { observe(true); }
  ~LowerPriority() override { observe(false); }
  void on_scheduler_entry(bool) override { lower_this_thread(); }
  static void lower_this_thread() {
    // Per thread on Linux; raising the value needs no privilege, and a failure leaves the default.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kCacheNice);
  }
};

}  // namespace

void serve_cache_requests(RequestReceiver receiver, SharedFrameCache& shared, std::uint32_t frame_count,
                          std::uint32_t lookahead, std::uint32_t lookback, const FrameRenderer& render,
                          const std::function<void()>& after_batch, unsigned workers) {
  if (workers == 0) workers = default_workers();
  tbb::task_arena arena(static_cast<int>(workers));
  const LowerPriority lower(arena);
  LowerPriority::lower_this_thread();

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
    std::vector<Pixels> spare;
    {
      const std::unique_lock write(shared.lock);
      auto& frames = shared.cache.frames;
      for (auto it = frames.begin(); it != frames.end();) {
        if (it->first < range.lo || it->first > range.hi) {
          spare.push_back(std::move(it->second));
          it = frames.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (spare.size() > missing.size()) spare.resize(missing.size());
    std::mutex spare_lock;
    const auto take_vector = [&, size = std::size_t{width} * height] {
      {
        const std::lock_guard guard(spare_lock);
        if (!spare.empty()) {
          auto pixels = std::move(spare.back());
          spare.pop_back();
          return pixels;
        }
      }
      return Pixels(size);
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
    std::atomic<std::size_t> next{0};
    const auto work = [&, width = width, height = height] {
      // Named captures: clang before 16 cannot capture structured bindings.
      for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < missing.size();) {
        if (!still_wanted(i)) continue;
        auto pixels = take_vector();
        if (!render_one(render, missing[i], width, height, pixels)) {
          const std::lock_guard guard(spare_lock);
          spare.push_back(std::move(pixels));
          continue;
        }
        const std::unique_lock write(shared.lock);
        shared.cache.frames.insert_or_assign(missing[i], std::move(pixels));
      }
    };
    arena.execute([&] {
      tbb::task_group group;
      for (unsigned slot = 0; slot < std::min<std::size_t>(workers, missing.size()); ++slot) group.run(work);
      group.wait();
    });
    spare.clear();
    if (after_batch) after_batch();
  }
}

void run_cache_thread(RequestReceiver receiver, std::shared_ptr<SharedFrameCache> cache,
                      std::shared_ptr<const Animations> animations,
                      std::shared_ptr<const FrameList> frame_list, std::uint32_t lookahead,
                      std::uint32_t lookback) {
  const auto frame_count = static_cast<std::uint32_t>(frame_list->size());
  try {
    serve_cache_requests(std::move(receiver), *cache, frame_count, lookahead, lookback,
                         scene_renderer(std::move(animations), std::move(frame_list)),
                         [] { renderer_core::glyph_cache::prune_text_cache(); });
  } catch (...) {
    // The window renders every frame itself from now on; its requests are dropped.
  }
}

}  // namespace player::open
