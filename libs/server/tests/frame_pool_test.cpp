// The batch jobs' fan-out: every frame once, early stop after the first failure, crashes reported.

#include "frame_pool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <oneapi/tbb/info.h>
#include <array>
#include <atomic>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using server::render::for_each_frame;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAreArray;

// Records which frames ran, and on which threads.
struct Recorder {
  std::mutex mutex;
  std::vector<std::uint32_t> frames;
  std::set<std::thread::id> threads;

  void note(std::uint32_t frame) {
    std::scoped_lock lock(mutex);
    frames.push_back(frame);
    threads.insert(std::this_thread::get_id());
  }
};

TEST(ForEachFrame, RunsEveryEntryOnAtMostTheGivenThreads) {
  std::vector<std::uint32_t> frames(40);
  std::iota(frames.begin(), frames.end(), 0);
  frames.push_back(7);  // a repeated entry runs again
  Recorder seen;
  // A worker index is in range and never held by two steps at once, so per-worker memory is safe.
  std::array<std::atomic<bool>, 3> busy{};
  std::atomic<bool> shared_or_out_of_range{false};
  const auto status = for_each_frame({frames}, 3, [&](std::uint32_t f, std::size_t worker) -> base::Status {
    if (worker >= busy.size() || busy[worker].exchange(true)) {
      shared_or_out_of_range = true;
      return {};
    }
    seen.note(f);
    std::this_thread::yield();
    busy[worker] = false;
    return {};
  });
  ASSERT_TRUE(status);
  EXPECT_FALSE(shared_or_out_of_range);
  EXPECT_THAT(seen.frames, UnorderedElementsAreArray(frames));
  EXPECT_LE(seen.threads.size(), 3u);
}

TEST(ForEachFrame, FirstFailureStopsFramesNotYetStarted) {
  Recorder seen;
  const std::vector<std::uint32_t> frames{9, 8, 7, 6, 5, 4};
  const auto status = for_each_frame({frames}, 1, [&](std::uint32_t f, std::size_t) -> base::Status {
    seen.note(f);
    if (f == 7) return base::fail("frame seven broke");
    return {};
  });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "frame seven broke");
  EXPECT_THAT(seen.frames, ElementsAre(9, 8, 7));
}

TEST(ForEachFrame, EmptyListRunsNothing) {
  EXPECT_TRUE(
      for_each_frame({std::vector<std::uint32_t>{}}, 4,
                     [](std::uint32_t, std::size_t) -> base::Status { throw std::logic_error("ran"); }));
}

TEST(ForEachFrame, ExceptionOnAWorkerBecomesThePanicReport) {
  const auto status = server::render::run_job("render task", [&] {
    return for_each_frame({.listed = std::nullopt, .count = 16}, 4,
                          [](std::uint32_t f, std::size_t) -> base::Status {
                            if (f == 5) throw std::runtime_error("boom");
                            return {};
                          });
  });
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message,
              MatchesRegex(R"(render task panicked: task [0-9]+ panicked with message "boom")"));
}

TEST(RunJob, ThrownValueWithoutMessage) {
  const auto status = server::render::run_job("PDF task", []() -> base::Status { throw 42; });
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message, MatchesRegex("PDF task panicked: task [0-9]+ panicked"));
}

TEST(PoolSize, DefaultsAndLimit) {
  const auto processors = static_cast<std::size_t>(tbb::info::default_concurrency());
  EXPECT_EQ(server::render::pool_size(std::nullopt), processors);
  EXPECT_EQ(server::render::pool_size(0), processors);
  EXPECT_EQ(server::render::pool_size(3), 3u);
  EXPECT_EQ(server::render::pool_size(1'000'000), 65535u);
}

}  // namespace
