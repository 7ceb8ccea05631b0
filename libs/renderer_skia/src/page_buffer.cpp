#include "page_buffer.hpp"

#include <sys/mman.h>

#include <utility>

namespace renderer_skia::detail {

namespace {

// One huge page on the usual x86-64 and arm64 kernels; below it the hint buys nothing.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace

PageBuffer::PageBuffer(std::size_t size) {
  if (size == 0) return;
  if (size < kHugePage) {
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return;
    data_ = static_cast<std::uint8_t*>(mapped);
    size_ = size;
    return;
  }
  // Huge pages need aligned addresses: map a huge page more than asked, then give back the ends.
  const std::size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
  if (rounded < size || rounded + kHugePage < rounded) return;
  void* mapped = ::mmap(nullptr, rounded + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return;
  auto* const start = static_cast<std::uint8_t*>(mapped);
  const auto address = reinterpret_cast<std::uintptr_t>(start);
  auto* const aligned = start + ((kHugePage - address % kHugePage) % kHugePage);
  if (aligned > start) ::munmap(start, static_cast<std::size_t>(aligned - start));
  auto* const end = start + rounded + kHugePage;
  if (end > aligned + rounded) ::munmap(aligned + rounded, static_cast<std::size_t>(end - (aligned + rounded)));
#ifdef MADV_HUGEPAGE
  // Only a hint: where huge pages are off or short, the mapping works as it is.
  (void)::madvise(aligned, rounded, MADV_HUGEPAGE);
#endif
  data_ = aligned;
  size_ = rounded;
}

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

PageBuffer::~PageBuffer() { release(); }

void PageBuffer::release() noexcept {
  if (data_) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace renderer_skia::detail
