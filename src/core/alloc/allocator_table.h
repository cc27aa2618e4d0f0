// The process allocator hook: four global_* entry points. When another native
// module of the process exports an allocator table under the symbol
// wkz_rust_allocator_v1, they forward to it, so modules sharing a process share
// one allocator; otherwise they use this module's private, prefixed jemalloc. The
// choice is made once, at the first call, and never changes, so a block is always
// released by the allocator that made it.
//
// What goes through the hook: everything the extension module allocates with
// new (its standard containers, strings, message contents, serialization
// buffers: the module's own operator new, see new_delete_blocks.h), token-id
// buffers (TokenIds, via HookAllocator) and zlib's inflate state and window (via
// hook_malloc). The module's operator new is local to it; the process's stays
// as it is, and the cells handed to libtorch, which frees them with its own
// delete, are taken from that one.
#pragma once

#include <cstddef>

namespace wkz {

// The table's layout is an ABI shared with other modules: four C function
// pointers in this order, the address of the symbol being that of slot 0.
struct AllocatorTable {
  void* (*alloc)(size_t size, size_t align);
  void* (*alloc_zeroed)(size_t size, size_t align);
  void (*dealloc)(void* ptr, size_t size, size_t align);
  void* (*realloc)(void* ptr, size_t old_size, size_t align, size_t new_size);
};

// All return null on failure (realloc then leaves the old block valid). align is
// a power of two; dealloc takes the size and align the block was obtained with.
// A null block never ends the process: the module's operator new and
// HookAllocator throw std::bad_alloc, hook_malloc's C callers see a failed
// allocation, and the Python entry point raises MemoryError.
void* global_alloc(size_t size, size_t align);
void* global_alloc_zeroed(size_t size, size_t align);
void global_dealloc(void* ptr, size_t size, size_t align);
void* global_realloc(void* ptr, size_t old_size, size_t align, size_t new_size);

// The table the entry points forward to, or null when the private jemalloc
// serves them. Runs the once-only lookup if no entry point has yet.
const AllocatorTable* active_allocator_table();

// The lookup rule on its own: null when there is no table or when slot 0 is this
// module's default_alloc_entry (the module's own table), else the table.
const AllocatorTable* choose_allocator_table(const AllocatorTable* exported);

// Hands the private backend's free pages back to the system; nothing when a
// table is exported (that allocator keeps its own memory). Building a
// tokenizer frees megabytes of scratch (sorted token lists, a trie's build
// state, decoded rank text) that jemalloc would otherwise keep resident
// (o200k_base: 64 MB resident after the build, 59 MB after this).
void release_free_memory();

// Which backend serves calls when no table is exported: "jemalloc" (the private
// prefixed build) or "libc" (aligned C library allocation, when the build found
// no private jemalloc).
const char* allocator_backend_name();

}  // namespace wkz

extern "C" {
// Slot-0 signature. Null for an alignment that is not a power of two or a size
// that, rounded up to the alignment, exceeds PTRDIFF_MAX; else allocates from the
// private backend. Hidden: it identifies this module's own table, nothing more.
__attribute__((visibility("hidden"))) void* default_alloc_entry(size_t size, size_t align);
}
