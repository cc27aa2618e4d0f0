// Raising native error values as Python exceptions at an entry point.
#pragma once

#include "core/status.h"
#include "python/bind/compat.h"

namespace wkz::py {

// The exception class a Status raises when its canonical code chooses it.
PyObject* exception_class_for(CanonicalCode code);

// Sets the exception chosen by the canonical code, with Status::to_string as
// its single argument; always returns null for `return raise_status(...)`.
PyObject* raise_status(const Status& status);

// Sets ValueError with Status::to_string: what every entry point other than
// the tool-call constructors raises for a Status.
PyObject* raise_status_as_value_error(const Status& status);

}  // namespace wkz::py
