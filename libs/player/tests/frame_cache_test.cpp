#include "player/frame_cache.hpp"

#include "renderer_core/resources.hpp"
#include "support/animations.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

namespace player::open {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

std::vector<std::uint32_t> iota(std::uint32_t from, std::uint32_t to) {  // inclusive, either direction
  std::vector<std::uint32_t> out;
  for (std::int64_t f = from;; f += from <= to ? 1 : -1) {
    out.push_back(static_cast<std::uint32_t>(f));
    if (f == to) break;
  }
  return out;
}

std::vector<std::uint32_t> concat(std::vector<std::uint32_t> a, const std::vector<std::uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(CacheRange, ClampsToBothEnds) {
  EXPECT_EQ(cache_range(0, 100, 30, 30), (CacheRange{0, 30}));
  EXPECT_EQ(cache_range(50, 100, 30, 30), (CacheRange{20, 80}));
  EXPECT_EQ(cache_range(90, 100, 30, 30), (CacheRange{60, 99}));
  EXPECT_EQ(cache_range(5, 100, 0, 0), (CacheRange{5, 5}));
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(cache_range(7, 100, kMax, kMax), (CacheRange{0, 99})) << "no wrap-around";
  EXPECT_EQ(cache_range(kMax - 1, kMax, kMax, 0), (CacheRange{kMax - 1, kMax - 1}));
}

TEST(MissingFrames, AheadInThePlayingDirectionFirst) {
  const FrameCache empty;
  EXPECT_THAT(missing_frames(empty, cache_range(0, 100, 30, 30), 0, true), ElementsAreArray(iota(1, 30)));
  EXPECT_THAT(missing_frames(empty, cache_range(50, 100, 30, 30), 50, false),
              ElementsAreArray(concat(iota(49, 20), iota(80, 51))));
  EXPECT_THAT(missing_frames(empty, cache_range(50, 100, 30, 30), 50, true),
              ElementsAreArray(concat(iota(51, 80), iota(20, 49))));
  EXPECT_THAT(missing_frames(empty, cache_range(5, 100, 0, 0), 5, true), IsEmpty());

  FrameCache some;
  for (const std::uint32_t f : {3U, 4U, 6U, 9U}) some.frames[f] = {};
  EXPECT_THAT(missing_frames(some, {2, 8}, 5, true), ElementsAre(7, 8, 2));
}

// A renderer that paints each frame's number and records what it was asked for. Frames in `failing` fail
// to build.
struct Recorder {
  std::mutex mutex;
  std::vector<std::uint32_t> rendered;
  std::set<std::uint32_t> failing;

  FrameRenderer renderer() {
    return [this](std::uint32_t frame, std::uint32_t, std::uint32_t, std::span<std::uint32_t> out) {
      const std::lock_guard guard(mutex);
      rendered.push_back(frame);
      if (failing.contains(frame)) return false;
      std::fill(out.begin(), out.end(), frame);
      return true;
    };
  }
  std::vector<std::uint32_t> take_sorted() {
    const std::lock_guard guard(mutex);
    auto out = std::exchange(rendered, {});
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::vector<std::uint32_t> stored(const SharedFrameCache& shared) {
  std::vector<std::uint32_t> frames;
  for (const auto& [frame, pixels] : shared.cache.frames) frames.push_back(frame);
  return frames;
}

// Queues the requests, closes the queue, and serves them on this thread.
int serve(SharedFrameCache& cache, Recorder& recorder, const std::vector<CacheRequest>& requests,
          std::uint32_t frames = 100, std::uint32_t lookahead = 30, std::uint32_t lookback = 30) {
  auto [tx, rx] = make_request_queue();
  for (const auto& request : requests) EXPECT_TRUE(tx.send(request));
  tx.close();
  int batches = 0;
  serve_cache_requests(std::move(rx), cache, frames, lookahead, lookback, recorder.renderer(),
                       [&] { ++batches; });
  return batches;
}

TEST(CacheThread, RendersTheRangeAroundTheRequestAndDropsWhatLeavesIt) {
  SharedFrameCache cache;
  Recorder recorder;
  EXPECT_EQ(serve(cache, recorder, {{0, 4, 2, true}}), 1);
  EXPECT_EQ(recorder.take_sorted(), iota(1, 30));
  EXPECT_EQ(stored(cache), iota(1, 30));
  EXPECT_EQ(cache.cache.width, 4U);
  EXPECT_EQ(cache.cache.height, 2U);
  EXPECT_EQ(cache.cache.frames.at(17), Pixels(8, 17));

  EXPECT_EQ(serve(cache, recorder, {{50, 4, 2, false}}), 1);
  EXPECT_EQ(recorder.take_sorted(), concat(iota(31, 49), iota(51, 80)));
  EXPECT_EQ(stored(cache), concat(iota(20, 49), iota(51, 80)))
      << "frames below 20 dropped; cur never rendered";

  // Near the end the range stops at the last frame, whatever the look-ahead.
  SharedFrameCache end_cache;
  EXPECT_EQ(serve(end_cache, recorder, {{97, 4, 2, true}}, 100, std::numeric_limits<std::uint32_t>::max(), 1),
            1);
  EXPECT_EQ(recorder.take_sorted(), (std::vector<std::uint32_t>{96, 98, 99}));
}

TEST(CacheThread, OnlyTheNewestQueuedRequestIsServed) {
  SharedFrameCache cache;
  Recorder recorder;
  EXPECT_EQ(serve(cache, recorder, {{0, 4, 2, true}, {60, 8, 8, true}, {10, 4, 2, true}}, 100, 3, 2), 1);
  EXPECT_EQ(recorder.take_sorted(), (std::vector<std::uint32_t>{8, 9, 11, 12, 13}));
  EXPECT_EQ(cache.cache.width, 4U) << "the older size left no trace";
}

TEST(CacheThread, ASizeChangeDiscardsEveryStoredFrame) {
  SharedFrameCache cache;
  Recorder recorder;
  serve(cache, recorder, {{10, 4, 2, true}}, 100, 3, 0);
  EXPECT_EQ(recorder.take_sorted(), (std::vector<std::uint32_t>{11, 12, 13}));
  cache.cache.frames[10] = Pixels(8, 10);  // as if stored earlier: must go too

  serve(cache, recorder, {{10, 3, 3, true}}, 100, 3, 0);
  EXPECT_EQ(recorder.take_sorted(), (std::vector<std::uint32_t>{11, 12, 13}));
  EXPECT_EQ(stored(cache), (std::vector<std::uint32_t>{11, 12, 13}));
  for (const auto& [frame, pixels] : cache.cache.frames) EXPECT_EQ(pixels.size(), 9U);
}

TEST(CacheThread, AStoredRangeRendersNothingAndFailedFramesAreRetried) {
  SharedFrameCache cache;
  Recorder recorder;
  recorder.failing = {12};
  EXPECT_EQ(serve(cache, recorder, {{10, 4, 2, true}}, 100, 3, 0), 1);
  EXPECT_EQ(stored(cache), (std::vector<std::uint32_t>{11, 13}));
  recorder.take_sorted();

  EXPECT_EQ(serve(cache, recorder, {{11, 4, 2, true}}, 100, 1, 1), 1) << "12 is missing again";
  EXPECT_EQ(recorder.take_sorted(), (std::vector<std::uint32_t>{10, 12}));
  EXPECT_EQ(stored(cache), (std::vector<std::uint32_t>{10, 11}));

  recorder.failing.clear();
  EXPECT_EQ(serve(cache, recorder, {{11, 4, 2, true}}, 100, 1, 1), 1);
  EXPECT_EQ(recorder.take_sorted(), (std::vector<std::uint32_t>{12}));
  EXPECT_EQ(stored(cache), (std::vector<std::uint32_t>{10, 11, 12}));

  // Nothing missing: no batch, no prune, and the frames outside the new range stay for now.
  EXPECT_EQ(serve(cache, recorder, {{11, 4, 2, true}}, 100, 0, 0), 0);
  EXPECT_THAT(recorder.take_sorted(), IsEmpty());
  EXPECT_EQ(stored(cache), (std::vector<std::uint32_t>{10, 11, 12}));
}

// Playback that moves on during a batch, on one worker so the order is fixed: when the renderer reaches
// `trigger` the window reports `newer`, and the queue closes after it.
std::vector<std::uint32_t> rendered_while_moving(SharedFrameCache& cache, CacheRequest first,
                                                 std::uint32_t trigger, CacheRequest newer,
                                                 std::uint32_t lookahead, std::uint32_t lookback) {
  auto [tx, rx] = make_request_queue();
  EXPECT_TRUE(tx.send(first));
  std::vector<std::uint32_t> order;
  // Captured by name: clang before 16 cannot capture a structured binding.
  const FrameRenderer render = [&, &tx = tx](std::uint32_t frame, std::uint32_t, std::uint32_t,
                                             std::span<std::uint32_t>) {
    order.push_back(frame);
    if (frame == trigger) {
      EXPECT_TRUE(tx.send(newer));
      tx.close();
    }
    return true;
  };
  serve_cache_requests(std::move(rx), cache, 100, lookahead, lookback, render, {}, 1);
  return order;
}

TEST(CacheThread, ABatchPassesOverWhatPlaybackHasLeftBehindMeanwhile) {
  // The window shows 4 while 1 is drawn: 2 to 4 are past, so 5 and 6 come next; then the batch of the
  // newer request.
  SharedFrameCache forward;
  EXPECT_THAT(rendered_while_moving(forward, {0, 4, 2, true}, 1, {4, 4, 2, true}, 6, 0),
              ElementsAre(1, 5, 6, 7, 8, 9, 10));
  EXPECT_EQ(stored(forward), (std::vector<std::uint32_t>{5, 6, 7, 8, 9, 10}));

  SharedFrameCache backward;
  EXPECT_THAT(rendered_while_moving(backward, {50, 4, 2, false}, 49, {47, 4, 2, false}, 0, 4),
              ElementsAre(49, 46, 45, 44, 43));

  // The frames behind wait while a newer request does; the frames ahead are all still to come.
  SharedFrameCache behind;
  EXPECT_THAT(rendered_while_moving(behind, {10, 4, 2, true}, 11, {11, 4, 2, true}, 2, 3),
              ElementsAre(11, 12, 13, 8, 9, 10));

  // A newer request of another size or direction leaves the batch as it was.
  SharedFrameCache resized;
  EXPECT_THAT(rendered_while_moving(resized, {0, 4, 2, true}, 1, {3, 8, 8, true}, 3, 0),
              ElementsAre(1, 2, 3, 4, 5, 6));
}

TEST(CacheThread, IgnoresEmptySizesAndRendersNothingWithoutLookAround) {
  SharedFrameCache cache;
  Recorder recorder;
  EXPECT_EQ(serve(cache, recorder, {{3, 0, 10, true}, {3, 10, 0, true}}), 0);
  EXPECT_EQ(serve(cache, recorder, {{3, 10, 10, true}}, 100, 0, 0), 0);
  EXPECT_THAT(recorder.take_sorted(), IsEmpty());
  EXPECT_THAT(stored(cache), IsEmpty());
}

TEST(CacheThread, AThrowingFrameCostsThatFrameOnly) {
  SharedFrameCache cache;
  auto [tx, rx] = make_request_queue();
  ASSERT_TRUE(tx.send({0, 2, 2, true}));
  tx.close();
  const FrameRenderer render = [](std::uint32_t frame, std::uint32_t, std::uint32_t,
                                  std::span<std::uint32_t>) {
    if (frame == 2) throw std::runtime_error("engine bug");
    return true;
  };
  serve_cache_requests(std::move(rx), cache, 10, 3, 0, render, {});
  EXPECT_EQ(stored(cache), (std::vector<std::uint32_t>{1, 3}));
}

// The package's own renderers: a frame list's entry is a frame of its animation, drawn fitted and centred
// on black, the same on the cache's threads as on the window's.
TEST(CacheThread, DrawsThePackagesScenesThroughTheFrameList) {
  renderer_core::Resources::init();
  using testing::scene_json;
  // Player frames 0 and 1 red; 2 green, the first scene of the second animation; 3 and 4 blue.
  const auto animations = std::make_shared<const Animations>(
      testing::animations({{scene_json(2, {}, "#ff0000", 4, 2)},
                           {scene_json(1, {}, "#00ff00", 4, 2), scene_json(2, {}, "#0000ff", 4, 2)}}));
  const auto frame_list =
      std::make_shared<const FrameList>(FrameList{{0, 0}, {0, 1}, {1, 0}, {1, 1}, {1, 2}});
  // An 8 × 2 window shows the 4 × 2 scene between two black bars.
  const auto framed = [](std::uint32_t colour) {
    Pixels row{0, 0, colour, colour, colour, colour, 0, 0};
    row.insert(row.end(), row.begin(), row.end());
    return row;
  };
  SharedFrameCache cache;
  auto [tx, rx] = make_request_queue();
  ASSERT_TRUE(tx.send({0, 8, 2, true}));
  tx.close();
  serve_cache_requests(std::move(rx), cache, 5, 4, 0, cache_scene_renderer(animations, frame_list), {}, 2);
  ASSERT_EQ(stored(cache), (std::vector<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(cache.cache.frames.at(1), framed(0xff0000));
  EXPECT_EQ(cache.cache.frames.at(2), framed(0x00ff00));
  EXPECT_EQ(cache.cache.frames.at(4), framed(0x0000ff));

  const FrameRenderer window = scene_renderer(animations, frame_list);
  for (const std::uint32_t frame : {0U, 3U}) {
    Pixels drawn(16);
    ASSERT_TRUE(window(frame, 8, 2, drawn));
    EXPECT_EQ(drawn, framed(frame == 0 ? 0xff0000 : 0x0000ff)) << frame;
  }
  Pixels past(16);
  EXPECT_FALSE(window(5, 8, 2, past)) << "no such frame";
}

TEST(RequestQueue, WaitsForRequestsAndEndsWhenTheSenderCloses) {
  auto [tx, rx] = make_request_queue();
  std::thread sender([tx = std::move(tx)]() mutable {
    tx.send({1, 1, 1, true});
    tx.send({2, 1, 1, false});
  });  // the sender closes when the thread's copy ends
  std::vector<CacheRequest> received;
  while (const auto request = rx.receive_newest()) received.push_back(*request);
  sender.join();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back(), (CacheRequest{2, 1, 1, false})) << "the newest always arrives";

  auto [tx2, rx2] = make_request_queue();
  { const RequestReceiver gone = std::move(rx2); }
  EXPECT_FALSE(tx2.send({1, 1, 1, true})) << "a receiver that ended drops requests";
}

}  // namespace
}  // namespace player::open
