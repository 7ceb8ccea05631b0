// The frame pipeline: frames in list order on the workers, the first failure, crashes, cancellation, the
// bound ahead of the consumer and the executor's end.

#include "frames/pipeline.hpp"
#include "frames/panic.hpp"

#include "base/fs.hpp"
#include "eventually.hpp"
#include "renderer_core/resources.hpp"
#include "shutdown_begun.hpp"
#include "test_paths.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using base::testing::eventually;

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAreArray;

// Ten frames of 40x30; root 2, a path command, may not stand in a scene tree: frames 3 and 4, where it
// is shown, fail to build.
constexpr std::string_view kAnimation =
    R"({"scene":{"name":"B","frames":10,"width":40,"height":30,"fill_color":"#ffffff","children":[1,2]},)"
    R"("nodes":[{"id":1,"kind":"rect","x":2,"y":4,"width":10,"height":6,"z_level":0,"fill_color":"#ff0000",)"
    R"("stroke_color":null,"stroke_width":0,"alpha":1},{"id":2,"kind":"move","x":0,"y":0,"start":3,"end":5}]})";

// Records what it is given; `fail_on` makes taking that frame an error, `throw_on` a crash.
class Recorder : public frames::Sink {
 public:
  base::Status take(frames::MadeFrame& made) override {
    const std::lock_guard lock(mutex);
    taken.push_back(made.number);
    if (made.pixmap) pixmaps.insert(made.pixmap);
    if (made.encoded) png_ok = png_ok && made.encoded->starts_with("\x89PNG\r\n\x1a\n");
    scenes_ok = scenes_ok && made.scene != nullptr;
    if (made.number == throw_on) throw std::runtime_error("boom");
    if (made.number == fail_on) return base::fail("frame " + std::to_string(made.number) + " refused");
    return {};
  }
  base::Status skip(std::size_t position, std::uint32_t number, frames::FrameError error) override {
    const std::lock_guard lock(mutex);
    skipped.push_back(number);
    faults.push_back(error.fault);
    if (leave_out) return {};
    return frames::Sink::skip(position, number, std::move(error));
  }
  void end(base::Status status) override {
    const std::lock_guard lock(mutex);
    ++ends;
    outcome = std::move(status);
  }

  std::mutex mutex;
  std::vector<std::uint32_t> taken;
  std::vector<std::uint32_t> skipped;
  std::vector<frames::FrameFault> faults;
  std::set<const void*> pixmaps;
  bool png_ok = true;
  bool scenes_ok = true;
  bool leave_out = false;
  std::uint32_t fail_on = ~0u;
  std::uint32_t throw_on = ~0u;
  int ends = 0;
  base::Status outcome;
};

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    renderer_core::Resources::init();
    animation_ = engine::animdef::AnimationDef::from_json(kAnimation).value();
  }
  engine::animdef::AnimationDef animation_;
};

// Every entry once (a repeated one again), each worker drawing into the same memory frame after frame.
TEST_F(Pipeline, MakesEveryEntryWithTheWorkersOwnMemory) {
  frames::Executor executor(3);
  Recorder sink;
  sink.leave_out = true;
  const std::vector<std::uint32_t> list{0, 1, 2, 5, 6, 7, 8, 9, 7, 3};
  ASSERT_TRUE(frames::run_and_wait(executor, animation_, {.listed = list}, {}, sink));
  EXPECT_THAT(sink.taken, UnorderedElementsAreArray({0, 1, 2, 5, 6, 7, 8, 9, 7}));
  EXPECT_THAT(sink.skipped, ElementsAre(3));
  EXPECT_TRUE(sink.png_ok);
  EXPECT_TRUE(sink.scenes_ok);
  EXPECT_LE(sink.pixmaps.size(), 3u) << "a frame had memory of its own";
  EXPECT_EQ(sink.ends, 1);
}

