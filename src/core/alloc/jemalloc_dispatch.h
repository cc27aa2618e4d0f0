// How an (size, align) request maps onto jemalloc's calls. Generic over the
// backend so the rule can be checked against a recording backend in tests.
#pragma once

#include <bit>
#include <cstddef>

namespace wkz::alloc {

inline constexpr int kMallocxZero = 0x40;

// malloc/calloc/realloc already give 16-byte alignment for any size of at least
// the alignment; everything else needs the explicit lg(align) flag. The same test
// picks the flags for sdallocx, so a block is released with the flags that
// described it when it was obtained.
constexpr bool plain_call(size_t size, size_t align) { return align == 1 || (align <= 16 && align <= size); }

constexpr int lg_align(size_t align) { return std::countr_zero(align); }

constexpr bool is_power_of_two(size_t align) { return align != 0 && (align & (align - 1)) == 0; }

// mallocx, rallocx and sdallocx are undefined for size zero; a zero-size block
// that needs the flagged calls is a one-byte block, obtained and released so.
constexpr size_t flagged_size(size_t size) { return size == 0 ? 1 : size; }

// Backend: static malloc(size), calloc(n, size), realloc(ptr, size),
// mallocx(size, flags), rallocx(ptr, old_size, size, flags) and
// sdallocx(ptr, size, flags), with jemalloc's meaning.
template <class Backend>
struct JemallocDispatch {
  static void* alloc(size_t size, size_t align) {
    return plain_call(size, align) ? Backend::malloc(size) : Backend::mallocx(flagged_size(size), lg_align(align));
  }
  static void* alloc_zeroed(size_t size, size_t align) {
    return plain_call(size, align) ? Backend::calloc(1, size)
                                   : Backend::mallocx(flagged_size(size), lg_align(align) | kMallocxZero);
  }
  static void dealloc(void* ptr, size_t size, size_t align) {
    if (plain_call(size, align)) return Backend::sdallocx(ptr, size, 0);
    Backend::sdallocx(ptr, flagged_size(size), lg_align(align));
  }
  static void* realloc(void* ptr, size_t old_size, size_t align, size_t new_size) {
    return plain_call(new_size, align) ? Backend::realloc(ptr, new_size)
                                       : Backend::rallocx(ptr, old_size, flagged_size(new_size), lg_align(align));
  }
};

}  // namespace wkz::alloc
