#include "core/huge_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

namespace wkz {
namespace {

// Blocks on both sides of the huge-page threshold, and sizes that are no
// multiple of any page: each is aligned, fully writable and readable back,
// and freed with the size it was made with.
TEST(TableMemory, BlocksOfEverySizeHoldWhatIsWritten) {
  const size_t sizes[] = {1, 63, 4096, kHugePageMinBytes - 1, kHugePageMinBytes, kHugePageMinBytes + 1,
                          3 * kHugePageMinBytes + 4097};
  for (size_t bytes : sizes) {
    auto* block = static_cast<unsigned char*>(allocate_table_memory(bytes));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u) << bytes;
    if (bytes >= kHugePageMinBytes) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % kHugePageMinBytes, 0u) << bytes;
    }
    for (size_t i = 0; i < bytes; ++i) block[i] = static_cast<unsigned char>(i * 7 + bytes);
    for (size_t i = 0; i < bytes; i += 4093) ASSERT_EQ(block[i], static_cast<unsigned char>(i * 7 + bytes)) << bytes;
    EXPECT_EQ(block[bytes - 1], static_cast<unsigned char>((bytes - 1) * 7 + bytes));
    free_table_memory(block, bytes);
  }
  free_table_memory(nullptr, kHugePageMinBytes);
}

// A container growing through the threshold moves its elements from small
// blocks to mapped ones and keeps every value.
TEST(TableMemory, GrowingVectorKeepsItsElements) {
  std::vector<uint64_t, TableAllocator<uint64_t>> values;
  const size_t count = 3 * kHugePageMinBytes / sizeof(uint64_t);
  for (size_t i = 0; i < count; ++i) values.push_back(i * 0x9E3779B97F4A7C15ull);
  for (size_t i = 0; i < count; i += 997) ASSERT_EQ(values[i], i * 0x9E3779B97F4A7C15ull);
  std::vector<uint64_t, TableAllocator<uint64_t>> copy = values;
  values.clear();
  values.shrink_to_fit();
  EXPECT_EQ(copy.back(), (count - 1) * 0x9E3779B97F4A7C15ull);
}

}  // namespace
}  // namespace wkz
