#include "player/frame_cache.hpp"

#include "renderer_core/glyph_cache.hpp"
#include "renderer_skia/render.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>

namespace player::open {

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
    return renderer_skia::render::render_scene_to_buffer(*scene, width, height, out).has_value();
  };
}

namespace {

// One frame of a batch; an exception from input the engine does not handle costs that frame only.
std::optional<std::vector<std::uint32_t>> render_one(const FrameRenderer& render, std::uint32_t frame,
                                                     std::uint32_t width, std::uint32_t height) {
  try {
    std::vector<std::uint32_t> pixels(std::size_t{width} * height, 0);
    if (!render(frame, width, height, pixels)) return std::nullopt;
    return pixels;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

void serve_cache_requests(RequestReceiver receiver, SharedFrameCache& shared, std::uint32_t frame_count,
                          std::uint32_t lookahead, std::uint32_t lookback, const FrameRenderer& render,
                          const std::function<void()>& after_batch) {
  while (const auto request = receiver.receive_newest()) {
    const auto [current, width, height, forward] = *request;
    if (width == 0 || height == 0 || frame_count == 0) continue;
    // A frame number past the list can only come from a confused sender; there is nothing to keep then.
    if (current >= frame_count) continue;
    const CacheRange range = cache_range(current, frame_count, lookahead, lookback);

    std::vector<std::vector<std::uint32_t>> released;  // freed after the lock is let go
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

    std::vector<std::optional<std::vector<std::uint32_t>>> rendered(missing.size());
    tbb::parallel_for(std::size_t{0}, missing.size(),
                      [&, width = width, height = height](std::size_t i) {
                        // Named captures: clang before 16 cannot capture structured bindings.
                        rendered[i] = render_one(render, missing[i], width, height);
                      });

    {
      const std::unique_lock write(shared.lock);
      auto& frames = shared.cache.frames;
      for (std::size_t i = 0; i < missing.size(); ++i) {
        if (rendered[i]) frames.insert_or_assign(missing[i], std::move(*rendered[i]));
      }
      for (auto it = frames.begin(); it != frames.end();) {
        if (it->first < range.lo || it->first > range.hi) {
          released.push_back(std::move(it->second));
          it = frames.erase(it);
        } else {
          ++it;
        }
      }
    }
    released.clear();
    rendered.clear();
    if (after_batch) after_batch();
  }
}

void run_cache_thread(RequestReceiver receiver, std::shared_ptr<SharedFrameCache> cache,
                      std::shared_ptr<const Animations> animations, std::shared_ptr<const FrameList> frame_list,
                      std::uint32_t lookahead, std::uint32_t lookback) {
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
