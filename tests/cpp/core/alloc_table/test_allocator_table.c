/* A shared library exporting wkz_rust_allocator_v1, as another native module of
 * the process would: its four slots log each call, count the blocks and bytes
 * still live and allocate from the C library. Linked into the table-present test
 * binary, and preloaded by the Python allocator test before the package is
 * imported.
 *
 * It is strict about what comes back: each block carries a tag just in front of
 * the pointer handed out (its size and alignment), and a release or realloc of a
 * block it did not make, or with another size or alignment, aborts with a
 * message. The other way round, a table block freed by the C library's free is
 * not a malloc pointer, which the C library refuses.
 *
 * It can also run out on purpose: after wkz_test_table_refuse(n, count) it makes
 * n more blocks, then answers the next `count` requests (alloc, alloc_zeroed,
 * realloc) with null, or every later one for a count of -1, as an exhausted
 * allocator does; wkz_test_table_fail_after(n) is wkz_test_table_refuse(n, -1),
 * and wkz_test_table_fail_after(-1) makes it serve everything again. */
#include <stdint.h>
#include <stdio.h>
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
static long live_bytes;
static unsigned long long bytes_allocated;
static unsigned long long blocks_made;
static long peak_live_bytes; /* the most live bytes since the start or the last reset */
static long fail_countdown = -1; /* blocks still made before refusing; -1: never refuse */
static long refusals_left = -1;   /* once refusing: requests still refused; -1: all of them */
static unsigned long long refusals;

