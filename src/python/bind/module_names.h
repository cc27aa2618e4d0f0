// Adding a name to the extension module: the module attribute and its entry in
// the module's __all__, which lists every name in the order it was added.
#pragma once

#include "python/bind/compat.h"

namespace wkz::py {

// Appends `name` to the module's __all__ (made on first use), then sets the
// attribute. The name stays in __all__ if setting the attribute fails. Answers
// 0, or -1 with the Python error set; a failed append of a valid name can only
// mean a broken interpreter state and is a broken invariant.
int add_to_module(PyObject* module, const char* name, PyObject* value);

}  // namespace wkz::py
