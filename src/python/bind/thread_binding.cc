/*
 * Numbers threads and uses the numbers to catch objects used or released away from their owner:
 * use panics, release is only reported.
 */
#include "python/bind/thread_binding.h"

#include <atomic>
#include <string>

#include "python/bind/panic.h"
#include "python/bind/ref.h"

namespace wkz::py {

uint64_t current_thread_number() {
  static std::atomic<uint64_t> next{1};
  // Runs once per thread, so the first caller gets 1 and the next new thread 2. Relaxed order
  // suffices because only uniqueness matters.
  thread_local uint64_t number = next.fetch_add(1, std::memory_order_relaxed);
  return number;
}

void OwningThread::check(const char* native_type_name) const {
  uint64_t current = current_thread_number();
  if (current == thread) return;
  panic("assertion `left == right` failed: " + std::string(native_type_name) +
        " is unsendable, but sent to another thread\n  left: ThreadId(" + std::to_string(current) +
        ")\n right: ThreadId(" + std::to_string(thread) + ")");
}

void report_dropped_on_foreign_thread(const char* native_type_name) {
  // Set aside first, since setting and reporting the RuntimeError would otherwise replace and
  // clear it.
  Ref pending = Ref::steal(take_exception());
  std::string text = std::string(native_type_name) + " is unsendable, but is being dropped on another thread";
  PyErr_SetString(PyExc_RuntimeError, text.c_str());
  PyErr_WriteUnraisable(nullptr);
  if (pending) restore_exception(pending.release());
}

}  // namespace wkz::py
