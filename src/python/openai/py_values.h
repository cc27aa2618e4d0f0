// Small Python operations shared by the OpenAI dict reader and writer: key
// lookups on a dict's own entries, module attributes, and exception text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "python/bind/compat.h"
#include "python/bind/ref.h"

namespace wkz::py::openai_py {

// The value stored under `key` in the dict itself (a subclass's __getitem__ is
// not consulted): true with `out` set, or with `out` null when the key is
// absent; false with the error set.
bool dict_item(PyObject* dict, const char* key, Ref& out);

// A new reference to `module.attribute`, importing the module; null with the
// error set.
PyObject* module_attribute(const char* module, const char* attribute);

// "{qualified type name}: {str(exception)}", or the type name and
// "<exception str() failed>" when str() itself fails.
std::string exception_text(PyObject* exception);

// Raises ValueError(message); always null.
PyObject* raise_value_error(std::string_view message);

// A str or None where the dict format asks for an optional text. None (and a
// null `value`, an absent key) give nullopt; any other type raises TypeError
// "'{what}' must be a str or None, not {type}", since dropping such a value
// would lose an id or a name without a word.
bool optional_text(PyObject* value, const char* what, std::optional<std::string>& out);

}  // namespace wkz::py::openai_py
