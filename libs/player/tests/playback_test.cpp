/*
 * Drives Playback with key presses and clock readings the tests make up, so nothing here sleeps or
 * depends on the machine's speed. A table case builds one Playback, feeds it steps in order and
 * compares frame, pause and direction after each. The tests after the table look at what the calls
 * return: tick's redraw and wake-up time, the interval derived from the frame rate, and press's
 * answers to Escape, F5 and Home. Presses and ticks act on the same position and clock base, so
 * their order matters.
 */
#include "player/playback.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace player::open {
namespace {

using std::chrono::milliseconds;
// An arbitrary zero: test times are offsets from it, and the real clock is not read.
const Clock::time_point kStart{};

// What the table compares. The fields are filled by position, so {3, true, false} reads as frame
// 3, paused, facing forward; the defaulted equality checks all three at once.
struct State {
  std::uint32_t current;
  bool paused;
  bool backward;
  friend bool operator==(const State&, const State&) = default;
};

State state_of(const Playback& p) {
  return {p.current(), p.paused(), p.backward()};
}

// A key press or a clock wake-up, at a time after the start.
struct Step {
  // Empty for a clock wake-up, which makes the table test call tick instead of press.
  std::optional<Key> key;
  Clock::duration at{};
  State expect;
};
Step press(Clock::duration at, Key key, State expect) {
  return {key, at, expect};
}
Step tick(Clock::duration at, State expect) {
  return {std::nullopt, at, expect};
}

// One row of the table. `name` becomes part of the GoogleTest name, so it must be unique in the
// table and hold only letters, digits and underscores.
struct PlayCase {
  std::string name;
  std::uint32_t frames;
  // Frame numbers count from 0. A cue may lie past the last frame, as 12 does in a row with 10
  // frames.
  std::unordered_set<std::uint32_t> cues;
  std::vector<Step> steps;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PlayCase. Without it a failure would print the row as raw bytes.
void PrintTo(const PlayCase& c, std::ostream* os) {
  *os << c.name;
}

class PlaybackTable : public ::testing::TestWithParam<PlayCase> {};

// The steps share one Playback, so each expected state builds on those before it. ASSERT_EQ ends
// the case at the first mismatch, as later steps would start from a wrong state.
TEST_P(PlaybackTable, FollowsTheKeysAndTheClock) {
  const PlayCase& c = GetParam();
  Playback playback(c.frames, c.cues, 10, kStart);  // a step every 100 ms
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    if (step.key) {
      playback.press(*step.key, true, false, kStart + step.at);
    } else {
      playback.tick(kStart + step.at);
    }
    ASSERT_EQ(state_of(playback), step.expect) << "step " << i;
  }
}

constexpr auto R = Key::arrow_right;
constexpr auto L = Key::arrow_left;
constexpr auto kHome = Key::home;
constexpr auto kEnd = Key::end;
const auto ms = [](int n) { return milliseconds(n); };

// An arrow pressed while paused steps at once if a frame is left that way, and starts the
// interval; pressed again in the playing direction it jumps to the next cue or the end. With cues
// 5 and 12 in 10 frames, Right goes to 1, then to 5 and pauses, then to 6, then to 9. The two ends
// differ: forward shows the last of 3 frames at 100 ms and pauses at 200, while backward pauses in
// the very step that reaches 0.
INSTANTIATE_TEST_SUITE_P(
    Playback, PlaybackTable,
    ::testing::Values(PlayCase{"one_frame_stays_at_zero",
                               1,
                               {},
                               {press(ms(0), kEnd, {0, true, false}), press(ms(0), kHome, {0, true, false}),
                                press(ms(0), R, {0, true, false}), press(ms(0), L, {0, true, true})}},
                      // The last frame is shown, and the pause comes one interval later.
                      PlayCase{"forward_pauses_one_step_after_the_end",
                               3,
                               {},
                               {press(ms(0), R, {1, false, false}), tick(ms(100), {2, false, false}),
                                tick(ms(200), {2, true, false})}},
                      PlayCase{"backward_pauses_on_reaching_zero",
                               5,
                               {},
                               {press(ms(0), kEnd, {4, true, false}), press(ms(0), L, {3, false, true}),
                                tick(ms(100), {2, false, true}), tick(ms(200), {1, false, true}),
                                tick(ms(300), {0, true, true})}},
                      PlayCase{"cue_stops_and_right_resumes_past_it",
                               10,
                               {3},
                               {press(ms(0), R, {1, false, false}), tick(ms(100), {2, false, false}),
                                tick(ms(200), {3, true, false}), press(ms(250), R, {4, false, false}),
                                tick(ms(350), {5, false, false})}},
                      // The arrow's step after a stop starts the clock afresh: the next step comes one
                      // interval later, never at once, however long the pause was.
                      PlayCase{"resume_forward_after_a_cue_steps_one_interval_later",
                               10,
                               {3},
                               {press(ms(0), R, {1, false, false}), tick(ms(100), {2, false, false}),
                                tick(ms(200), {3, true, false}), press(ms(60'000), R, {4, false, false}),
                                tick(ms(60'001), {4, false, false}), tick(ms(60'099), {4, false, false}),
                                tick(ms(60'100), {5, false, false}), tick(ms(60'200), {6, false, false})}},
                      PlayCase{"resume_backward_after_a_cue_steps_one_interval_later",
                               10,
                               {6},
                               {press(ms(0), kEnd, {9, true, false}), press(ms(0), L, {8, false, true}),
                                tick(ms(100), {7, false, true}), tick(ms(200), {6, true, true}),
                                press(ms(9'000), L, {5, false, true}), tick(ms(9'001), {5, false, true}),
                                tick(ms(9'100), {4, false, true})}},
                      PlayCase{"resume_from_the_start_after_a_wait",
                               10,
                               {},
                               {press(ms(5'000), R, {1, false, false}), tick(ms(5'050), {1, false, false}),
                                tick(ms(5'100), {2, false, false})}},
                      PlayCase{"adjacent_cues_pause_again",
                               10,
                               {3, 4},
                               {press(ms(0), kEnd, {9, true, false}), press(ms(0), kHome, {0, true, false}),
                                press(ms(0), R, {1, false, false}), tick(ms(100), {2, false, false}),
                                tick(ms(200), {3, true, false}), press(ms(300), R, {4, true, false})}},
                      PlayCase{"backward_stops_at_a_cue",
                               10,
                               {2},
                               {press(ms(0), kEnd, {9, true, false}), press(ms(0), L, {8, false, true}),
                                press(ms(10), L, {2, true, true})}},
                      PlayCase{"right_while_playing_without_cue_goes_to_the_end",
                               10,
                               {},
                               {press(ms(0), R, {1, false, false}), press(ms(10), R, {9, true, false})}},
                      PlayCase{"left_while_playing_back_without_cue_goes_to_zero",
                               10,
                               {},
                               {press(ms(0), kEnd, {9, true, false}), press(ms(0), L, {8, false, true}),
                                press(ms(10), L, {0, true, true})}},
                      PlayCase{"jumps_pass_over_cues_past_the_end",
                               10,
                               {5, 12},
                               {press(ms(0), R, {1, false, false}), press(ms(10), R, {5, true, false}),
                                press(ms(20), R, {6, false, false}), press(ms(30), R, {9, true, false})}},
                      // A turn while playing is no resume: the clock keeps counting from its own last step.
                      PlayCase{"left_while_playing_forward_turns_without_a_step",
                               10,
                               {},
                               {press(ms(0), R, {1, false, false}), press(ms(50), L, {1, false, true}),
                                tick(ms(100), {0, true, true})}},
                      PlayCase{"right_while_playing_back_turns_without_a_step",
                               10,
                               {},
                               {press(ms(0), kEnd, {9, true, false}), press(ms(0), L, {8, false, true}),
                                press(ms(50), R, {8, false, false}), tick(ms(100), {9, false, false})}},
                      PlayCase{
                          "home_and_end_keep_the_direction",
                          10,
                          {},
                          {press(ms(0), kEnd, {9, true, false}), press(ms(0), L, {8, false, true}),
                           press(ms(10), kHome, {0, true, true}), press(ms(20), kEnd, {9, true, true})}}),
    [](const auto& info) { return info.param.name; });

TEST(PlaybackClock, SleepsUntilTheNextStepOrTheNextEvent) {
  Playback playback(10, {}, 25, kStart);  // 40 ms
  // The default outcome means no redraw and no wake-up time. This tick leaves no mark on the
  // timing: the press after it is dated 0 ms, and the wake-up at 40 ms counts from that press.
  EXPECT_EQ(playback.tick(kStart + ms(500)), TickOutcome{}) << "paused: wait for events";
  playback.press(Key::arrow_right, true, false, kStart);
  EXPECT_EQ(playback.tick(kStart + ms(10)), (TickOutcome{false, kStart + ms(40)}));
  // A late wake-up makes one step only, and the next interval counts from it.
  EXPECT_EQ(playback.tick(kStart + ms(130)), (TickOutcome{true, kStart + ms(170)}));
  // One step from the arrow and one from the late tick. At 130 ms three intervals of 40 ms have
  // passed, so catching up would have given frame 4.
  EXPECT_EQ(playback.current(), 2U);
  // A clock that reads earlier than the last step counts as no time passed.
  EXPECT_EQ(playback.tick(kStart + ms(100)), (TickOutcome{false, kStart + ms(170)}));
}

// A rate of zero cannot be divided by, so it has a meaning of its own: one second a frame.
TEST(PlaybackClock, FpsZeroPlaysOneFramePerSecond) {
  Playback playback(10, {}, 0, kStart);
  EXPECT_EQ(playback.interval(), std::chrono::seconds(1));
  playback.press(Key::arrow_right, true, false, kStart);
  // The step falls due exactly at the full interval: 999 ms is too early, 1000 ms is enough.
  EXPECT_FALSE(playback.tick(kStart + ms(999)).redraw);
  EXPECT_TRUE(playback.tick(kStart + ms(1000)).redraw);
  // 1,000,000,000 ns / 60 is 16,666,666.67, cut down to whole nanoseconds.
  EXPECT_EQ(Playback(10, {}, 60, kStart).interval(), std::chrono::nanoseconds(16'666'666));
}

// The third argument tells press whether the window is full screen now; press only answers with
// the mode change it wants. Escape asks to leave when it is true and to quit when it is false,
// while F5 asks to enter either way and so does not toggle.
TEST(PlaybackKeys, EscapeAndF5FollowTheWindowMode) {
  Playback playback(10, {}, 30, kStart);
  using F = KeyOutcome::Fullscreen;
  EXPECT_EQ(playback.press(Key::f5, true, false, kStart), (KeyOutcome{false, false, F::enter}));
  EXPECT_EQ(playback.press(Key::f5, true, true, kStart), (KeyOutcome{false, false, F::enter}))
      << "stays full screen";
  EXPECT_EQ(playback.press(Key::escape, true, true, kStart), (KeyOutcome{false, false, F::leave}));
  EXPECT_EQ(playback.press(Key::escape, true, false, kStart), (KeyOutcome{false, true, F::keep}));
  EXPECT_EQ(playback.press(Key::escape, false, false, kStart), (KeyOutcome{false, true, F::keep}));
  // With the second argument false F5 has no effect, while Escape above still quits.
  EXPECT_EQ(playback.press(Key::f5, false, false, kStart), KeyOutcome{});
  // Home asks for a redraw even though playback was at frame 0 already.
  EXPECT_EQ(playback.press(Key::home, true, false, kStart), (KeyOutcome{true, false, F::keep}));
  EXPECT_EQ(state_of(playback), (State{0, true, false})) << "mode switches leave playback alone";
}

}  // namespace
}  // namespace player::open
