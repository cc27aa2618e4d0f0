// STL allocator over the allocator hook, for hot buffers that should come from
// the shared process allocator: std::vector<uint32_t, wkz::HookAllocator<uint32_t>>.
#pragma once

#include <cstddef>
#include <limits>

#include "core/alloc/allocation_failure.h"
#include "core/alloc/allocator_table.h"

namespace wkz {

template <class T>
class HookAllocator {
 public:
  using value_type = T;

  HookAllocator() noexcept = default;
  template <class U>
  HookAllocator(const HookAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) allocation_failure(std::numeric_limits<size_t>::max());
    void* ptr = global_alloc(n * sizeof(T), alignof(T));
    if (ptr == nullptr) allocation_failure(n * sizeof(T));
    return static_cast<T*>(ptr);
  }
  void deallocate(T* ptr, size_t n) noexcept { global_dealloc(ptr, n * sizeof(T), alignof(T)); }

  template <class U>
  bool operator==(const HookAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace wkz
