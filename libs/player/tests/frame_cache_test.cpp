#include "player/frame_cache.hpp"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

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
  EXPECT_EQ(cache.cache.frames.at(17), std::vector<std::uint32_t>(8, 17));

  EXPECT_EQ(serve(cache, recorder, {{50, 4, 2, false}}), 1);
  EXPECT_EQ(recorder.take_sorted(), concat(iota(31, 49), iota(51, 80)));
  EXPECT_EQ(stored(cache), concat(iota(20, 49), iota(51, 80))) << "frames below 20 dropped; cur never rendered";

  // Near the end the range stops at the last frame, whatever the look-ahead.
  SharedFrameCache end_cache;
  EXPECT_EQ(serve(end_cache, recorder, {{97, 4, 2, true}}, 100, std::numeric_limits<std::uint32_t>::max(), 1), 1);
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
  cache.cache.frames[10] = std::vector<std::uint32_t>(8, 10);  // as if stored earlier: must go too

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
  const FrameRenderer render = [](std::uint32_t frame, std::uint32_t, std::uint32_t, std::span<std::uint32_t>) {
    if (frame == 2) throw std::runtime_error("engine bug");
    return true;
  };
  serve_cache_requests(std::move(rx), cache, 10, 3, 0, render, {});
  EXPECT_EQ(stored(cache), (std::vector<std::uint32_t>{1, 3}));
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
