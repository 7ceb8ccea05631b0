#include "base/allocator.hpp"

#include <atomic>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace base::allocator {
namespace {

std::atomic<bool> kept{false};

}  // namespace

void keep_freed_memory() {
  kept.store(true, std::memory_order_relaxed);
#if defined(__GLIBC__)
  // 32 MiB is the largest threshold glibc accepts on 64-bit systems. Setting any of these also ends glibc's
  // own adjustment of the thresholds, which trims after every large free until a block has been freed that
  // is as large as the next one.
  constexpr int kMiB = 1024 * 1024;
  mallopt(M_MMAP_THRESHOLD, 32 * kMiB);
  mallopt(M_TRIM_THRESHOLD, 64 * kMiB);
  // A per-thread heap holds at most 64 MiB; its last piece is unmapped once it is wholly free unless the
  // heap before it has this much room to spare, so without the pad a 3840x2160 surface freed and made again
  // costs a new mapping every time.
  mallopt(M_TOP_PAD, 64 * kMiB);
#endif
}

void release_freed_memory([[maybe_unused]] std::size_t frames) {
#if defined(__GLIBC__)
  if (kept.load(std::memory_order_relaxed) || frames > 1) malloc_trim(0);
#endif
}

}  // namespace base::allocator
