/*
 * Joins the window, the playback state and the frame cache. The event loop first has the window
 * made, then delivers keys and redraw requests, and before it sleeps lets playback advance. A
 * redraw shows the cached picture or renders one on the spot, then tells the cache thread where
 * playback stands. Failures while the window is being set up end the loop, whereas a failed redraw
 * is merely skipped.
 */
#include "player/player_app.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace player::open {

// Members are initialised in the order of their declaration: animations_ and frame_list_ must come
// before render_ and playback_, which read them after the setup's own pointers have been moved
// away.
PlayerApp::PlayerApp(PlayerSetup setup)
    : temp_dir_(std::move(setup.temp_dir)),
      cache_thread_(std::move(setup.cache_thread)),
      request_tx_(std::move(setup.request_tx)),
      frame_list_(std::move(setup.frame_list)),
      animations_(std::move(setup.animations)),
      cache_(std::move(setup.cache)),
      render_(setup.render ? std::move(setup.render) : scene_renderer(animations_, frame_list_)),
      scene_width_(setup.scene_width),
      scene_height_(setup.scene_height),
      playback_(static_cast<std::uint32_t>(frame_list_->size()), std::move(setup.cues), setup.fps,
                Clock::now()) {}

// exit() only asks the loop to stop, so callers must return at once; run_event_loop hands the
// stored error on.
void PlayerApp::fail(EventLoop& loop, base::Error error) {
  failure_ = std::move(error);
  loop.exit();
}

void PlayerApp::resumed(EventLoop& loop) {
  WindowSize size{scene_width_, scene_height_};
  // Half the monitor on each side, so 1920x1080 gives 960x540; the scene's size serves only when
  // no monitor size is known.
  if (const auto monitor = loop.monitor_size()) size = {monitor->width / 2, monitor->height / 2};

  auto window = loop.create_window(kWindowTitle, size);
  if (!window) return fail(loop, std::move(window).error().wrap("failed to create window"));
  if (auto context = (*window)->create_context(); !context)
    return fail(loop, std::move(context).error().wrap("failed to create graphics context"));
  auto surface = (*window)->create_surface();
  if (!surface) return fail(loop, std::move(surface).error().wrap("failed to create surface"));

  // The first frame is drawn when the window system first asks the new window to redraw.
  surface_.reset();
  // The old surface must be gone by now, as it may refer to the window that this assignment
  // destroys.
  window_ = std::move(*window);
  surface_ = std::move(*surface);
}

void PlayerApp::request_redraw() {
  if (window_) window_->request_redraw();
}

void PlayerApp::window_event(EventLoop& loop, std::uint32_t window_id, const WindowEvent& event) {
  // Before a window exists events pass this test, so the code below checks window_ again where it
  // matters.
  if (window_ && window_id != window_->id()) return;
  switch (event.kind) {
    case WindowEvent::Kind::close_requested:
      loop.exit();
      break;
    case WindowEvent::Kind::key_pressed: {
      const bool fullscreen = window_ && window_->is_fullscreen();
      const KeyOutcome outcome = playback_.press(event.key, window_ != nullptr, fullscreen, Clock::now());
      // No null check is needed: press() reports a switch of mode only when told that there is a
      // window.
      if (outcome.fullscreen == KeyOutcome::Fullscreen::enter) window_->set_fullscreen(true);
      if (outcome.fullscreen == KeyOutcome::Fullscreen::leave) window_->set_fullscreen(false);
      if (outcome.redraw) request_redraw();
      if (outcome.exit) loop.exit();
      break;
    }
    case WindowEvent::Kind::redraw_requested:
      redraw();
      break;
  }
}

void PlayerApp::redraw() {
  if (!window_ || !surface_) return;
  const WindowSize size = window_->inner_size();
  if (size.width == 0 || size.height == 0) return;
  // Comes before buffer(), whose pixels belong to the surface as it was last resized.
  if (!surface_->resize(size)) return;
  const auto buffer = surface_->buffer();
  if (!buffer) return;
  const std::uint32_t current = playback_.current();

  // Only a frame at exactly this size is shown from the cache; the copy is the only work under the lock.
  bool from_cache = false;
  {
    const std::shared_lock read(cache_->lock);
    const FrameCache& cache = cache_->cache;
    if (cache.width == size.width && cache.height == size.height) {
      if (const auto it = cache.frames.find(current); it != cache.frames.end()) {
        // Bounded by both sizes, so neither the cached picture nor the window's buffer is overrun.
        std::copy_n(it->second.begin(), std::min(it->second.size(), buffer->size()), buffer->begin());
        from_cache = true;
      }
    }
  }
  // The window never stores what it rendered itself: only the cache thread fills the cache.
  if (!from_cache && !render_(current, size.width, size.height, *buffer)) return;

  (void)surface_->present();  // a failed present leaves the old picture; the next redraw tries again
  // Relaxed order is enough for plain counters that publish no other data.
  stats_.presented.fetch_add(1, std::memory_order_relaxed);
  if (from_cache) stats_.from_cache.fetch_add(1, std::memory_order_relaxed);
  (void)request_tx_.send({current, size.width, size.height, !playback_.backward()});
}

// While paused, tick() gives no wake-up time and the loop sleeps until an event arrives.
void PlayerApp::about_to_wait(EventLoop& loop) {
  const TickOutcome outcome = playback_.tick(Clock::now());
  if (outcome.redraw) request_redraw();
  loop.wait_until(outcome.wake_at);
}

}  // namespace player::open
