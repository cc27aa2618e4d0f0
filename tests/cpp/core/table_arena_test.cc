#include "core/table_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "core/huge_pages.h"

namespace wkz {
namespace {

// Room is handed out in order, zeroed, 64-aligned and without overlap, until
// a request would run past the end; a request that does not fit leaves the
// rest for smaller ones.
TEST(TableArena, TakesAlignedZeroedRoomUntilFull) {
  auto arena = TableArena::make(kHugePageMinBytes);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(arena->take(0)) % kHugePageMinBytes, 0u);
  auto* a = static_cast<unsigned char*>(arena->take(100));
  auto* b = static_cast<unsigned char*>(arena->take(1 << 20));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 64, 0u);
  EXPECT_GE(b, a + 100);
  for (size_t i = 0; i < (1 << 20); i += 4093) ASSERT_EQ(b[i], 0) << i;
  std::memset(a, 0xAB, 100);
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(arena->left(), kHugePageMinBytes - 128 - (1 << 20));
  EXPECT_EQ(arena->take(kHugePageMinBytes), nullptr);
  EXPECT_EQ(arena->left(), kHugePageMinBytes - 128 - (1 << 20));
  EXPECT_NE(arena->take(arena->left()), nullptr);
  EXPECT_EQ(arena->left(), 0u);
  EXPECT_EQ(arena->take(1), nullptr);
}

// An arena is shared where its next take of the size fits, counting the
// padding to the next line; otherwise a new one of that size stands in.
TEST(TableArena, WithRoomSharesOnlyWhatFits) {
  auto arena = TableArena::make(4096);
  EXPECT_EQ(TableArena::with_room(arena, 4096), arena);
  ASSERT_NE(arena->take(1), nullptr);  // the next take starts at 64
  EXPECT_EQ(arena->left(), 4095u);
  EXPECT_EQ(TableArena::with_room(arena, 4032), arena);
  const auto other = TableArena::with_room(arena, 4033);
  ASSERT_NE(other, arena);
  EXPECT_EQ(other->left(), 4033u);
  EXPECT_NE(TableArena::with_room(nullptr, 64), nullptr);
}

// A table outlives the handle it was made through: whoever keeps a share
// keeps the memory.
TEST(TableArena, LivesAsLongAsItsLastHolder) {
  std::shared_ptr<TableArena> held;
  uint64_t* words = nullptr;
  {
    auto arena = TableArena::make(4096);
    words = static_cast<uint64_t*>(arena->take(4096));
    held = arena;
  }
  for (size_t i = 0; i < 512; ++i) words[i] = i;
  EXPECT_EQ(words[511], 511u);
}

}  // namespace
}  // namespace wkz
