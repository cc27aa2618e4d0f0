// The binding layer's bytes class, SharedBytes: a read-only buffer exporter
// over memory that another Python object owns, so bytes reach Python callers
// without a copy. It has no constructor and is never added to a module; its
// objects come from new_shared_bytes.
#pragma once

#include <string_view>

#include "python/bind/compat.h"
#include "python/bind/type_object.h"

namespace wkz::py {

TypeCell& shared_bytes_class();

// A new SharedBytes exporting `bytes` read-only. `bytes` must stay valid and
// unchanged while `owner` lives; the object holds a reference to `owner`.
// Null with the error set.
PyObject* new_shared_bytes(PyObject* owner, std::string_view bytes);

}  // namespace wkz::py
