// Objects bound to the thread that created them (renderers, parsers). Each
// thread-bound level of a class chain records its owning thread; every member
// checks it before borrowing, and release on another thread leaks the level's
// fields rather than running their destructors there.
//
//   struct RendererObject {
//     PyObject_HEAD
//     BorrowFlag borrow;
//     ThreadBoundLevel<PyRenderer> base;   // "_wkz_renderers::renderer::PyRenderer"
//     ThreadBoundLevel<Qwen3Fields> own;   // the family level
//   };
//   member entry: bind arguments, then object->own.check(kQwen3Name);
//   object->base.check(kRendererName); then borrow; then convert; then run.
//   dealloc: object->own.drop(kQwen3Name); object->base.drop(kRendererName); free.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "python/bind/compat.h"

namespace wkz::py {

// A number per native thread, from 1 up in order of first use; printed as
// "ThreadId(N)".
uint64_t current_thread_number();

struct OwningThread {
  uint64_t thread = current_thread_number();

  bool is_current() const { return thread == current_thread_number(); }
  // Panics (an assertion failure) when called from another thread:
  // "assertion `left == right` failed: {name} is unsendable, but sent to another thread"
  // followed by the calling and the owning thread.
  void check(const char* native_type_name) const;
};

// Reports RuntimeError "{name} is unsendable, but is being dropped on another
// thread" through the unraisable-exception hook (no associated object),
// keeping any exception that was pending.
void report_dropped_on_foreign_thread(const char* native_type_name);

// One thread-bound level: its fields, constructed in place, and the thread
// that made them.
template <class T>
class ThreadBoundLevel {
 public:
  template <class... Args>
  void emplace(Args&&... args) {
    new (&storage_) T(std::forward<Args>(args)...);
    new (&owner_) OwningThread();
  }
  T& get() { return *std::launder(reinterpret_cast<T*>(&storage_)); }
  const T& get() const { return *std::launder(reinterpret_cast<const T*>(&storage_)); }
  const OwningThread& owner() const { return owner_; }

  void check(const char* native_type_name) const { owner_.check(native_type_name); }

  // Destroys the fields on the owning thread; on any other thread reports the
  // unraisable error and leaves them (their resources are never released).
  void drop(const char* native_type_name) {
    if (owner_.is_current()) {
      std::destroy_at(&get());
    } else {
      report_dropped_on_foreign_thread(native_type_name);
    }
  }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
  OwningThread owner_;
};

}  // namespace wkz::py
