/*
 * Keeps the playing position, direction and pause state, without touching a window or reading a
 * clock: the caller passes the time in. Keys and clock ticks both change this state, and their
 * outcomes tell the caller what to redraw, switch or wait for.
 */
#include "player/playback.hpp"

#include <algorithm>
#include <utility>

namespace player::open {

// Both counts are raised to at least 1, so that frame_count_ - 1 cannot wrap and the division has
// no zero divisor. At 30 fps the interval is 33,333,333 ns, the remainder being dropped.
Playback::Playback(std::uint32_t frame_count, std::unordered_set<std::uint32_t> cues, std::uint32_t fps,
                   Clock::time_point start)
    : frame_count_(std::max<std::uint32_t>(frame_count, 1)),
      cues_(std::move(cues)),
      interval_(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(1'000'000'000) /
                                                            std::max<std::uint32_t>(fps, 1))),
      last_tick_(start) {}

void Playback::advance_frame() {
  if (backward_) {
    if (current_ == 0) {
      paused_ = true;
      return;
    }
    --current_;
    if (current_ == 0 || cues_.contains(current_)) paused_ = true;
    return;
  }
  // Widened so that the sum cannot wrap. On the last frame, 2 of 3, 2 + 1 >= 3 pauses without
  // moving.
  if (std::uint64_t{current_} + 1 >= frame_count_) {
    paused_ = true;
    return;
  }
  ++current_;
  if (cues_.contains(current_)) paused_ = true;
}

void Playback::resume_step(Clock::time_point now) {
  // The clock counts from this step: with the time of the last clock step, which may lie long before the
  // pause, its first step would follow at once and the motion would skip a frame.
  last_tick_ = now;
  advance_frame();
}

// The set is unordered, so the whole of it is searched for the nearest earlier cue. With cues 5
// and 12, frame 12 goes to 5, and frame 5 to 0.
void Playback::jump_to_prev_cue() {
  std::uint32_t target = 0;
  for (const std::uint32_t cue : cues_) {
    if (cue < current_) target = std::max(target, cue);
  }
  current_ = target;
  paused_ = true;
  backward_ = true;
}

void Playback::jump_to_next_cue() {
  std::uint32_t target = frame_count_ - 1;
  for (const std::uint32_t cue : cues_) {
    // Cues past the end are ignored; with none ahead the target stays the last frame.
    if (cue > current_ && cue < frame_count_) target = std::min(target, cue);
  }
  current_ = target;
  paused_ = true;
  backward_ = false;
}

KeyOutcome Playback::press(Key key, bool has_window, bool fullscreen, Clock::time_point now) {
  KeyOutcome outcome;
  switch (key) {
    case Key::end:
      current_ = frame_count_ - 1;
      paused_ = true;
      outcome.redraw = true;
      break;
    case Key::home:
      current_ = 0;
      paused_ = true;
      outcome.redraw = true;
      break;
    // An arrow has three meanings: from a pause it plays its way, against the motion it only turns
    // it round, and along the motion it jumps to the next cue that way.
    case Key::arrow_right:
      if (paused_) {
        paused_ = false;
        backward_ = false;
        resume_step(now);
      } else if (backward_) {
        backward_ = false;
      } else {
        jump_to_next_cue();
      }
      outcome.redraw = true;
      break;
    case Key::arrow_left:
      if (paused_) {
        paused_ = false;
        backward_ = true;
        resume_step(now);
      } else if (!backward_) {
        backward_ = true;
      } else {
        jump_to_prev_cue();
      }
      outcome.redraw = true;
      break;
    case Key::escape:
      // The window system's redraw after a switch of mode is the redraw; none is asked for here.
      if (has_window && fullscreen) {
        outcome.fullscreen = KeyOutcome::Fullscreen::leave;
      } else {
        outcome.exit = true;
      }
      break;
    case Key::f5:
      if (has_window) outcome.fullscreen = KeyOutcome::Fullscreen::enter;
      break;
  }
  return outcome;
}

TickOutcome Playback::tick(Clock::time_point now) {
  if (paused_) return {};
  TickOutcome outcome;
  const Clock::duration elapsed = std::max(now - last_tick_, Clock::duration::zero());
  if (elapsed >= interval_) {
    // Counted from now, not from the due time, so a late tick moves one frame and does not race to
    // catch up.
    last_tick_ = now;
    advance_frame();
    outcome.redraw = true;
  }
  // Set even if this step has just paused; the following tick returns no wake-up time.
  outcome.wake_at = last_tick_ + interval_;
  return outcome;
}

}  // namespace player::open
