/*
 * Picks an alignment from the block size alone, so the allocating and the freeing half agree
 * without storing anything beside the block.
 */
#include "core/huge_pages.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace wkz {
namespace {

constexpr std::align_val_t kLineAlignment{64};
constexpr std::align_val_t kHugePageAlignment{kHugePageMinBytes};

std::align_val_t alignment_for(size_t bytes) {
  return bytes >= kHugePageMinBytes ? kHugePageAlignment : kLineAlignment;
}

}  // namespace

void* allocate_table_memory(size_t bytes) {
  void* block = ::operator new(bytes, alignment_for(bytes));
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes >= kHugePageMinBytes) {
    // Advice only: where the kernel declines, the block keeps small pages.
    madvise(block, bytes & ~(kHugePageMinBytes - 1), MADV_HUGEPAGE);
  }
#endif
  return block;
}

void free_table_memory(void* block, size_t bytes) noexcept {
  // Aligned delete must be given the size and alignment used at allocation; a different `bytes`
  // could select the other alignment.
  if (block != nullptr) ::operator delete(block, bytes, alignment_for(bytes));
}

}  // namespace wkz
