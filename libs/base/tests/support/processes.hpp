#pragma once

#include <chrono>

namespace base::testing {

/// Whether a process of group `pgid` is still running (zombies, which only wait to be reaped, do not count).
[[nodiscard]] bool group_running(int pgid);

/// Waits up to `limit` for group `pgid` to stop running; true when it has.
[[nodiscard]] bool group_ends_within(int pgid, std::chrono::milliseconds limit);

}  // namespace base::testing
