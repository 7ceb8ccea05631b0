#pragma once

#include <cstddef>
#include <functional>

namespace engine_test {

/// The stack size of a render worker thread (the task pool's default on 64-bit systems).
inline constexpr std::size_t kWorkerStackBytes = std::size_t{4} << 20;

/// Runs `job` on a new thread with a stack of `stack_bytes` and waits for it, so that a test shows that deep
/// evaluations end with an error before they exhaust a worker's stack.
void run_on_worker_stack(const std::function<void()>& job, std::size_t stack_bytes = kWorkerStackBytes);

}  // namespace engine_test
