#pragma once

// The player window's application state, driven by the window shell's event loop on the main thread.
// The shell is reached through the small interfaces below, so the state never names a window library.

#include "base/result.hpp"
#include "player/frame_cache.hpp"
#include "player/load_package.hpp"
#include "player/playback.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <unordered_set>

namespace player::open {

inline constexpr std::string_view kWindowTitle = "Tarnivolk Player";

struct WindowSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

/// A window's software frame buffer: 0x00RRGGBB words, row by row from the top.
class Surface {
 public:
  virtual ~Surface() = default;
  /// Sizes the buffer to a non-zero width and height.
  virtual bool resize(WindowSize size) = 0;
  /// The buffer at the size last given to resize, or nothing when it cannot be had.
  virtual std::optional<std::span<std::uint32_t>> buffer() = 0;
  virtual bool present() = 0;
};

class Window {
 public:
  virtual ~Window() = default;
  [[nodiscard]] virtual std::uint32_t id() const = 0;
  /// In physical pixels.
  [[nodiscard]] virtual WindowSize inner_size() const = 0;
  /// A redraw event follows.
  virtual void request_redraw() = 0;
  [[nodiscard]] virtual bool is_fullscreen() const = 0;
  /// Borderless full screen on the window's monitor, or back to windowed.
  virtual void set_fullscreen(bool fullscreen) = 0;
  [[nodiscard]] virtual base::Status create_context() = 0;
  [[nodiscard]] virtual base::Result<std::unique_ptr<Surface>> create_surface() = 0;
};

class EventLoop {
 public:
  virtual ~EventLoop() = default;
  /// The primary monitor's size in physical pixels, else the first monitor's, else nothing.
  [[nodiscard]] virtual std::optional<WindowSize> monitor_size() const = 0;
  [[nodiscard]] virtual base::Result<std::unique_ptr<Window>> create_window(std::string_view title,
                                                                            WindowSize size) = 0;
  virtual void exit() = 0;
  /// How long the loop sleeps next: until `wake_at`, or until the next event when nothing is given.
  virtual void wait_until(std::optional<Clock::time_point> wake_at) = 0;
};

/// The window events the player handles; the shell passes no others on.
struct WindowEvent {
  enum class Kind { close_requested, key_pressed, redraw_requested };
  Kind kind = Kind::redraw_requested;
  Key key = Key::escape;  ///< for key_pressed
};

/// Counts of presented frames, readable from any thread.
struct PlayerStats {
  std::atomic<std::uint64_t> presented{0};
  std::atomic<std::uint64_t> from_cache{0};
};

/// Everything the application starts from.
struct PlayerSetup {
  /// The cache's thread, joined when this goes: declared before the sending end, so that end has closed
  /// (and the thread has been told to finish) by then. A thread left running past `main` would still use
  /// the renderer and its render threads while the process tears them down.
  std::jthread cache_thread;
  RequestSender request_tx;
  TempDirGuard temp_dir;  ///< released with the app, which removes the package's image directory
  std::shared_ptr<const FrameList> frame_list;
  std::shared_ptr<const Animations> animations;
  std::unordered_set<std::uint32_t> cues;
  std::shared_ptr<SharedFrameCache> cache;
  std::uint32_t fps = 0;
  std::uint32_t scene_width = 0;
  std::uint32_t scene_height = 0;
  /// Draws a frame the cache lacks; the package's scenes when left empty.
  FrameRenderer render;
};

class PlayerApp {
 public:
  explicit PlayerApp(PlayerSetup setup);

  /// Picks the window size (half the monitor, else the first scene's size) and creates the window, its
  /// context and its surface. A failure ends the loop and is kept for failure().
  void resumed(EventLoop& loop);
  void window_event(EventLoop& loop, std::uint32_t window_id, const WindowEvent& event);
  /// Runs the playback clock and sets how long the loop sleeps.
  void about_to_wait(EventLoop& loop);

  void advance_frame() { playback_.advance_frame(); }
  void jump_to_prev_cue() { playback_.jump_to_prev_cue(); }
  void jump_to_next_cue() { playback_.jump_to_next_cue(); }

  [[nodiscard]] const Playback& playback() const { return playback_; }
  [[nodiscard]] bool has_window() const { return window_ != nullptr; }
  /// "failed to create window: ..." and its kin, once the window's start has failed.
  [[nodiscard]] const std::optional<base::Error>& failure() const { return failure_; }
  [[nodiscard]] const PlayerStats& stats() const { return stats_; }

 private:
  void redraw();
  void request_redraw();
  void fail(EventLoop& loop, base::Error error);

  TempDirGuard temp_dir_;  // removed after the cache's thread, which reads the package's images, has ended
  std::jthread cache_thread_;
  RequestSender request_tx_;
  std::shared_ptr<const FrameList> frame_list_;
  std::shared_ptr<const Animations> animations_;
  std::shared_ptr<SharedFrameCache> cache_;
  FrameRenderer render_;
  std::uint32_t scene_width_;
  std::uint32_t scene_height_;
  Playback playback_;
  // Declared after the window, so the surface is released before the window it draws into.
  std::unique_ptr<Window> window_;
  std::unique_ptr<Surface> surface_;
  std::optional<base::Error> failure_;
  PlayerStats stats_;
};

}  // namespace player::open
