// The hook with an allocator table exported by another module of the process
// (test_allocator_table.c, linked into this binary only): every entry point must
// forward to the table's slots, arguments in table order, results unchanged.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <new>
#include <vector>

#include "core/alloc/allocator_table.h"
#include "core/alloc/hook_allocator.h"
#include "core/alloc/hook_malloc.h"
#include "core/alloc/new_delete_blocks.h"

extern "C" {
struct TableCall {
  int slot;
  void* ptr;
  size_t size;
  size_t align;
  size_t new_size;
};
int wkz_test_table_call_count(void);
long wkz_test_table_live_blocks(void);
const TableCall* wkz_test_table_call(int i);
void wkz_test_table_fail_after(long n);
unsigned long long wkz_test_table_refusals(void);
extern const wkz::AllocatorTable wkz_rust_allocator_v1;
}

namespace wkz {
namespace {

TEST(AllocatorHookWithTable, EveryEntryForwardsToTheExportedTable) {
  // Nothing of this module allocates through the hook before this test.
  ASSERT_EQ(wkz_test_table_call_count(), 0);
  EXPECT_EQ(active_allocator_table(), &wkz_rust_allocator_v1);

  void* a = global_alloc(24, 8);
  auto* z = static_cast<unsigned char*>(global_alloc_zeroed(64, 32));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(z[i], 0);
  std::memset(z, 7, 64);
  auto* r = static_cast<unsigned char*>(global_realloc(z, 64, 32, 200));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r[63], 7);
  global_dealloc(r, 200, 32);
  global_dealloc(a, 24, 8);
  // Sizes and alignments the private backend would route to mallocx go to the table as well.
  void* b = global_alloc(1, 2);
  global_dealloc(b, 1, 2);

  struct Expected {
    int slot;
    void* ptr;  // null: the result, not checked here
    size_t size, align, new_size;
  } expected[] = {
      {0, a, 24, 8, 0},  {1, z, 64, 32, 0}, {3, z, 64, 32, 200}, {2, r, 200, 32, 0},
      {2, a, 24, 8, 0},  {0, b, 1, 2, 0},   {2, b, 1, 2, 0},
  };
  ASSERT_EQ(wkz_test_table_call_count(), static_cast<int>(std::size(expected)));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const TableCall* call = wkz_test_table_call(static_cast<int>(i));
    SCOPED_TRACE(i);
    EXPECT_EQ(call->slot, expected[i].slot);
    EXPECT_EQ(call->ptr, expected[i].ptr);
    EXPECT_EQ(call->size, expected[i].size);
    EXPECT_EQ(call->align, expected[i].align);
    EXPECT_EQ(call->new_size, expected[i].new_size);
  }
}

// The malloc-style pair asks the table for the block plus a header that keeps
// its size, and releases it with that same size and alignment.
TEST(AllocatorHookWithTable, MallocStyleBlocksCarryTheirSizeToTheRelease) {
  constexpr size_t kHeader = alignof(std::max_align_t);
  const int first = wkz_test_table_call_count();
  const long live = wkz_test_table_live_blocks();

  auto* p = static_cast<unsigned char*>(hook_malloc(100));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kHeader, 0u);
  std::memset(p, 1, 100);
  void* empty = hook_malloc(0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(wkz_test_table_live_blocks(), live + 2);
  hook_free(p);
  hook_free(empty);
  hook_free(nullptr);
  // A size whose header would overflow fails without asking the table.
  EXPECT_EQ(hook_malloc(SIZE_MAX - 1), nullptr);

  ASSERT_EQ(wkz_test_table_call_count(), first + 4);
  const TableCall* alloc = wkz_test_table_call(first);
  const TableCall* release = wkz_test_table_call(first + 2);
  ASSERT_NE(alloc, nullptr);
  ASSERT_NE(release, nullptr);
  EXPECT_EQ(alloc->slot, 0);
  EXPECT_EQ(alloc->size, 100 + kHeader);
  EXPECT_EQ(alloc->align, kHeader);
  EXPECT_EQ(static_cast<unsigned char*>(alloc->ptr) + kHeader, p);
  EXPECT_EQ(release->slot, 2);
  EXPECT_EQ(release->ptr, alloc->ptr);
  EXPECT_EQ(release->size, 100 + kHeader);
  EXPECT_EQ(release->align, kHeader);
  EXPECT_EQ(wkz_test_table_call(first + 3)->size, kHeader);
  EXPECT_EQ(wkz_test_table_live_blocks(), live);
}

