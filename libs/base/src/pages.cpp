/*
 * Provides zero-filled memory straight from mmap, aligned and rounded up to whole huge pages once
 * a request reaches kHugePage. map and unmap share the rounding in mapped_size, so unmap takes the
 * size first asked for. PageBuffer owns one mapping and releases it on destruction or when
 * assigned over.
 */
#include "base/pages.hpp"

#include <sys/mman.h>

#include <limits>
#include <utility>

namespace base::pages {

std::size_t mapped_size(std::size_t bytes) noexcept {
  if (bytes < kHugePage) return bytes;
  // Leaves room for the rounding and for the extra huge page in map; 0 makes map return null.
  if (bytes > std::numeric_limits<std::size_t>::max() - 2 * kHugePage) return 0;
  return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

std::uint8_t* map(std::size_t bytes) noexcept {
  const std::size_t size = mapped_size(bytes);
  if (size == 0) return nullptr;
  if (size < kHugePage) {
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return mapped == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(mapped);
  }
  // Huge pages need aligned addresses: map a huge page more than asked, then give back the ends.
  void* mapped =
      ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  auto* const start = static_cast<std::uint8_t*>(mapped);
  // If start lies a quarter of a huge page past a boundary, lead is three quarters and the last
  // quarter is cut from the tail.
  const std::size_t lead = (kHugePage - reinterpret_cast<std::uintptr_t>(start) % kHugePage) % kHugePage;
  if (lead > 0) ::munmap(start, lead);
  ::munmap(start + lead + size, kHugePage - lead);
#ifdef MADV_HUGEPAGE
  // Only a hint: where huge pages are off or short, the mapping works as it is.
  (void)::madvise(start + lead, size, MADV_HUGEPAGE);
#endif
  return start + lead;
}

void unmap(void* memory, std::size_t bytes) noexcept {
  if (memory != nullptr) ::munmap(memory, mapped_size(bytes));
}

PageBuffer::PageBuffer(std::size_t size) : data_(map(size)) {
  if (data_) size_ = mapped_size(size);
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

PageBuffer::~PageBuffer() {
  release();
}

void PageBuffer::release() noexcept {
  // size_ is already rounded, and rounding it again changes nothing.
  unmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace base::pages
