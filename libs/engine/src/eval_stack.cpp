#include "eval_stack.hpp"

#include "base/text.hpp"

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

namespace engine::eval::stack {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kFrameScale = 4;  // the sanitizer's red zones make every frame several times larger
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr std::size_t kFrameScale = 4;
#else
constexpr std::size_t kFrameScale = 1;
#endif
#else
constexpr std::size_t kFrameScale = 1;
#endif

// What one level of evaluation and the deepest leaf below it (text shaping, image decoding) may take. A
// render worker's stack, of the system's default size, keeps most of its depth for evaluation.
constexpr std::size_t kReserve = (std::size_t{512} << 10) * kFrameScale;
// The stack of each thread that deep evaluations continue on: thousands of levels before the next move.
constexpr std::size_t kLargeStack = (std::size_t{64} << 20) * kFrameScale;
// Assumed for a thread whose stack cannot be asked for: evaluation soon moves on.
constexpr std::size_t kAssumedStack = std::size_t{256} << 10;

// The lowest address evaluation may reach on this thread before it moves on; 0 until first asked.
thread_local std::uintptr_t t_floor = 0;

std::uintptr_t here() {
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

std::uintptr_t find_floor() {
  const std::uintptr_t sp = here();
  std::uintptr_t low = 0;
  std::size_t size = 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) low = reinterpret_cast<std::uintptr_t>(addr);
    pthread_attr_destroy(&attr);
  }
  if (low == 0 || sp < low || sp - low > size) low = sp > kAssumedStack ? sp - kAssumedStack : 0;
  return low + kReserve;
}

struct Job {
  void (*run)(void*);
  void* arg;
  std::exception_ptr thrown;
};

void* run_job(void* raw) {
  Job& job = *static_cast<Job*>(raw);
  try {
    job.run(job.arg);
  } catch (...) {
    job.thrown = std::current_exception();
  }
  return nullptr;
}

}  // namespace

bool running_short() {
  if (t_floor == 0) t_floor = find_floor();
  return here() < t_floor;
}

base::Status run_on_large_stack(void (*run)(void*), void* arg) {
  Job job{run, arg, nullptr};
  pthread_attr_t attr;
  int failed = pthread_attr_init(&attr);
  if (failed == 0) {
    failed = pthread_attr_setstacksize(&attr, kLargeStack);
    pthread_t thread;
    if (failed == 0) failed = pthread_create(&thread, &attr, run_job, &job);
    pthread_attr_destroy(&attr);
    if (failed == 0) pthread_join(thread, nullptr);
  }
  if (failed != 0) {
    return base::fail("evaluation nested too deeply: no thread with a larger stack could be started: " +
                      base::text::os_error_text(failed));
  }
  if (job.thrown) std::rethrow_exception(job.thrown);
  return {};
}

}  // namespace engine::eval::stack
