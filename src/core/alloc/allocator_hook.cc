#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/alloc/allocator_table.h"
#include "core/alloc/hook_state.h"
#include "core/alloc/jemalloc_dispatch.h"
#include "core/alloc/private_backend.h"

// Weak undefined: the module loads whether or not some other module of the
// process defines the table; unresolved, its address is null. The module never
// defines it itself.
extern "C" __attribute__((weak)) const wkz::AllocatorTable wkz_rust_allocator_v1;

namespace wkz {
namespace alloc {

std::atomic<bool> g_lookup_done{false};
std::atomic<const AllocatorTable*> g_table{nullptr};

namespace {
std::once_flag g_lookup_once;
}  // namespace

const AllocatorTable* run_lookup() {
  std::call_once(g_lookup_once, [] {
    g_table.store(choose_allocator_table(&wkz_rust_allocator_v1), std::memory_order_relaxed);
    g_lookup_done.store(true, std::memory_order_release);
  });
  return g_table.load(std::memory_order_relaxed);
}

}  // namespace alloc

namespace {

using Backend = alloc::JemallocDispatch<alloc::PrivateBackend>;

inline const AllocatorTable* table() { return alloc::chosen_table(); }

// realloc(ptr, 0) frees the block and returns null in jemalloc's default
// configuration (and is implementation-defined in C), which a caller would read
// as "failed, old block still valid". A shrink to zero is a fresh zero-size block.
void* backend_realloc(void* ptr, size_t old_size, size_t align, size_t new_size) {
  if (new_size == 0) {
    void* fresh = Backend::alloc(0, align);
    if (fresh != nullptr) Backend::dealloc(ptr, old_size, align);
    return fresh;
  }
  return Backend::realloc(ptr, old_size, align, new_size);
}

}  // namespace

const AllocatorTable* choose_allocator_table(const AllocatorTable* exported) {
  if (exported == nullptr) return nullptr;
  if (exported->alloc == &default_alloc_entry) return nullptr;
  return exported;
}

const AllocatorTable* active_allocator_table() { return table(); }

const char* allocator_backend_name() { return alloc::PrivateBackend::name(); }

void release_free_memory() {
  if (table() == nullptr) alloc::PrivateBackend::release_free_memory();
}

void* global_alloc(size_t size, size_t align) {
  if (const AllocatorTable* t = table()) return t->alloc(size, align);
  return Backend::alloc(size, align);
}

void* global_alloc_zeroed(size_t size, size_t align) {
  if (const AllocatorTable* t = table()) return t->alloc_zeroed(size, align);
  return Backend::alloc_zeroed(size, align);
}

void global_dealloc(void* ptr, size_t size, size_t align) {
  if (ptr == nullptr) return;
  if (const AllocatorTable* t = table()) return t->dealloc(ptr, size, align);
  Backend::dealloc(ptr, size, align);
}

void* global_realloc(void* ptr, size_t old_size, size_t align, size_t new_size) {
  if (const AllocatorTable* t = table()) return t->realloc(ptr, old_size, align, new_size);
  return backend_realloc(ptr, old_size, align, new_size);
}

}  // namespace wkz

extern "C" void* default_alloc_entry(size_t size, size_t align) {
  if (!wkz::alloc::is_power_of_two(align)) return nullptr;
  if (size > static_cast<size_t>(PTRDIFF_MAX) - (align - 1)) return nullptr;
  return wkz::Backend::alloc(size, align);
}
