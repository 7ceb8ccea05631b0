#pragma once

#include <chrono>
#include <thread>

namespace base::testing {

/// Polls `predicate` every `interval` until it holds or `deadline` has passed, and gives its last answer:
/// a condition that never comes fails the test instead of hanging it. The deadline only counts when
/// something fails, so it may be generous: a loaded machine takes seconds for what is usually instant.
template <class Predicate>
[[nodiscard]] bool eventually(std::chrono::steady_clock::time_point deadline, Predicate&& predicate,
                              std::chrono::steady_clock::duration interval = std::chrono::milliseconds(5)) {
  for (;;) {
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

/// The same with the deadline `limit` from now.
template <class Predicate>
[[nodiscard]] bool eventually(std::chrono::steady_clock::duration limit, Predicate&& predicate,
                              std::chrono::steady_clock::duration interval = std::chrono::milliseconds(5)) {
  return eventually(std::chrono::steady_clock::now() + limit, predicate, interval);
}

}  // namespace base::testing
