#pragma once

#include <cstddef>
#include <cstdint>

namespace base::pages {

/// One huge page on the usual x86-64 and arm64 kernels; below it the hint buys nothing.
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

/// `bytes` zeroed bytes straight from the kernel, for frame-sized buffers. From kHugePage on they are
/// asked for in huge pages where the system grants them on request: a full-HD frame is then a handful of
/// page faults instead of thousands, which matters most when every worker touches its buffers for the
/// first time at once (and on a virtual machine costs more than drawing the frame). Null when the memory
/// cannot be had or `bytes` is 0; give it back with unmap and the same `bytes`.
[[nodiscard]] std::uint8_t* map(std::size_t bytes) noexcept;
void unmap(void* memory, std::size_t bytes) noexcept;

/// What map(bytes) gives room for: `bytes` rounded up to whole huge pages from kHugePage on.
[[nodiscard]] std::size_t mapped_size(std::size_t bytes) noexcept;

/// Memory from map, owned. Move-only; empty after a failed allocation.
class PageBuffer {
 public:
  PageBuffer() = default;
  /// At least `size` bytes, all zero; empty (data() null) when the memory cannot be had.
  explicit PageBuffer(std::size_t size);
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer();

  [[nodiscard]] std::uint8_t* data() const { return data_; }
  /// The bytes usable, mapped_size of what was asked.
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  void release() noexcept;

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace base::pages
