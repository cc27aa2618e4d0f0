// Running out of memory is std::bad_alloc throughout the module, whoever
// allocated (our allocator hook, operator new, or a C library reporting a null
// result); the Python entry point raises it as MemoryError.
#pragma once

#include <new>

namespace wkz {

// `made`, the result of a C library's allocating call, or std::bad_alloc when
// it is null.
template <class T>
T* non_null_or_bad_alloc(T* made) {
  if (made == nullptr) throw std::bad_alloc();
  return made;
}

// Runs `body` while `guards` hold locks whose release marks their state broken
// when an exception unwinds through it. Running out of memory there changes
// nothing the locks guard, so the guards are spared (their spare() is called)
// and std::bad_alloc passes on; any other exception still marks the state.
template <class Body, class... Guards>
decltype(auto) sparing_out_of_memory(Body&& body, Guards&... guards) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    (guards.spare(), ...);
    throw;
  }
}

}  // namespace wkz