// The first failure is the outcome: frames not yet begun are never made; frames of a range follow
// `first`. The sink hears why a frame failed, so that each caller words it in its own way.
TEST_F(Pipeline, TheFirstFailureEndsTheJob) {
  frames::Executor executor(2);
  using frames::FrameFault;
  const struct {
    const char* name;
    frames::FrameList frames;
    frames::Recipe recipe;
    std::uint32_t fail_on;
    std::vector<std::uint32_t> taken;
    std::vector<FrameFault> faults;
    std::string outcome;
  } cases[] = {
      {"a frame that fails to build",
       {.listed = std::vector<std::uint32_t>{9, 8, 4, 2, 1}},
       {.draw = false},
       ~0u,
       {9, 8},
       {FrameFault::scene},
       "path command / text-internal nodes cannot appear as scene tree nodes"},
      {"a sink that refuses a frame",
       {.count = 5, .first = 5},
       {.draw = false},
       7,
       {5, 6, 7},
       {},
       "frame 7 refused"},
      {"a picture beyond the renderer's limits",
       {.count = 2},
       {.fit = frames::Fit{100000, 100000}},
       ~0u,
       {},
       {FrameFault::picture_size},
       "invalid scene dimensions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder sink;
    sink.fail_on = c.fail_on;
    const base::Status status =
        frames::run_and_wait(executor, animation_, c.frames, c.recipe, sink, {.lanes = 1});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, c.outcome);
    EXPECT_EQ(sink.taken, c.taken);
    EXPECT_EQ(sink.faults, c.faults);
    EXPECT_EQ(sink.ends, 1);
  }
}

TEST_F(Pipeline, ACrashBecomesThePanicReportOfTheTask) {
  frames::Executor executor(4);
  Recorder sink;
  sink.throw_on = 6;
  const base::Status status = frames::run_and_wait(executor, animation_, {.count = 3, .first = 5},
                                                   {.draw = false}, sink, {.task = "PDF task"});
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message,
              MatchesRegex(R"(PDF task panicked: task [0-9]+ panicked with message "boom")"));
}

TEST(CatchPanic, AThrownValueWithoutAMessageIsReportedWithoutOne) {
  const auto status = frames::catch_panic("PDF task", []() -> base::Status { throw 42; });
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message, MatchesRegex("PDF task panicked: task [0-9]+ panicked"));
}

