#pragma once

// Frames rendered ahead of and behind the playback position by one background thread on render threads
// of its own, and the queue over which the window tells that thread what it has just shown.

#include "engine/animdef.hpp"
#include "frames/executor.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

namespace player::open {

namespace detail {
[[nodiscard]] void* allocate_frame(std::size_t bytes);
void deallocate_frame(void* memory, std::size_t bytes) noexcept;
}  // namespace detail

using Animations = std::vector<engine::animdef::AnimationDef>;
/// Entry n names what player frame n shows: an index into the animations and a frame of that animation
/// in its whole-sequence numbering.
using FrameList = std::vector<std::pair<std::uint64_t, std::uint32_t>>;

/// Memory for frame-sized pixel vectors. Large ones come straight from the system, in huge pages where it
/// grants them on request: a full-HD frame is then a handful of page faults instead of some two thousand,
/// which on a virtual machine cost more than drawing the frame. Elements are left as the system gives
/// them (zero) rather than written over once more.
template <class T>
struct FrameAllocator {
  using value_type = T;
  FrameAllocator() = default;
  template <class U>
  FrameAllocator(const FrameAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor): rebinding

  [[nodiscard]] T* allocate(std::size_t n) { return static_cast<T*>(detail::allocate_frame(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { detail::deallocate_frame(p, n * sizeof(T)); }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  friend bool operator==(const FrameAllocator&, const FrameAllocator&) = default;
};

/// width × height pixels 0x00RRGGBB, row by row from the top.
using Pixels = std::vector<std::uint32_t, FrameAllocator<std::uint32_t>>;

/// Every stored frame holds width × height pixels.
struct FrameCache {
  std::map<std::uint32_t, Pixels> frames;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

/// The cache behind its one reader-writer lock: the window reads, the cache thread writes. The lock is
/// held for a size check, a copy or a move of vectors, never while a scene is built or rendered.
struct SharedFrameCache {
  mutable std::shared_mutex lock;
  FrameCache cache;
};

/// What the window reports after presenting a frame.
struct CacheRequest {
  std::uint32_t frame = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool forward = true;

  friend bool operator==(const CacheRequest&, const CacheRequest&) = default;
};

namespace detail {
struct RequestChannel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<CacheRequest> queue;
  bool sender_open = true;
  bool receiver_open = true;
};
}  // namespace detail

/// The sending end of the unbounded request queue; sending never blocks. Closes the queue when it ends.
class RequestSender {
 public:
  explicit RequestSender(std::shared_ptr<detail::RequestChannel> channel) : channel_(std::move(channel)) {}
  RequestSender(RequestSender&&) noexcept = default;
  RequestSender& operator=(RequestSender&& other) noexcept;
  RequestSender(const RequestSender&) = delete;
  RequestSender& operator=(const RequestSender&) = delete;
  ~RequestSender() { close(); }

  /// False when the receiving end has gone (the cache thread ended); the request is dropped then.
  bool send(const CacheRequest& request);
  void close();

 private:
  std::shared_ptr<detail::RequestChannel> channel_;
};

/// The receiving end. Its end tells the sender that nobody listens any more.
class RequestReceiver {
 public:
  explicit RequestReceiver(std::shared_ptr<detail::RequestChannel> channel) : channel_(std::move(channel)) {}
  RequestReceiver(RequestReceiver&&) noexcept = default;
  RequestReceiver& operator=(RequestReceiver&&) noexcept = delete;
  RequestReceiver(const RequestReceiver&) = delete;
  RequestReceiver& operator=(const RequestReceiver&) = delete;
  ~RequestReceiver();

  /// Waits for a request and returns the newest one waiting, dropping the older ones; nothing once the
  /// sender has closed and the queue is empty.
  [[nodiscard]] std::optional<CacheRequest> receive_newest();
  /// The newest request waiting, left in the queue; nothing when none waits. Never blocks.
  [[nodiscard]] std::optional<CacheRequest> peek_newest() const;

 private:
  std::shared_ptr<detail::RequestChannel> channel_;
};

[[nodiscard]] std::pair<RequestSender, RequestReceiver> make_request_queue();

/// Player frames lo to hi, both included.
struct CacheRange {
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
  friend bool operator==(const CacheRange&, const CacheRange&) = default;
};

/// The frames kept around `current` in a package of `frame_count` (> 0) frames: `lookahead` after it,
/// clamped to the last frame, and `lookback` before it, clamped to frame 0.
[[nodiscard]] CacheRange cache_range(std::uint32_t current, std::uint32_t frame_count,
                                     std::uint32_t lookahead, std::uint32_t lookback);

/// The frames of `range` but `current` that `cache` lacks, in rendering order: ahead in the playing
/// direction first, nearest first, then the other side from its far end inwards.
[[nodiscard]] std::vector<std::uint32_t> missing_frames(const FrameCache& cache, CacheRange range,
                                                        std::uint32_t current, bool forward);

/// Draws player frame `frame` at width × height into `out` (width × height words, scaled to fit and
/// centred on black). False when the frame's scene cannot be built or drawn; `out` may then be partly
/// written.
using FrameRenderer = std::function<bool(std::uint32_t frame, std::uint32_t width, std::uint32_t height,
                                         std::span<std::uint32_t> out)>;
/// The same on a render thread of the cache, drawing in the memory that thread's `worker` keeps.
using WorkerRenderer = std::function<bool(frames::Worker& worker, std::uint32_t frame, std::uint32_t width,
                                          std::uint32_t height, std::span<std::uint32_t> out)>;

/// Renders the package's frames for the window, on one thread at a time: makes the frame list's entry
/// with the frame pipeline (frames::make_frame, fitted) in memory kept from frame to frame.
[[nodiscard]] FrameRenderer scene_renderer(std::shared_ptr<const Animations> animations,
                                           std::shared_ptr<const FrameList> frame_list);

/// Renders the package's frames for the cache, each into its worker's memory.
[[nodiscard]] WorkerRenderer cache_scene_renderer(std::shared_ptr<const Animations> animations,
                                                  std::shared_ptr<const FrameList> frame_list);

/// The cache thread's loop over any renderer: serves the newest request at a time until the queue is
/// closed and empty. `after_batch` runs after every batch that rendered (the glyph cache prune).
/// Batches render on `workers` threads (0: one per processor the process may use but one, left to the
/// window thread) at a lower priority than the window's. Each frame is stored as soon as it is drawn; one
/// that fails or throws is left to the window. While a newer request waits, a batch passes over the
/// frames ahead that the window has shown since, and leaves the frames behind it to the next batch.
void serve_cache_requests(RequestReceiver receiver, SharedFrameCache& cache, std::uint32_t frame_count,
                          std::uint32_t lookahead, std::uint32_t lookback, const WorkerRenderer& render,
                          const std::function<void()>& after_batch, unsigned workers = 0);

/// The same with a renderer that keeps no memory of its own.
void serve_cache_requests(RequestReceiver receiver, SharedFrameCache& cache, std::uint32_t frame_count,
                          std::uint32_t lookahead, std::uint32_t lookback, const FrameRenderer& render,
                          const std::function<void()>& after_batch, unsigned workers = 0);

/// The whole body of the cache thread: pre-renders the package's frames around each newest request as
/// serve_cache_requests does, and returns when the window's sending end has closed. Never throws.
void run_cache_thread(RequestReceiver receiver, std::shared_ptr<SharedFrameCache> cache,
                      std::shared_ptr<const Animations> animations,
                      std::shared_ptr<const FrameList> frame_list, std::uint32_t lookahead,
                      std::uint32_t lookback);

}  // namespace player::open