// With a table, the blocks behind operator new carry a header as wide as the
// operator's alignment (at least 16 bytes) that keeps the full size, so a
// release without the size returns the same size and alignment to the table.
TEST(AllocatorHookWithTable, NewDeleteBlocksCarryTheirSizeToTheRelease) {
  struct Case {
    size_t size, align, header;
    bool sized;
  } cases[] = {
      {100, 1, 16, true},  {100, 1, 16, false}, {0, 1, 16, false},
      {10, 64, 64, true},  {10, 64, 64, false}, {4096, 4096, 4096, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " align " << c.align << " sized " << c.sized);
    const int first = wkz_test_table_call_count();
    const long live = wkz_test_table_live_blocks();
    auto* p = static_cast<unsigned char*>(new_block(c.size, c.align));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.header, 0u);
    std::memset(p, 3, c.size);
    if (c.sized) {
      delete_block(p, c.size, c.align);
    } else {
      delete_block_unsized(p, c.align);
    }
    ASSERT_EQ(wkz_test_table_call_count(), first + 2);
    const TableCall* alloc = wkz_test_table_call(first);
    const TableCall* release = wkz_test_table_call(first + 1);
    ASSERT_NE(alloc, nullptr);
    ASSERT_NE(release, nullptr);
    EXPECT_EQ(alloc->slot, 0);
    EXPECT_EQ(alloc->size, c.size + c.header);
    EXPECT_EQ(alloc->align, c.header);
    EXPECT_EQ(static_cast<unsigned char*>(alloc->ptr) + c.header, p);
    EXPECT_EQ(release->slot, 2);
    EXPECT_EQ(release->ptr, alloc->ptr);
    EXPECT_EQ(release->size, alloc->size);
    EXPECT_EQ(release->align, alloc->align);
    EXPECT_EQ(wkz_test_table_live_blocks(), live);
  }
  // A size whose header would overflow fails without asking the table.
  const int before = wkz_test_table_call_count();
  EXPECT_EQ(new_block(SIZE_MAX - 8, 1), nullptr);
  EXPECT_EQ(wkz_test_table_call_count(), before);
  delete_block_unsized(nullptr, 1);
  EXPECT_EQ(wkz_test_table_call_count(), before);
}

// When the table runs out, no user of the hook ends the process: the hook's
// STL allocator throws std::bad_alloc as operator new does (a vector's growth
// then leaves it as it was), the blocks behind operator new and the
// malloc-style pair come back null for their callers to report, and a failed
// realloc keeps the old block.
TEST(AllocatorHookWithTable, AnExhaustedTableIsReportedNeverFatal) {
  std::vector<uint32_t, HookAllocator<uint32_t>> ids = {1, 2, 3};
  const auto before = ids;
  void* old_block = global_alloc(32, 8);
  ASSERT_NE(old_block, nullptr);
  std::memset(old_block, 5, 32);
  const unsigned long long refused = wkz_test_table_refusals();
  const long live = wkz_test_table_live_blocks();
  wkz_test_table_fail_after(0);
  EXPECT_THROW((void)HookAllocator<uint64_t>().allocate(4), std::bad_alloc);
  EXPECT_THROW(ids.reserve(1000), std::bad_alloc);
  EXPECT_EQ(ids, before);
  EXPECT_EQ(ids.capacity(), before.size());
  EXPECT_EQ(new_block(64, 1), nullptr);
  EXPECT_EQ(hook_malloc(64), nullptr);
  EXPECT_EQ(global_alloc_zeroed(64, 8), nullptr);
  EXPECT_EQ(global_realloc(old_block, 32, 8, 4096), nullptr);
  EXPECT_EQ(static_cast<unsigned char*>(old_block)[31], 5);
  wkz_test_table_fail_after(-1);
  EXPECT_EQ(wkz_test_table_refusals(), refused + 6);
  EXPECT_EQ(wkz_test_table_live_blocks(), live);
  // A byte count past size_t is refused before the table is asked.
  EXPECT_THROW((void)HookAllocator<uint64_t>().allocate(SIZE_MAX / 4), std::bad_array_new_length);
  EXPECT_EQ(wkz_test_table_refusals(), refused + 6);
  ids.push_back(4);
  EXPECT_EQ(ids.size(), 4u);
  global_dealloc(old_block, 32, 8);
}

// The test table is strict, so that a workload run over it shows any block
// released to the wrong allocator: it refuses blocks it did not make and
// releases with another size.
TEST(AllocatorHookWithTableDeathTest, TheTestTableRefusesForeignAndMisSizedReleases) {
  // a block of someone else's, with readable bytes where the table keeps its tag
  auto* foreign = static_cast<unsigned char*>(std::calloc(1, 128));
  EXPECT_DEATH(wkz_rust_allocator_v1.dealloc(foreign + 32, 64, 8), "not a block of this table");
  std::free(foreign);
  // (the table's own blocks are made inside the dying child, so the counts
  // the other tests read stay untouched)
  const auto& table = wkz_rust_allocator_v1;
  EXPECT_DEATH(table.dealloc(table.alloc(64, 8), 32, 8), "not a block of this table");
  EXPECT_DEATH(table.realloc(table.alloc(64, 8), 64, 16, 128), "not a block of this table");
}

}  // namespace
}  // namespace wkz
