#pragma once

// Frames rendered ahead of and behind the playback position by one background thread, and the queue over
// which the window tells that thread what it has just shown.

#include "engine/animdef.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

namespace player::open {

using Animations = std::vector<engine::animdef::AnimationDef>;
/// Entry n names what player frame n shows: an index into the animations and a frame of that animation
/// in its whole-sequence numbering.
using FrameList = std::vector<std::pair<std::uint64_t, std::uint32_t>>;

/// Every stored frame holds width × height pixels 0x00RRGGBB, row by row from the top.
struct FrameCache {
  std::map<std::uint32_t, std::vector<std::uint32_t>> frames;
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
[[nodiscard]] CacheRange cache_range(std::uint32_t current, std::uint32_t frame_count, std::uint32_t lookahead,
                                     std::uint32_t lookback);

/// The frames of `range` but `current` that `cache` lacks, in rendering order: ahead in the playing
/// direction first, nearest first, then the other side from its far end inwards.
[[nodiscard]] std::vector<std::uint32_t> missing_frames(const FrameCache& cache, CacheRange range,
                                                        std::uint32_t current, bool forward);

/// Draws player frame `frame` at width × height into `out` (width × height words, scaled to fit and
/// centred on black). False when the frame's scene cannot be built or drawn; `out` may then be partly
/// written.
using FrameRenderer = std::function<bool(std::uint32_t frame, std::uint32_t width, std::uint32_t height,
                                         std::span<std::uint32_t> out)>;

/// Renders the package's frames: builds the scene of the frame list's entry and draws it.
[[nodiscard]] FrameRenderer scene_renderer(std::shared_ptr<const Animations> animations,
                                           std::shared_ptr<const FrameList> frame_list);

/// The cache thread's loop over any renderer: serves the newest request at a time until the queue is
/// closed and empty. `after_batch` runs after every batch that rendered (the glyph cache prune).
void serve_cache_requests(RequestReceiver receiver, SharedFrameCache& cache, std::uint32_t frame_count,
                          std::uint32_t lookahead, std::uint32_t lookback, const FrameRenderer& render,
                          const std::function<void()>& after_batch);

/// The whole body of the cache thread: pre-renders the package's frames around each newest request on the
/// process-wide parallel pool, and returns when the window's sending end has closed. Never throws.
void run_cache_thread(RequestReceiver receiver, std::shared_ptr<SharedFrameCache> cache,
                      std::shared_ptr<const Animations> animations, std::shared_ptr<const FrameList> frame_list,
                      std::uint32_t lookahead, std::uint32_t lookback);

}  // namespace player::open
