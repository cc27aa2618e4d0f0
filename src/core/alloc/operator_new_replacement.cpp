// The extension module's operator new and delete, over the allocator hook.
//
// Linked into the extension module only, from a static library: the module is
// linked with --exclude-libs,ALL, so these definitions become local symbols of
// the module. Calls made inside the module bind to them; nothing outside sees
// them, so the process's own operator new (the one libstdc++ and libtorch use)
// is untouched. Memory the module hands to code that frees it with that other
// operator delete must therefore come from it (see the stable-ABI table's
// cells), and nothing made by libstdc++'s compiled code may be freed here: the
// module uses no stream, locale or other compiled library type that returns
// strings, and std::string is instantiated inside the module (C++20 drops its
// extern template).
//
// Every form is defined in this one object, so linking any of them links all:
// no new of one allocator is ever paired with a delete of another.
#include <cstddef>
#include <new>

#include "core/alloc/new_delete_blocks.h"

namespace {

size_t align_of(std::align_val_t align) { return static_cast<size_t>(align); }

void* new_or_throw(size_t size, size_t align) {
  void* ptr = wkz::new_block(size, align);
  if (ptr == nullptr) throw std::bad_alloc();
  return ptr;
}

}  // namespace

void* operator new(size_t size) { return new_or_throw(size, 1); }
void* operator new[](size_t size) { return new_or_throw(size, 1); }
void* operator new(size_t size, std::align_val_t align) { return new_or_throw(size, align_of(align)); }
void* operator new[](size_t size, std::align_val_t align) { return new_or_throw(size, align_of(align)); }

void* operator new(size_t size, const std::nothrow_t&) noexcept { return wkz::new_block(size, 1); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return wkz::new_block(size, 1); }
void* operator new(size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return wkz::new_block(size, align_of(align));
}
void* operator new[](size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return wkz::new_block(size, align_of(align));
}

void operator delete(void* ptr) noexcept { wkz::delete_block_unsized(ptr, 1); }
void operator delete[](void* ptr) noexcept { wkz::delete_block_unsized(ptr, 1); }
void operator delete(void* ptr, size_t size) noexcept { wkz::delete_block(ptr, size, 1); }
void operator delete[](void* ptr, size_t size) noexcept { wkz::delete_block(ptr, size, 1); }
void operator delete(void* ptr, std::align_val_t align) noexcept { wkz::delete_block_unsized(ptr, align_of(align)); }
void operator delete[](void* ptr, std::align_val_t align) noexcept {
  wkz::delete_block_unsized(ptr, align_of(align));
}
void operator delete(void* ptr, size_t size, std::align_val_t align) noexcept {
  wkz::delete_block(ptr, size, align_of(align));
}
void operator delete[](void* ptr, size_t size, std::align_val_t align) noexcept {
  wkz::delete_block(ptr, size, align_of(align));
}

void operator delete(void* ptr, const std::nothrow_t&) noexcept { wkz::delete_block_unsized(ptr, 1); }
void operator delete[](void* ptr, const std::nothrow_t&) noexcept { wkz::delete_block_unsized(ptr, 1); }
void operator delete(void* ptr, std::align_val_t align, const std::nothrow_t&) noexcept {
  wkz::delete_block_unsized(ptr, align_of(align));
}
void operator delete[](void* ptr, std::align_val_t align, const std::nothrow_t&) noexcept {
  wkz::delete_block_unsized(ptr, align_of(align));
}
