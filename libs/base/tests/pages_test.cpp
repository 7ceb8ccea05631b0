/*
 * Checks page-backed buffers: zeroed contents, huge-page alignment, a null result for impossible
 * sizes, and moves that hand over the memory itself.
 */
#include "base/pages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

namespace {

using base::pages::kHugePage;
using base::pages::PageBuffer;

TEST(Pages, GiveZeroedMemoryHugeOnesAlignedToTheirPage) {
  // Sizes on both sides of one huge page. The last, three pages and 5 bytes, must round up to at
  // least four pages.
  for (const std::size_t size : {std::size_t{1}, kHugePage - 1, kHugePage, 3 * kHugePage + 5}) {
    SCOPED_TRACE(size);
    PageBuffer buffer(size);
    ASSERT_NE(buffer.data(), nullptr);
    EXPECT_GE(buffer.size(), size);
    EXPECT_TRUE(
        std::all_of(buffer.data(), buffer.data() + buffer.size(), [](std::uint8_t b) { return b == 0; }));
    if (size >= kHugePage) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % kHugePage, 0u);
      EXPECT_EQ(buffer.size() % kHugePage, 0u);
    }
    // Every byte of the room it reports is usable.
    buffer.data()[0] = 1;
    // Would fault if the reported size went past the mapping.
    buffer.data()[buffer.size() - 1] = 1;
  }
}

// Rounding the largest sizes up to a page could wrap round to a small one, which must not succeed;
// 2^62 does not wrap but exceeds the address space.
TEST(Pages, SizesNoMappingCanHoldGiveNothing) {
  EXPECT_EQ(base::pages::map(0), nullptr);
  EXPECT_EQ(base::pages::map(std::numeric_limits<std::size_t>::max() - kHugePage), nullptr);
  EXPECT_EQ(PageBuffer(std::numeric_limits<std::size_t>::max()).data(), nullptr);
  EXPECT_EQ(PageBuffer(std::size_t{1} << 62).data(), nullptr);
}

TEST(Pages, ABufferMovesItsMemory) {
  PageBuffer first(kHugePage);
  std::uint8_t* const memory = first.data();
  PageBuffer second(std::move(first));
  EXPECT_EQ(first.data(), nullptr);
  EXPECT_EQ(first.size(), 0u);
  EXPECT_EQ(second.data(), memory);
  PageBuffer third(10);
  // Assignment replaces the small buffer third already had, so its size changes too.
  third = std::move(second);
  EXPECT_EQ(third.data(), memory);
  EXPECT_EQ(third.size(), kHugePage);
}

}  // namespace
