#pragma once

#include <cstddef>
#include <cstdint>

namespace renderer_skia::detail {

/// Zeroed memory straight from the kernel, for the frame-sized buffers a worker keeps. Above a couple of
/// megabytes it is asked for in huge pages where the system grants them on request: a full-HD frame is
/// then a handful of page faults instead of thousands, which matters most when every worker touches its
/// buffers for the first time at once. Move-only; empty after a failed allocation.
class PageBuffer {
 public:
  PageBuffer() = default;
  /// `size` bytes, all zero; empty (data() null) when the memory cannot be had.
  explicit PageBuffer(std::size_t size);
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer();

  [[nodiscard]] std::uint8_t* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  void release() noexcept;

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace renderer_skia::detail
