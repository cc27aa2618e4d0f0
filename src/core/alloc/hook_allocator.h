// STL allocator over the allocator hook, for hot buffers that should come from
// the shared process allocator: std::vector<uint32_t, wkz::HookAllocator<uint32_t>>.
//
// A null block from the hook is reported as operator new reports it: by
// throwing std::bad_alloc (std::bad_array_new_length when the byte count does
// not fit), which the Python entry point raises as MemoryError. The standard
// containers then keep their strong guarantee: a failed growth leaves them as
// they were.
#pragma once

#include <cstddef>
#include <limits>
#include <new>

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
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    void* ptr = global_alloc(n * sizeof(T), alignof(T));
    if (ptr == nullptr) throw std::bad_alloc();
    return static_cast<T*>(ptr);
  }
  void deallocate(T* ptr, size_t n) noexcept { global_dealloc(ptr, n * sizeof(T), alignof(T)); }

  template <class U>
  bool operator==(const HookAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace wkz
