/* A shared library exporting wkz_rust_allocator_v1, as another native module of
 * the process would: its four slots log each call, count the blocks still live
 * and allocate from the C library. Linked into the table-present test binary,
 * and preloaded by the Python allocator test before the package is imported. */
#include <stdlib.h>
#include <string.h>

typedef struct {
  int slot;
  void* ptr;
  size_t size;
  size_t align;
  size_t new_size;
} TableCall;

#define MAX_CALLS 64
static TableCall calls[MAX_CALLS];
static int call_count;
static long live_blocks;

static void log_call(int slot, void* ptr, size_t size, size_t align, size_t new_size) {
  int index = __atomic_fetch_add(&call_count, 1, __ATOMIC_RELAXED);
  if (index < MAX_CALLS) {
    TableCall c = {slot, ptr, size, align, new_size};
    calls[index] = c;
  }
}

static void count_block(void* ptr, long change) {
  if (ptr) __atomic_fetch_add(&live_blocks, change, __ATOMIC_RELAXED);
}

static void* aligned(size_t size, size_t align) {
  void* p = NULL;
  if (posix_memalign(&p, align < sizeof(void*) ? sizeof(void*) : align, size ? size : 1) != 0) return NULL;
  return p;
}

static void* table_alloc(size_t size, size_t align) {
  void* p = aligned(size, align);
  count_block(p, 1);
  log_call(0, p, size, align, 0);
  return p;
}
static void* table_alloc_zeroed(size_t size, size_t align) {
  void* p = aligned(size, align);
  if (p) memset(p, 0, size);
  count_block(p, 1);
  log_call(1, p, size, align, 0);
  return p;
}
static void table_dealloc(void* ptr, size_t size, size_t align) {
  log_call(2, ptr, size, align, 0);
  count_block(ptr, -1);
  free(ptr);
}
static void* table_realloc(void* ptr, size_t old_size, size_t align, size_t new_size) {
  void* p = aligned(new_size, align);
  if (p) {
    memcpy(p, ptr, old_size < new_size ? old_size : new_size);
    free(ptr);
  }
  log_call(3, ptr, old_size, align, new_size);
  return p;
}

__attribute__((visibility("default"))) const struct {
  void* (*alloc)(size_t, size_t);
  void* (*alloc_zeroed)(size_t, size_t);
  void (*dealloc)(void*, size_t, size_t);
  void* (*realloc)(void*, size_t, size_t, size_t);
} wkz_rust_allocator_v1 = {table_alloc, table_alloc_zeroed, table_dealloc, table_realloc};

__attribute__((visibility("default"))) int wkz_test_table_call_count(void) {
  return __atomic_load_n(&call_count, __ATOMIC_RELAXED);
}
__attribute__((visibility("default"))) long wkz_test_table_live_blocks(void) {
  return __atomic_load_n(&live_blocks, __ATOMIC_RELAXED);
}
__attribute__((visibility("default"))) const TableCall* wkz_test_table_call(int i) {
  return i >= 0 && i < wkz_test_table_call_count() && i < MAX_CALLS ? &calls[i] : NULL;
}
