#include "python/bind/deferred_exception.h"

#include <utility>

namespace wkz::py {
namespace {

// A plain pointer rather than an owning object: a thread_local destructor runs
// at thread exit without the interpreter lock, where no reference may be
// dropped. The slot is emptied by the call that filled it, so only an error
// value dropped before reaching an entry point could leave one reference here.
thread_local PyObject* t_deferred = nullptr;

}  // namespace

void defer_pending_exception() {
  PyObject* exception = take_exception();
  if (!exception) return;
  // Dropping the old exception may run code (a frame's finalisers) that looks
  // at the slot, so it is swapped out first.
  Py_XDECREF(std::exchange(t_deferred, exception));
}

bool restore_deferred_exception() {
  PyObject* exception = std::exchange(t_deferred, nullptr);
  if (!exception) return false;
  restore_exception(exception);
  return true;
}

void drop_deferred_exception() { Py_XDECREF(std::exchange(t_deferred, nullptr)); }

}  // namespace wkz::py
