/*
 * Gives malloc-style calls on top of the sized hook by keeping each block's total size in front of
 * it.
 */
#include "core/alloc/hook_malloc.h"

#include <cstdint>
#include <cstring>

#include "core/alloc/allocator_table.h"

namespace wkz {
namespace {

// malloc's promise: aligned for any scalar type.
constexpr size_t kAlign = alignof(std::max_align_t);
static_assert(kAlign >= sizeof(size_t));

}  // namespace

void* header_block_alloc(size_t size, size_t header) {
  // Without this test the sum could wrap and yield a block too small.
  if (size > SIZE_MAX - header) return nullptr;
  const size_t total = size + header;
  auto* base = static_cast<unsigned char*>(global_alloc(total, header));
  if (base == nullptr) return nullptr;
  // The stored size includes the header, as global_dealloc needs it: 100 bytes with a 16-byte
  // header store 116.
  std::memcpy(base, &total, sizeof total);
  return base + header;
}

void header_block_free(void* ptr, size_t header) {
  auto* base = static_cast<unsigned char*>(ptr) - header;
  size_t total = 0;
  std::memcpy(&total, base, sizeof total);
  global_dealloc(base, total, header);
}

void* hook_malloc(size_t size) { return header_block_alloc(size, kAlign); }

void hook_free(void* ptr) {
  if (ptr != nullptr) header_block_free(ptr, kAlign);
}

}  // namespace wkz
