// The backend the hook uses when no allocator table is exported: the module's
// private jemalloc (prefixed wkz_je_, built by tools/build_jemalloc.sh), or the C
// library's aligned allocation when the build found no such jemalloc.
#pragma once

#include <cstddef>

namespace wkz::alloc {

struct PrivateBackend {
  static void* malloc(size_t size);
  static void* calloc(size_t count, size_t size);
  static void* realloc(void* ptr, size_t size);
  static void* mallocx(size_t size, int flags);
  // old_size is what the block was obtained with; jemalloc does not need it.
  static void* rallocx(void* ptr, size_t old_size, size_t size, int flags);
  static void sdallocx(void* ptr, size_t size, int flags);
  // The usable size of a live block: at least what was asked for, and a size
  // sdallocx accepts for it.
  static size_t usable_size(void* ptr);
  // Hands the pages of freed blocks back to the system.
  static void release_free_memory();
  static const char* name();
};

}  // namespace wkz::alloc
