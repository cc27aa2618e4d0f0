#include "core/alloc/hook_malloc.h"

#include <cstdint>
#include <cstring>

#include "core/alloc/allocator_table.h"

namespace wkz {
namespace {

// The header keeps the block's full size and is as wide as the alignment, so
// the pointer after it keeps that alignment.
constexpr size_t kAlign = alignof(std::max_align_t);
static_assert(kAlign >= sizeof(size_t));

}  // namespace

void* hook_malloc(size_t size) {
  if (size > SIZE_MAX - kAlign) return nullptr;
  const size_t total = size + kAlign;
  auto* base = static_cast<unsigned char*>(global_alloc(total, kAlign));
  if (base == nullptr) return nullptr;
  std::memcpy(base, &total, sizeof total);
  return base + kAlign;
}

void hook_free(void* ptr) {
  if (ptr == nullptr) return;
  auto* base = static_cast<unsigned char*>(ptr) - kAlign;
  size_t total = 0;
  std::memcpy(&total, base, sizeof total);
  global_dealloc(base, total, kAlign);
}

}  // namespace wkz
