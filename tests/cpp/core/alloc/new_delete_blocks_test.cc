// The blocks behind the module's operator new and delete, without an exported
// allocator table (this binary links none): bare backend blocks, released with
// the size they were asked with or, unsized, with the backend's usable size.
#include "core/alloc/new_delete_blocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "core/alloc/allocator_table.h"

namespace wkz {
namespace {

TEST(NewDeleteBlocks, AlignmentIsNeverMoreThanTheSizeNeedsUnlessAsked) {
  struct Case {
    size_t size, align, expected;
  } cases[] = {
      {0, 1, 1},     {1, 1, 1},     {3, 1, 2},       {8, 1, 8},       {15, 1, 8},    {16, 1, 16},
      {1000, 1, 16}, {4, 8, 8},     {8, 32, 32},     {100, 64, 64},   {0, 4096, 4096},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(new_block_alignment(c.size, c.align), c.expected) << c.size << " " << c.align;
  }
}

TEST(NewDeleteBlocks, BlocksAreAlignedWritableAndReleasedEitherWay) {
  ASSERT_EQ(active_allocator_table(), nullptr);
  const size_t sizes[] = {0, 1, 7, 24, 100, 4096, size_t{1} << 20};
  const size_t aligns[] = {1, 32, 4096};
  for (size_t size : sizes) {
    for (size_t align : aligns) {
      SCOPED_TRACE(testing::Message() << "size " << size << " align " << align);
      for (bool sized : {true, false}) {
        auto* p = static_cast<unsigned char*>(new_block(size, align));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % new_block_alignment(size, align), 0u);
        std::memset(p, 0xab, size);
        if (sized) {
          delete_block(p, size, align);
        } else {
          delete_block_unsized(p, align);
        }
      }
    }
  }
  delete_block(nullptr, 8, 1);
  delete_block_unsized(nullptr, 1);
}

}  // namespace
}  // namespace wkz
