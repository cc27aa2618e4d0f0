// The hook without an exported allocator table (this binary links none), and the
// jemalloc dispatch rule checked against a recording backend.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/alloc/allocator_table.h"
#include "core/alloc/hook_allocator.h"
#include "core/alloc/jemalloc_dispatch.h"

namespace wkz {
namespace {

// One recorded backend call. The defaulted equality lets a test compare a whole log at once, so a
// surplus or missing call fails as well as a wrong argument.
struct Call {
  std::string fn;
  size_t size = 0;
  int flags = 0;  // calloc: the count
  bool operator==(const Call&) const = default;
};

std::vector<Call> g_calls;
// Handed out by every recording call in place of real memory. Pointers are not logged, so the
// dispatch tests check only functions, sizes and flags.
alignas(64) unsigned char g_block[64];

// Each function logs its call, then yields g_block through the comma operator. Of its two sizes
// rallocx logs the second, which the realloc test expects to be the new one.
struct RecordingBackend {
  static void* malloc(size_t size) { return g_calls.push_back({"malloc", size, 0}), g_block; }
  static void* calloc(size_t count, size_t size) { return g_calls.push_back({"calloc", size, int(count)}), g_block; }
  static void* realloc(void*, size_t size) { return g_calls.push_back({"realloc", size, 0}), g_block; }
  static void* mallocx(size_t size, int flags) { return g_calls.push_back({"mallocx", size, flags}), g_block; }
  static void* rallocx(void*, size_t, size_t size, int flags) {
    return g_calls.push_back({"rallocx", size, flags}), g_block;
  }
  static void sdallocx(void*, size_t size, int flags) { g_calls.push_back({"sdallocx", size, flags}); }
};
using Dispatch = alloc::JemallocDispatch<RecordingBackend>;

// In the flags the low bits hold the base-2 logarithm of the alignment, and 0x40 asks for zeroed
// memory. Alignment 32 is 2^5, so it gives 5, or 0x45 when zeroed; 4096 gives 12, or 0x4c.
TEST(AllocatorDispatch, SizeAndAlignPickTheCallAndFlags) {
  struct Case {
    size_t size, align;
    Call alloc, zeroed, dealloc;
  } cases[] = {
      {24, 8, {"malloc", 24, 0}, {"calloc", 24, 1}, {"sdallocx", 24, 0}},
      {0, 1, {"malloc", 0, 0}, {"calloc", 0, 1}, {"sdallocx", 0, 0}},
      {1, 1, {"malloc", 1, 0}, {"calloc", 1, 1}, {"sdallocx", 1, 0}},
      // align > size: the plain calls only promise alignment up to the size.
      {1, 2, {"mallocx", 1, 1}, {"mallocx", 1, 0x41}, {"sdallocx", 1, 1}},
      {8, 16, {"mallocx", 8, 4}, {"mallocx", 8, 0x44}, {"sdallocx", 8, 4}},
      {16, 16, {"malloc", 16, 0}, {"calloc", 16, 1}, {"sdallocx", 16, 0}},
      // align > 16 always needs the flag, whatever the size.
      {64, 32, {"mallocx", 64, 5}, {"mallocx", 64, 0x45}, {"sdallocx", 64, 5}},
      // the flagged calls are undefined for size zero: one byte is asked for
      // and released instead
      {0, 32, {"mallocx", 1, 5}, {"mallocx", 1, 0x45}, {"sdallocx", 1, 5}},
      {1 << 20, 4096, {"mallocx", 1 << 20, 12}, {"mallocx", 1 << 20, 0x4c}, {"sdallocx", 1 << 20, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " align " << c.align);
    // The log is shared by all cases and compared whole, so calls left from the previous case
    // would fail this one.
    g_calls.clear();
    Dispatch::alloc(c.size, c.align);
    Dispatch::alloc_zeroed(c.size, c.align);
    Dispatch::dealloc(g_block, c.size, c.align);
    EXPECT_EQ(g_calls, (std::vector<Call>{c.alloc, c.zeroed, c.dealloc}));
  }
}

// The old size stays at 32 while the new one decides. Shrinking to 4 bytes at alignment 8 needs
// rallocx with flag 3 (8 is 2^3), although the old size would have allowed the plain call.
TEST(AllocatorDispatch, ReallocFollowsTheNewSize) {
  struct Case {
    size_t new_size, align;
    Call expected;
  } cases[] = {
      {100, 8, {"realloc", 100, 0}},
      {4, 8, {"rallocx", 4, 3}},
      {100, 64, {"rallocx", 100, 6}},
      {100, 1, {"realloc", 100, 0}},
  };
  for (const Case& c : cases) {
    g_calls.clear();
    Dispatch::realloc(g_block, 32, c.align, c.new_size);
    EXPECT_EQ(g_calls, std::vector<Call>{c.expected}) << c.new_size << "/" << c.align;
  }
}

// Alignments 3 and 0 are not powers of two. PTRDIFF_MAX is odd, so rounding it up to alignment 2
// would already pass the largest size a pointer difference can express.
TEST(AllocatorHook, DefaultEntryRefusesBadRequests) {
  EXPECT_EQ(default_alloc_entry(16, 3), nullptr);
  EXPECT_EQ(default_alloc_entry(16, 0), nullptr);
  EXPECT_EQ(default_alloc_entry(SIZE_MAX, 1), nullptr);
  EXPECT_EQ(default_alloc_entry(static_cast<size_t>(PTRDIFF_MAX), 2), nullptr);
  void* ok = default_alloc_entry(16, 16);
  ASSERT_NE(ok, nullptr);
  global_dealloc(ok, 16, 16);
}

TEST(AllocatorHook, TableLookupRule) {
  EXPECT_EQ(choose_allocator_table(nullptr), nullptr);
  // A table whose alloc slot is default_alloc_entry counts as the module's own and is not chosen;
  // any other function there, such as the lambda below, makes it foreign.
  AllocatorTable own{&default_alloc_entry, nullptr, nullptr, nullptr};
  EXPECT_EQ(choose_allocator_table(&own), nullptr);
  AllocatorTable foreign{[](size_t, size_t) -> void* { return nullptr; }, nullptr, nullptr, nullptr};
  EXPECT_EQ(choose_allocator_table(&foreign), &foreign);
}

TEST(AllocatorHook, WithoutTableThePrivateBackendServesEveryEntry) {
  EXPECT_EQ(active_allocator_table(), nullptr);
  for (size_t align : {1, 2, 8, 16, 32, 64, 4096}) {
    for (size_t size : {0, 1, 7, 24, 100, 5000}) {
      SCOPED_TRACE(testing::Message() << "size " << size << " align " << align);
      auto* p = static_cast<unsigned char*>(global_alloc(size, align));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u);
      // Dirties the block before its release, so if the zeroed allocation below reuses the memory,
      // stale 0xAB bytes would show.
      std::memset(p, 0xAB, size);
      global_dealloc(p, size, align);

      auto* z = static_cast<unsigned char*>(global_alloc_zeroed(size, align));
      ASSERT_NE(z, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(z) % align, 0u);
      for (size_t i = 0; i < size; ++i) ASSERT_EQ(z[i], 0) << i;
      for (size_t i = 0; i < size; ++i) z[i] = static_cast<unsigned char>(i);
      // Larger than the old size even for an empty block: 0 becomes 10, 7 becomes 31.
      size_t grown = size * 3 + 10;
      auto* r = static_cast<unsigned char*>(global_realloc(z, size, align, grown));
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(r) % align, 0u);
      for (size_t i = 0; i < size; ++i) ASSERT_EQ(r[i], static_cast<unsigned char>(i)) << i;
      // The release must name the block's current size, which is the grown one.
      global_dealloc(r, grown, align);
    }
  }
  EXPECT_STRNE(allocator_backend_name(), "");
}

TEST(AllocatorHook, ReallocToZeroKeepsABlock) {
  void* p = global_alloc(40, 8);
  ASSERT_NE(p, nullptr);
  void* q = global_realloc(p, 40, 8, 0);
  ASSERT_NE(q, nullptr);  // null would tell the caller the old block is still live
  // The block now has size 0, so that is the size it is released with.
  global_dealloc(q, 0, 8);
  global_dealloc(nullptr, 8, 8);  // no-op
}

// Resident bytes of the process (statm's second field, in pages).
size_t resident_bytes() {
  // Returns 0 when the figures can't be read, which the caller takes as unknown and skips its
  // comparison.
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  const int read = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return read == 2 ? resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

TEST(AllocatorHook, ReleaseFreeMemoryHandsFreedPagesBack) {
  // Freed blocks of a megabyte (jemalloc returns far larger ones at once)
  // stay resident in the allocator until released.
  constexpr size_t kBlock = size_t{1} << 20;
  // 48 blocks of 1 MiB make 48 MiB, far above the small changes in resident memory from elsewhere
  // in the process.
  constexpr size_t kCount = 48;
  std::vector<unsigned char*> blocks;
  for (size_t i = 0; i < kCount; ++i) {
    auto* p = static_cast<unsigned char*>(global_alloc(kBlock, 64));
    ASSERT_NE(p, nullptr);
    // Writing makes the pages resident; untouched ones might never count in the measurement.
    std::memset(p, 1, kBlock);
    blocks.push_back(p);
  }
  for (unsigned char* p : blocks) global_dealloc(p, kBlock, 64);
  // Measured after the blocks are freed, so the drop checked below comes from release_free_memory
  // and not from the frees.
  const size_t before = resident_bytes();
  release_free_memory();
  const size_t after = resident_bytes();
  // The C library (the sanitizer build's backend) maps blocks this large on
  // their own and unmaps them when freed.
  if (std::strcmp(allocator_backend_name(), "jemalloc") == 0 && before != 0) {
    // At least half of the 48 MiB must go, which leaves room for noise. Adding to the smaller side
    // avoids an unsigned subtraction that would wrap if memory had grown.
    EXPECT_LT(after + kCount * kBlock / 2, before) << "before " << before << " after " << after;
  }
  // The allocator still serves blocks afterwards.
  auto* q = static_cast<unsigned char*>(global_alloc(kBlock, 64));
  ASSERT_NE(q, nullptr);
  std::memset(q, 2, kBlock);
  EXPECT_EQ(q[kBlock - 1], 2);
  global_dealloc(q, kBlock, 64);
}

TEST(HookAllocator, VectorGrowsThroughTheHook) {
  std::vector<uint64_t, HookAllocator<uint64_t>> ids;
  // Growing without a reserve moves the elements through several blocks, and the loop below checks
  // that none were lost.
  for (uint64_t i = 0; i < 10000; ++i) ids.push_back(i * i);
  for (uint64_t i = 0; i < 10000; ++i) ASSERT_EQ(ids[i], i * i);
  // An alignment of 64 is above what plain allocation promises, so the allocator has to pass the
  // element type's alignment on to the hook.
  struct alignas(64) Wide {
    char bytes[64];
  };
  std::vector<Wide, HookAllocator<Wide>> wide(3);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(wide.data()) % 64, 0u);
}

}  // namespace
}  // namespace wkz
