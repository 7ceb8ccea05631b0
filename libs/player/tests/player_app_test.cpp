/*
 * Runs PlayerApp against a window, a surface and an event loop that live in memory, so no window
 * system is needed. The three fakes share one Screen: a test sets sizes and errors in it, calls
 * the app's handlers itself, and reads back what the app drew or asked for. The app has no window
 * until resumed() has run. Each picture presented also puts a request into a queue that no thread
 * serves here; sent() takes it out for checking.
 */
#include "player/player_app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace player::open {
namespace {

// A window shell in memory: the test sets sizes and failures and reads what was presented.
struct Screen {
  // What the window reports as its size, whatever size it was created with; tests resize by
  // assigning here and sending a redraw.
  WindowSize inner{8, 4};
  bool fullscreen = false;
  // Only counted: nothing is drawn until the test sends the redraw event itself.
  int redraws_asked = 0;
  std::vector<std::uint32_t> presented;  // the buffer at the last present
  int presents = 0;
  // A text set here makes that step of the start fail with it.
  std::optional<std::string> window_error, context_error, surface_error;
  std::optional<WindowSize> monitor{WindowSize{16, 10}};
  std::optional<WindowSize> created;
  bool exited = false;
  std::optional<Clock::time_point> wake_at;
};

class FakeSurface final : public Surface {
 public:
  explicit FakeSurface(Screen& screen) : screen_(screen) {}
  bool resize(WindowSize size) override {
    // Fills with a colour no frame in these tests uses, so a pixel the app leaves unwritten shows
    // up in the comparison.
    pixels_.assign(std::size_t{size.width} * size.height, 0xdeadbeef);
    return true;
  }
  // The span points into pixels_ and is valid only until the next resize.
  std::optional<std::span<std::uint32_t>> buffer() override { return std::span<std::uint32_t>(pixels_); }
  bool present() override {
    screen_.presented = pixels_;
    ++screen_.presents;
    return true;
  }

 private:
  Screen& screen_;
  std::vector<std::uint32_t> pixels_;
};

class FakeWindow final : public Window {
 public:
  explicit FakeWindow(Screen& screen) : screen_(screen) {}
  // Rig::key and Rig::redraw send their events to this id.
  std::uint32_t id() const override { return 7; }
  WindowSize inner_size() const override { return screen_.inner; }
  void request_redraw() override { ++screen_.redraws_asked; }
  bool is_fullscreen() const override { return screen_.fullscreen; }
  void set_fullscreen(bool fullscreen) override { screen_.fullscreen = fullscreen; }
  base::Status create_context() override {
    if (screen_.context_error) return base::fail(*screen_.context_error);
    return {};
  }
  base::Result<std::unique_ptr<Surface>> create_surface() override {
    if (screen_.surface_error) return base::fail(*screen_.surface_error);
    return std::make_unique<FakeSurface>(screen_);
  }

 private:
  Screen& screen_;
};

class FakeLoop final : public EventLoop {
 public:
  explicit FakeLoop(Screen& screen) : screen_(screen) {}
  std::optional<WindowSize> monitor_size() const override { return screen_.monitor; }
  base::Result<std::unique_ptr<Window>> create_window(std::string_view title, WindowSize size) override {
    EXPECT_EQ(title, "Tarnivolk Player");
    if (screen_.window_error) return base::fail(*screen_.window_error);
    screen_.created = size;
    return std::make_unique<FakeWindow>(screen_);
  }
  // Only records the call, so a test can go on using the app afterwards.
  void exit() override { screen_.exited = true; }
  void wait_until(std::optional<Clock::time_point> wake_at) override { screen_.wake_at = wake_at; }

 private:
  Screen& screen_;
};

// An app over a package of `frames` frames whose frame f renders as the colour 0x100 + f; `failing`
// frames fail to build.
struct Rig {
  // Members are destroyed from the bottom up: the app goes first, while the screen, loop and cache
  // it uses still exist. The loop refers to `screen` and the render function to this Rig, so a Rig
  // must stay where it was built.
  Screen screen;
  FakeLoop loop{screen};
  std::shared_ptr<SharedFrameCache> cache = std::make_shared<SharedFrameCache>();
  std::optional<RequestReceiver> requests;
  // Read at each render call, so a test may change it between redraws.
  std::vector<std::uint32_t> failing;
  std::filesystem::path temp;
  std::unique_ptr<PlayerApp> app;

