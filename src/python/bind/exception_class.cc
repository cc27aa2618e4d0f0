/*
 * Creates an exception class on first use and hands out the same pointer afterwards. The atomic
 * pointer answers later calls without the mutex, which serves only to let one thread at a time
 * create the class.
 */
#include "python/bind/exception_class.h"

#include <string>

#include "python/bind/errors.h"
#include "python/bind/panic.h"
#include "python/bind/ref.h"

namespace wkz::py {

PyObject* ExceptionClassCell::get() {
  PyThreadState* thread_state = PyEval_SaveThread();
  if (PyObject* type = type_.load(std::memory_order_acquire)) {
    PyEval_RestoreThread(thread_state);
    return type;
  }
  // Waiting for another thread's creation happens here, without the lock.
  std::unique_lock guard(making_);
  PyEval_RestoreThread(thread_state);
  // A thread that waited on the mutex finds the class made by the previous holder.
  if (PyObject* type = type_.load(std::memory_order_acquire)) return type;
  PyObject* made = PyErr_NewException(full_name_, base_, nullptr);
  if (!made) {
    // type_ is still null, so a later call tries again.
    guard.unlock();
    std::string text = "Failed to initialize new exception type.";
    if (Ref error = Ref::steal(take_exception())) {
      std::string message;
      if (append_object_text(message, error.get(), /*repr=*/true)) text += ": " + message;
    }
    panic(std::move(text));
  }
  type_.store(made, std::memory_order_release);
  return made;
}

}  // namespace wkz::py
