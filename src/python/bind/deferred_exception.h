// An exception that must reach the caller as itself after native code carried
// a failure that stands for it through the plain layers, which know no Python:
// a callback defers the pending exception, returns an error value marked as a
// host exception, and the entry point that meets the marked error restores it.
// One slot per thread: the callback and the entry point run on the caller's
// thread, which holds the interpreter lock for both.
#pragma once

#include "python/bind/compat.h"

namespace wkz::py {

// Moves the pending exception (type, value and traceback) into this thread's
// slot, replacing what the slot held; the error indicator is cleared. Nothing
// happens when no exception is pending.
void defer_pending_exception();

// Sets the exception of this thread's slot as the pending exception and empties
// the slot: true then; false, with nothing changed, when the slot is empty.
bool restore_deferred_exception();

// Empties this thread's slot. An entry point that raises an unmarked error
// calls it, so that a deferred exception never outlives the call that made it.
void drop_deferred_exception();

}  // namespace wkz::py
