#pragma once

// The player's playback state: position, direction and pause, the keys that change them and the clock
// that steps them. No window is involved, so every rule here is a plain function of the state.

#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_set>

namespace player::open {

using Clock = std::chrono::steady_clock;

/// The keys the player answers, identified by their physical position.
enum class Key { home, end, arrow_left, arrow_right, escape, f5 };

/// What a key press asks of the window.
struct KeyOutcome {
  enum class Fullscreen { keep, enter, leave };
  bool redraw = false;
  bool exit = false;
  Fullscreen fullscreen = Fullscreen::keep;
  friend bool operator==(const KeyOutcome&, const KeyOutcome&) = default;
};

/// What a wake-up of the clock asks: a redraw, and when to wake next (nothing: at the next event).
struct TickOutcome {
  bool redraw = false;
  std::optional<Clock::time_point> wake_at;
  friend bool operator==(const TickOutcome&, const TickOutcome&) = default;
};

class Playback {
 public:
  /// Paused at frame 0, direction forward. `frame_count` is at least 1; `fps` 0 plays at 1 frame per second.
  Playback(std::uint32_t frame_count, std::unordered_set<std::uint32_t> cues, std::uint32_t fps,
           Clock::time_point start);

  /// One step in the current direction: forward pauses on a cue and, one step after reaching it, at the
  /// last frame; backward pauses on arriving at a cue or frame 0.
  void advance_frame();
  /// To the largest cue below the current frame, or frame 0; paused, backward.
  void jump_to_prev_cue();
  /// To the smallest cue above the current frame, or the last frame; paused, forward. Cues at or past
  /// the end are passed over.
  void jump_to_next_cue();

  /// `has_window` and `fullscreen` describe the window as it is now. An arrow that starts playback from a
  /// pause makes its step at `now`, and the clock's first step comes one interval after it.
  KeyOutcome press(Key key, bool has_window, bool fullscreen, Clock::time_point now);
  /// The playback clock: at most one step per wake-up, the next interval counted from the step.
  TickOutcome tick(Clock::time_point now);

  /// 1 / max(fps, 1) seconds.
  [[nodiscard]] Clock::duration interval() const { return interval_; }
  [[nodiscard]] std::uint32_t current() const { return current_; }
  [[nodiscard]] bool paused() const { return paused_; }
  [[nodiscard]] bool backward() const { return backward_; }
  [[nodiscard]] std::uint32_t frame_count() const { return frame_count_; }

 private:
  void resume_step(Clock::time_point now);

  std::uint32_t frame_count_;
  std::unordered_set<std::uint32_t> cues_;
  Clock::duration interval_;
  Clock::time_point last_tick_;
  std::uint32_t current_ = 0;
  bool paused_ = true;
  bool backward_ = false;
};

}  // namespace player::open