  explicit Rig(std::uint32_t frames = 5, std::unordered_set<std::uint32_t> cues = {}) {
    auto [tx, rx] = make_request_queue();
    requests.emplace(std::move(rx));
    auto guard = base::fs::TempDirGuard::create("player-app-test-");
    // Copied now, because the guard moves into the app and the directory is checked after the app
    // is gone.
    temp = guard->path();
    auto frame_list = std::make_shared<FrameList>();
    for (std::uint32_t f = 0; f < frames; ++f) frame_list->emplace_back(0, f);
    app = std::make_unique<PlayerApp>(PlayerSetup{
        .cache_thread = {},  // the test serves the requests itself
        .request_tx = std::move(tx),
        .temp_dir = std::move(*guard),
        .frame_list = frame_list,
        .animations = std::make_shared<const Animations>(),
        .cues = std::move(cues),
        .cache = cache,
        .fps = 30,
        .scene_width = 20,
        .scene_height = 12,
        .render =
            [this](std::uint32_t frame, std::uint32_t, std::uint32_t, std::span<std::uint32_t> out) {
              if (std::find(failing.begin(), failing.end(), frame) != failing.end()) return false;
              std::fill(out.begin(), out.end(), 0x100 + frame);
              return true;
            },
    });
  }

  void key(Key k) { app->window_event(loop, 7, {WindowEvent::Kind::key_pressed, k}); }
  void redraw() { app->window_event(loop, 7, {WindowEvent::Kind::redraw_requested}); }
  // The newest request sent since the last call. Every present sends one, so one waits exactly when
  // something was presented (the queue would block otherwise: the sender stays open).
  std::vector<CacheRequest> sent() {
    std::vector<CacheRequest> out;
    if (static_cast<std::size_t>(screen.presents) > taken_) {
      if (auto r = requests->receive_newest()) out.push_back(*r);
    }
    taken_ = static_cast<std::size_t>(screen.presents);
    return out;
  }

 private:
  std::size_t taken_ = 0;
};

// A 16 × 10 monitor gives 8 × 5. With no monitor size to halve, the 20 × 12 scene size is taken
// instead.
TEST(PlayerWindow, OpensAtHalfTheMonitorOrAtTheSceneSize) {
  Rig rig;
  rig.app->resumed(rig.loop);
  EXPECT_EQ(rig.screen.created, (WindowSize{8, 5}));
  EXPECT_TRUE(rig.app->has_window());
  EXPECT_EQ(rig.screen.redraws_asked, 0) << "the window system asks for the first redraw";

  Rig without_monitor;
  without_monitor.screen.monitor.reset();
  without_monitor.app->resumed(without_monitor.loop);
  EXPECT_EQ(without_monitor.screen.created, (WindowSize{20, 12}));
}

TEST(PlayerWindow, AFailedStartEndsTheLoopWithItsMessage) {
  struct Case {
    void (*arrange)(Screen&);
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {[](Screen& s) { s.window_error = "no display"; }, "failed to create window: no display"},
           {[](Screen& s) { s.context_error = "no buffer"; }, "failed to create graphics context: no buffer"},
           {[](Screen& s) { s.surface_error = "bad format"; }, "failed to create surface: bad format"}}) {
    Rig rig;
    c.arrange(rig.screen);
    rig.app->resumed(rig.loop);
    EXPECT_TRUE(rig.screen.exited);
    ASSERT_TRUE(rig.app->failure());
    EXPECT_EQ(rig.app->failure()->message, c.message);
    // In the second and third case the window had already been created; the app must not keep it
    // once a later step has failed.
    EXPECT_FALSE(rig.app->has_window());
  }
}

