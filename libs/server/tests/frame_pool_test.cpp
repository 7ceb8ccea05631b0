// The size of a batch job's executor, and the crash report at the boundary of its jobs.

#include "frame_pool.hpp"
#include "frames/executor.hpp"
#include "frames/panic.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::MatchesRegex;

TEST(PoolSize, DefaultsAndLimit) {
  const std::size_t processors = frames::available_processors();
  EXPECT_EQ(server::render::pool_size(std::nullopt), processors);
  EXPECT_EQ(server::render::pool_size(0), processors);
  EXPECT_EQ(server::render::pool_size(3), 3u);
  EXPECT_EQ(server::render::pool_size(1'000'000), 65535u);
}

TEST(CatchPanic, ThrownValueWithoutMessage) {
  const auto status = frames::catch_panic("PDF task", []() -> base::Status { throw 42; });
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message, MatchesRegex("PDF task panicked: task [0-9]+ panicked"));
}

}  // namespace
