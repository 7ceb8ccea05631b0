// The size of a batch job's executor.

#include "pool_size.hpp"
#include "base/process.hpp"

#include <gtest/gtest.h>

namespace {

// No value and 0 both give the number of available processors; other sizes pass unchanged up to
// 65535, which 1'000'000 is cut to.
TEST(PoolSize, DefaultsAndLimit) {
  const std::size_t processors = base::process::available_processors();
  EXPECT_EQ(server::render::pool_size(std::nullopt), processors);
  EXPECT_EQ(server::render::pool_size(0), processors);
  EXPECT_EQ(server::render::pool_size(3), 3u);
  EXPECT_EQ(server::render::pool_size(1'000'000), 65535u);
}

}  // namespace
