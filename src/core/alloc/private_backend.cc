/*
 * Forwards each allocation call to one of two allocators, chosen at compile time by
 * WKZ_HAVE_PRIVATE_JEMALLOC, and keeps no state of its own. With jemalloc the arguments pass
 * straight through, except the old size in rallocx. Without it the C library serves: the low six
 * bits of flags are the log2 of the alignment, and std::free releases every block, so sdallocx
 * needs neither size nor flags.
 */
#include "core/alloc/private_backend.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <malloc.h>

#ifdef WKZ_HAVE_PRIVATE_JEMALLOC
#include <wkz_jemalloc/jemalloc.h>
#endif

namespace wkz::alloc {

#ifdef WKZ_HAVE_PRIVATE_JEMALLOC

void* PrivateBackend::malloc(size_t size) { return wkz_je_malloc(size); }
void* PrivateBackend::calloc(size_t count, size_t size) { return wkz_je_calloc(count, size); }
void* PrivateBackend::realloc(void* ptr, size_t size) { return wkz_je_realloc(ptr, size); }
void* PrivateBackend::mallocx(size_t size, int flags) { return wkz_je_mallocx(size, flags); }
void* PrivateBackend::rallocx(void* ptr, size_t, size_t size, int flags) { return wkz_je_rallocx(ptr, size, flags); }
void PrivateBackend::sdallocx(void* ptr, size_t size, int flags) { wkz_je_sdallocx(ptr, size, flags); }
size_t PrivateBackend::usable_size(void* ptr) { return wkz_je_sallocx(ptr, 0); }
const char* PrivateBackend::name() { return "jemalloc"; }
void PrivateBackend::release_free_memory() {
  // The calling thread's cached blocks first, so that the purge sees them.
  wkz_je_mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
  // The control name spells the all-arenas index out as text, so this stops the build if the macro
  // ever differs from it.
  static_assert(MALLCTL_ARENAS_ALL == 4096);
  wkz_je_mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
}

#else

namespace {
constexpr int kLgMask = 0x3f;
constexpr int kZero = 0x40;

void* aligned(size_t size, int flags) {
  // posix_memalign wants a power of two no smaller than a pointer: flags 0 gives 1, raised to 8 on
  // a 64-bit system, and flags 5 gives 32.
  size_t align = std::max(size_t{1} << (flags & kLgMask), sizeof(void*));
  void* ptr = nullptr;
  // One byte is requested for size zero, since the result for zero may be null, which callers
  // would take for failure.
  if (posix_memalign(&ptr, align, size == 0 ? 1 : size) != 0) return nullptr;
  if (flags & kZero) std::memset(ptr, 0, size);
  return ptr;
}
}  // namespace

void* PrivateBackend::malloc(size_t size) { return std::malloc(size); }
void* PrivateBackend::calloc(size_t count, size_t size) { return std::calloc(count, size); }
void* PrivateBackend::realloc(void* ptr, size_t size) { return std::realloc(ptr, size); }
void* PrivateBackend::mallocx(size_t size, int flags) { return aligned(size, flags); }
void* PrivateBackend::rallocx(void* ptr, size_t old_size, size_t size, int flags) {
  void* fresh = aligned(size, flags & kLgMask);
  // The old block is still intact here and stays with the caller; it is freed only after the copy.
  if (fresh == nullptr) return nullptr;
  std::memcpy(fresh, ptr, std::min(old_size, size));
  std::free(ptr);
  return fresh;
}
void PrivateBackend::sdallocx(void* ptr, size_t, int) { std::free(ptr); }
size_t PrivateBackend::usable_size(void* ptr) { return malloc_usable_size(ptr); }
const char* PrivateBackend::name() { return "libc"; }
void PrivateBackend::release_free_memory() { malloc_trim(0); }

#endif

}  // namespace wkz::alloc
