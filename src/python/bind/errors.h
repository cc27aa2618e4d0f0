// Raising the binding layer's own errors: the cast error, chained errors and
// the argument note.
#pragma once

#include <string>
#include <string_view>

#include "python/bind/compat.h"

namespace wkz::py {

// TypeError "'{type}' object is not an instance of '{expected}'", or
// "'None' is not an instance of '{expected}'" when `object` is None. Returns null.
PyObject* raise_cast_error(PyObject* object, std::string_view expected);

// Whether the pending exception is an ordinary error, one that may be reported
// as another error carrying its text. KeyboardInterrupt, SystemExit and every
// other BaseException that is not an Exception ask the program to stop, and
// MemoryError says the process ran out of memory: those reach the caller as
// themselves.
bool pending_is_ordinary_error();

// Raises `type(message)` with the pending exception as its cause (and context),
// as `raise type(message) from pending` would; a pending exception that is not
// an ordinary error stays as it is. Returns null.
PyObject* raise_from_pending(PyObject* type, std::string_view message);

// Adds the note "while processing '{parameter}'" to the pending exception, as
// BaseException.add_note does; if adding fails, the exception stays without it.
void add_argument_note(const char* parameter);

// The short name of a type (tp_name after its last dot), as the interpreter
// prints it in messages.
const char* type_name(PyTypeObject* type);

// A new str from UTF-8 text (invalid bytes replaced); null with the error set.
PyObject* new_str(std::string_view text);

// Appends str(object), or repr(object), as UTF-8, for diagnostics built while
// something else has already failed. False, and no Python error left set, when
// the text cannot be had.
bool append_object_text(std::string& out, PyObject* object, bool repr = false);

}  // namespace wkz::py
