#pragma once

// Buffers handed back for reuse, their memory already touched: the next frame or answer piece is drawn or
// written into one of them instead of memory the system hands out new, at a page fault per page.

#include <mutex>
#include <utility>
#include <vector>

namespace frames {

/// A pool of spare buffers of one type. Thread-safe.
template <class Buffer>
class SpareBuffers {
 public:
  /// One given back when there is one, else `make()`.
  template <class Make>
  Buffer take_or(Make&& make) {
    {
      const std::lock_guard lock(mutex_);
      if (!spare_.empty()) {
        Buffer spare = std::move(spare_.back());
        spare_.pop_back();
        return spare;
      }
    }
    return std::forward<Make>(make)();
  }

  void give_back(Buffer buffer) {
    const std::lock_guard lock(mutex_);
    spare_.push_back(std::move(buffer));
  }

  /// Keeps at most `count` buffers.
  void keep(std::size_t count) {
    const std::lock_guard lock(mutex_);
    if (spare_.size() > count) spare_.resize(count);
  }

 private:
  std::mutex mutex_;
  std::vector<Buffer> spare_;
};

}  // namespace frames
