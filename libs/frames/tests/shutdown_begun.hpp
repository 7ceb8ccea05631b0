#pragma once

// For tests that let a held task go on only once its executor has begun to shut down.

#include "eventually.hpp"
#include "frames/executor.hpp"

#include <atomic>
#include <chrono>
#include <memory>

namespace frames::testing {

/// Waits until `executor` has begun its shutdown, which drops a task posted from then on at once (one
/// posted before waits in the queue); false when that never came.
[[nodiscard]] inline bool shutdown_begun(Executor& executor) {
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  return base::testing::eventually(std::chrono::seconds(20), [&] {
    executor.post([](Worker&) {}, [stopping] { *stopping = true; });
    return stopping->load();
  });
}

}  // namespace frames::testing