/* Takes one from a positive counter; false when it was not positive. */
static int take_one(long* counter) {
  long left = __atomic_load_n(counter, __ATOMIC_RELAXED);
  while (left > 0) {
    if (__atomic_compare_exchange_n(counter, &left, left - 1, 0, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) return 1;
  }
  return 0;
}

/* Whether this request is refused. */
static int refuse_request(void) {
  if (take_one(&fail_countdown)) return 0;
  if (__atomic_load_n(&fail_countdown, __ATOMIC_RELAXED) < 0) return 0;
  if (__atomic_load_n(&refusals_left, __ATOMIC_RELAXED) >= 0 && !take_one(&refusals_left)) return 0;
  __atomic_fetch_add(&refusals, 1, __ATOMIC_RELAXED);
  return 1;
}

static void log_call(int slot, void* ptr, size_t size, size_t align, size_t new_size) {
  int index = __atomic_fetch_add(&call_count, 1, __ATOMIC_RELAXED);
  if (index < MAX_CALLS) {
    TableCall c = {slot, ptr, size, align, new_size};
    calls[index] = c;
  }
}

static void count_block(void* ptr, long change, size_t size) {
  if (!ptr) return;
  __atomic_fetch_add(&live_blocks, change, __ATOMIC_RELAXED);
  long live = __atomic_add_fetch(&live_bytes, change * (long)size, __ATOMIC_RELAXED);
  if (change > 0) {
    long peak = __atomic_load_n(&peak_live_bytes, __ATOMIC_RELAXED);
    while (live > peak &&
           !__atomic_compare_exchange_n(&peak_live_bytes, &peak, live, 0, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
    __atomic_fetch_add(&bytes_allocated, size, __ATOMIC_RELAXED);
    __atomic_fetch_add(&blocks_made, 1, __ATOMIC_RELAXED);
  }
}

/* The tag: the 16 bytes in front of the pointer handed out. The region in
 * front is as wide as the alignment (at least 16), so the pointer keeps it. */
#define TAG_MAGIC 0x7a6b77u
typedef struct {
  uint64_t size;
  uint64_t check; /* TAG_MAGIC ^ align; cleared at release */
} Tag;

static size_t front(size_t align) { return align < sizeof(Tag) ? sizeof(Tag) : align; }
static Tag* tag_of(void* p) { return (Tag*)((char*)p - sizeof(Tag)); }

static void* aligned(size_t size, size_t align) {
  void* base = NULL;
  size_t a = front(align);
  if (size > SIZE_MAX - a || posix_memalign(&base, a, size + a) != 0) return NULL;
  char* p = (char*)base + a;
  tag_of(p)->size = size;
  tag_of(p)->check = TAG_MAGIC ^ align;
  return p;
}

static void refuse(const char* what, void* ptr, size_t size, size_t align) {
  fprintf(stderr, "allocator table: %s of %p with size %zu, align %zu: not a block of this table with that size\n",
          what, ptr, size, align);
  abort();
}

/* Checks the block came from this table with this size and alignment, then
 * frees it. */
static void release(const char* what, void* ptr, size_t size, size_t align) {
  Tag* tag = tag_of(ptr);
  if (tag->check != (TAG_MAGIC ^ align) || tag->size != size) refuse(what, ptr, size, align);
  tag->check = 0;
  free((char*)ptr - front(align));
}

static void* table_alloc(size_t size, size_t align) {
  void* p = refuse_request() ? NULL : aligned(size, align);
  count_block(p, 1, size);
  log_call(0, p, size, align, 0);
  return p;
}
static void* table_alloc_zeroed(size_t size, size_t align) {
  void* p = refuse_request() ? NULL : aligned(size, align);
  if (p) memset(p, 0, size);
  count_block(p, 1, size);
  log_call(1, p, size, align, 0);
  return p;
}
static void table_dealloc(void* ptr, size_t size, size_t align) {
  log_call(2, ptr, size, align, 0);
  count_block(ptr, -1, size);
  release("release", ptr, size, align);
}
static void* table_realloc(void* ptr, size_t old_size, size_t align, size_t new_size) {
  void* p = refuse_request() ? NULL : aligned(new_size, align);
  if (p) {
    memcpy(p, ptr, old_size < new_size ? old_size : new_size);
    count_block(ptr, -1, old_size);
    count_block(p, 1, new_size);
    release("realloc", ptr, old_size, align);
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
__attribute__((visibility("default"))) long wkz_test_table_live_bytes(void) {
  return __atomic_load_n(&live_bytes, __ATOMIC_RELAXED);
}
__attribute__((visibility("default"))) unsigned long long wkz_test_table_bytes_allocated(void) {
  return __atomic_load_n(&bytes_allocated, __ATOMIC_RELAXED);
}
__attribute__((visibility("default"))) const TableCall* wkz_test_table_call(int i) {
  return i >= 0 && i < wkz_test_table_call_count() && i < MAX_CALLS ? &calls[i] : NULL;
}
/* Blocks made so far (alloc, alloc_zeroed and realloc that returned one). */
__attribute__((visibility("default"))) unsigned long long wkz_test_table_blocks_made(void) {
  return __atomic_load_n(&blocks_made, __ATOMIC_RELAXED);
}
/* The most bytes live at once since the library loaded or the last reset,
 * which sets it to the bytes live now. */
__attribute__((visibility("default"))) long wkz_test_table_peak_live_bytes(void) {
  return __atomic_load_n(&peak_live_bytes, __ATOMIC_RELAXED);
}
__attribute__((visibility("default"))) void wkz_test_table_reset_peak(void) {
  __atomic_store_n(&peak_live_bytes, __atomic_load_n(&live_bytes, __ATOMIC_RELAXED), __ATOMIC_RELAXED);
}
/* n >= 0: make n more blocks, then refuse `count` requests (-1: every one);
 * n < 0: never refuse. */
__attribute__((visibility("default"))) void wkz_test_table_refuse(long n, long count) {
  __atomic_store_n(&fail_countdown, -1, __ATOMIC_RELAXED);
  __atomic_store_n(&refusals_left, count < 0 ? -1 : count, __ATOMIC_RELAXED);
  __atomic_store_n(&fail_countdown, n < 0 ? -1 : n, __ATOMIC_RELAXED);
}
__attribute__((visibility("default"))) void wkz_test_table_fail_after(long n) { wkz_test_table_refuse(n, -1); }
/* Requests answered with null on purpose so far. */
__attribute__((visibility("default"))) unsigned long long wkz_test_table_refusals(void) {
  return __atomic_load_n(&refusals, __ATOMIC_RELAXED);
}
