// The module's type-stub description as Python data, for tools/gen_stubs.py:
// the recorded signatures (SignatureRecord, arguments.h) and the property
// types of the module's classes (PropertyRecord, property_record.h).
#pragma once

#include "python/bind/compat.h"

namespace wkz::py {

// _stub_descriptions(): a dict with
//   "signatures": tuples (class name or None, function name, ((parameter, type or None), ...));
//   "properties": tuples (class name, property, getter type or None, writable, setter type or None)
// for every property row of the classes in the module's __all__.
PyObject* stub_descriptions(PyObject* module, PyObject* unused);

}  // namespace wkz::py