TEST(PlayerWindow, DrawsFromTheCacheOnlyAtTheWindowsSize) {
  Rig rig;
  rig.app->resumed(rig.loop);
  {
    // Released at the end of the block, before the redraw reads the cache on this same thread.
    const std::unique_lock write(rig.cache->lock);
    rig.cache->cache.width = 8;
    rig.cache->cache.height = 4;
    // 8 × 4 is 32 pixels. The colour differs from the 0x100 that frame 0 renders as, so the
    // presented picture tells where it came from.
    rig.cache->cache.frames[0] = Pixels(32, 0xabcdef);
  }
  rig.redraw();
  EXPECT_EQ(rig.screen.presented, std::vector<std::uint32_t>(32, 0xabcdef));
  EXPECT_THAT(rig.sent(), ::testing::ElementsAre(CacheRequest{0, 8, 4, true}));

  // Resized: the stored frame has the old size, so the window renders the frame itself, and tells the
  // cache thread the new size.
  rig.screen.inner = {6, 3};
  rig.redraw();
  EXPECT_EQ(rig.screen.presented, std::vector<std::uint32_t>(18, 0x100));
  EXPECT_THAT(rig.sent(), ::testing::ElementsAre(CacheRequest{0, 6, 3, true}));
  EXPECT_EQ(rig.cache->cache.frames.size(), 1U) << "the window never fills the cache";
  // Two pictures were presented, but only the first came from the cache.
  EXPECT_EQ(rig.app->stats().from_cache.load(), 1U);
}

TEST(PlayerWindow, AnEmptyWindowOrAFailingFrameDrawsNothingAndSendsNothing) {
  Rig rig(5, {});
  rig.redraw();  // no window yet
  rig.app->resumed(rig.loop);
  rig.screen.inner = {0, 4};
  rig.redraw();
  EXPECT_EQ(rig.screen.presents, 0);

  rig.screen.inner = {2, 2};
  rig.redraw();
  rig.failing = {1};
  rig.key(Key::arrow_right);  // playing, now at frame 1
  rig.redraw();
  EXPECT_EQ(rig.screen.presents, 1) << "the previous picture stays";
  EXPECT_EQ(rig.screen.presented, std::vector<std::uint32_t>(4, 0x100));
  // Only the drawing of frame 0 sent a request. Its last field is true while the direction is
  // forward.
  EXPECT_THAT(rig.sent(), ::testing::ElementsAre(CacheRequest{0, 2, 2, true}));

  rig.key(Key::arrow_left);  // turns around without a step; the request carries the direction
  rig.failing.clear();
  rig.redraw();
  EXPECT_THAT(rig.sent(), ::testing::ElementsAre(CacheRequest{1, 2, 2, false}));
}

// The fake window changes mode at once, so each key meets the mode the one before it left.
TEST(PlayerWindow, EscapeLeavesFullScreenFirstAndF5KeepsIt) {
  Rig rig;
  rig.app->resumed(rig.loop);
  rig.key(Key::f5);
  EXPECT_TRUE(rig.screen.fullscreen);
  rig.key(Key::f5);
  EXPECT_TRUE(rig.screen.fullscreen);
  rig.key(Key::arrow_right);
  rig.key(Key::escape);
  EXPECT_FALSE(rig.screen.fullscreen);
  EXPECT_FALSE(rig.screen.exited);
  EXPECT_FALSE(rig.app->playback().paused()) << "playback goes on";
  rig.key(Key::escape);
  EXPECT_TRUE(rig.screen.exited);
  EXPECT_EQ(rig.screen.redraws_asked, 1) << "only the arrow asked for a redraw";
}

// No time is passed in here, so the test can check that a wake-up is set but not for when. Even if
// a slow run makes a step, 5 frames leave more to play, and a wake-up is still due.
TEST(PlayerWindow, ClockStepsAskForRedrawsAndSetTheWakeUp) {
  Rig rig;
  rig.app->resumed(rig.loop);
  rig.app->about_to_wait(rig.loop);
  EXPECT_EQ(rig.screen.wake_at, std::nullopt) << "paused: sleep until the next event";
  rig.key(Key::arrow_right);
  rig.app->about_to_wait(rig.loop);
  EXPECT_TRUE(rig.screen.wake_at.has_value());
}

TEST(PlayerWindow, ReleasingTheAppRemovesTheDirectoryAndClosesTheQueue) {
  Rig rig;
  ASSERT_TRUE(std::filesystem::exists(rig.temp));
  // Destroys the directory guard and the request sender the app was given. The sender's end is
  // what lets receive_newest return empty below; with the sender alive it would wait.
  rig.app.reset();
  EXPECT_FALSE(std::filesystem::exists(rig.temp));
  EXPECT_EQ(rig.requests->receive_newest(), std::nullopt);
}

}  // namespace
}  // namespace player::open
