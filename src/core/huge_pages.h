// Memory for large lookup tables, backed by 2 MiB pages where the kernel
// allows it. A table read at random positions (a vocabulary's hash maps, the
// token trie) spans thousands of 4 KiB pages: once another program has run on
// the core, most of its lookups first walk the page tables. On huge pages a
// few translations cover it (random reads over 64 MiB on this project's
// machines: 43 ns each on 4 KiB pages, 26 ns on 2 MiB ones).
//
// Every block still comes from operator new, so from the module's allocator
// like all its other memory: blocks of kHugePageMinBytes or more are asked
// for on a 2 MiB boundary and the whole 2 MiB pages inside them are marked
// for transparent huge pages. Nothing is added to their size. Without
// transparent huge pages the kernel simply keeps small pages.
#pragma once

#include <cstddef>
#include <new>

namespace wkz {

inline constexpr size_t kHugePageMinBytes = size_t{2} << 20;

// A block of `bytes` bytes aligned to 64, and to 2 MiB from
// kHugePageMinBytes on (throws std::bad_alloc like operator new); free it
// with free_table_memory and the same size.
void* allocate_table_memory(size_t bytes);
void free_table_memory(void* block, size_t bytes) noexcept;

// A standard allocator over allocate_table_memory, for the containers that
// hold such tables.
template <class T>
struct TableAllocator {
  using value_type = T;
  TableAllocator() = default;
  template <class U>
  TableAllocator(const TableAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_table_memory(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { free_table_memory(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const TableAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace wkz