// Returns once the one worker of `executor` has run everything queued before this call, and what those
// tasks queued in turn: a task queued behind them runs, then a second one behind whatever the first
// found queued.
void drain(frames::Executor& executor) {
  for (int round = 0; round < 2; ++round) {
    std::promise<void> ran;
    executor.post([&ran](frames::Worker&) { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(60s), std::future_status::ready) << "the executor is stuck";
  }
}

// A consumer that releases nothing gets `ahead` frames, and no more until it releases some; once it has
// gone the job ends "cancelled" without another frame. One worker, so that tasks queued behind the job's
// show it has nothing more to begin.
TEST_F(Pipeline, RendersAheadOfItsConsumerByABoundAndStopsWhenCancelled) {
  frames::Executor executor(1);
  auto sink = std::make_shared<Recorder>();
  std::shared_ptr<const engine::animdef::AnimationDef> animation(std::shared_ptr<void>{}, &animation_);
  auto run = frames::Run::start(executor, animation, {.count = 3}, {}, sink, {.ahead = 2});
  ASSERT_TRUE(eventually(20s, [&] { return run->done() == 2; }));
  drain(executor);
  EXPECT_EQ(run->done(), 2u);
  run->release(1);
  ASSERT_TRUE(eventually(20s, [&] { return run->done() == 3; }));

  auto endless = frames::Run::start(executor, animation, {.count = 10}, {}, sink, {.ahead = 1});
  ASSERT_TRUE(eventually(20s, [&] { return run->done() == 3 && endless->done() == 1; }));
  endless->cancel();
  ASSERT_TRUE(eventually(20s, [&] {
    const std::lock_guard lock(sink->mutex);
    return sink->ends == 2;
  }));
  endless->release(5);
  drain(executor);
  EXPECT_EQ(endless->done(), 1u);
  const std::lock_guard lock(sink->mutex);
  EXPECT_EQ(sink->outcome.error().message, frames::kCancelled);
  EXPECT_EQ(sink->outcome.error().kind, base::ErrorKind::cancelled);
}

// An executor shut down under a job ends it "cancelled" once the frame it was making is done, whether the
// job's begin or a frame of it was still queued behind the busy worker (frames::run_and_wait waits for that
// end).
TEST_F(Pipeline, AJobEndsCancelledWhenItsExecutorShutsDownWithItsTasksQueued) {
  // Takes frame 0 only when the test lets it.
  class Held final : public Recorder {
   public:
    explicit Held(std::shared_future<void> go) : go_(std::move(go)) {}
    base::Status take(frames::MadeFrame& made) override {
      if (made.number == 0) {
        taking = true;
        EXPECT_EQ(go_.wait_for(20s), std::future_status::ready);
      }
      return Recorder::take(made);
    }
    std::atomic<bool> taking{false};

   private:
    std::shared_future<void> go_;
  };
  std::shared_ptr<const engine::animdef::AnimationDef> animation(std::shared_ptr<void>{}, &animation_);
  for (const bool begun : {false, true}) {
    SCOPED_TRACE(begun ? "a frame queued" : "its begin queued");
    std::promise<void> open;
    const std::shared_future<void> go = open.get_future().share();
    auto sink = std::make_shared<Held>(go);
    frames::Executor executor(1);
    std::atomic<bool> busy{false};
    if (!begun) {
      executor.post([&busy, go](frames::Worker&) {
        busy = true;
        EXPECT_EQ(go.wait_for(20s), std::future_status::ready);
      });
    }
    (void)frames::Run::start(executor, animation, {.count = 3}, {}, sink, {.lanes = 2});
    ASSERT_TRUE(eventually(20s, [&] { return busy || sink->taking; }));
    // Lets the busy worker go on once the shutdown has begun: a task posted from then on is dropped at once.
    std::thread opener([&executor, &open] {
      EXPECT_TRUE(frames::testing::shutdown_begun(executor));
      open.set_value();
    });
    executor.shutdown();
    opener.join();
    ASSERT_TRUE(eventually(20s, [&] {
      const std::lock_guard lock(sink->mutex);
      return sink->ends == 1;
    })) << "the job never ended";
    const std::lock_guard lock(sink->mutex);
    EXPECT_EQ(sink->taken, begun ? std::vector<std::uint32_t>{0} : std::vector<std::uint32_t>{});
    ASSERT_FALSE(sink->outcome);
    EXPECT_EQ(sink->outcome.error().message, frames::kCancelled);
    EXPECT_EQ(sink->outcome.error().kind, base::ErrorKind::cancelled);
  }
}

}  // namespace

// A frame that once made the rasteriser give up (an ellipse stroked 1e14 wide) draws what it covers, and
// the worker that drew it draws the next, ordinary frames; a worker whose drawing failed starts afresh.
TEST(PipelineMemory, AnExtremeFrameCostsTheWorkerNothing) {
  renderer_core::Resources::init();
  const auto text = base::fs::read_text_file(test_paths::fixtures() + "/animations/poison-stroke.json");
  ASSERT_TRUE(text) << text.error().message;
  const auto animation = engine::animdef::AnimationDef::from_json(*text);
  ASSERT_TRUE(animation) << animation.error().message;
  frames::Executor executor(1);
  struct Pixels final : frames::Sink {
    base::Status take(frames::MadeFrame& made) override {
      corner.push_back(made.pixmap->pixel(39, 39));
      return {};
    }
    void end(base::Status) override {}
    std::vector<renderer_skia::pixmap::Rgba8> corner;
  } sink;
  ASSERT_TRUE(
      frames::run_and_wait(executor, *animation, {.count = 3}, {.encoding = frames::Encoding::none}, sink));
  const renderer_skia::pixmap::Rgba8 black{0, 0, 0, 255}, white{255, 255, 255, 255};
  EXPECT_THAT(sink.corner, ElementsAre(black, white, white));
}
