/*
 * Small helpers that carry values and errors between the Python C API and the message conversions.
 * Failures are left as the pending Python exception, except in exception_text, which clears its
 * own and falls back to other text.
 */
#include "python/openai/py_values.h"

#include "python/bind/convert.h"
#include "python/bind/errors.h"

namespace wkz::py::openai_py {

bool dict_item(PyObject* dict, const char* key, Ref& out) {
  Ref name = Ref::steal(PyUnicode_FromString(key));
  if (!name) return false;
  PyObject* value = PyDict_GetItemWithError(dict, name.get());
  // Null without an error means the key is absent: the result is then true with a null `out`.
  if (!value && PyErr_Occurred()) return false;
  out = Ref::borrow(value);
  return true;
}

PyObject* module_attribute(const char* module, const char* attribute) {
  Ref imported = Ref::steal(PyImport_ImportModule(module));
  if (!imported) return nullptr;
  return PyObject_GetAttrString(imported.get(), attribute);
}

// Gives text such as "ValueError: bad", with a fallback for each half, so an exception whose
// __str__ fails still yields a line.
std::string exception_text(PyObject* exception) {
  std::string out;
  Ref qualname = Ref::steal(PyType_GetQualName(Py_TYPE(exception)));
  if (qualname) {
    if (const char* text = PyUnicode_AsUTF8(qualname.get())) out = text;
  }
  if (!qualname || out.empty()) {
    PyErr_Clear();
    out = type_name(Py_TYPE(exception));
  }
  out += ": ";
  Ref str = Ref::steal(PyObject_Str(exception));
  const char* text = str ? PyUnicode_AsUTF8(str.get()) : nullptr;
  if (text) {
    out += text;
  } else {
    PyErr_Clear();
    out += "<exception str() failed>";
  }
  return out;
}

// Returns null in every case, so a function returning PyObject* can return the call itself. If the
// str cannot be made, no ValueError is set over that failure.
PyObject* raise_value_error(std::string_view message) {
  Ref text = Ref::steal(new_str(message));
  if (text) PyErr_SetObject(PyExc_ValueError, text.get());
  return nullptr;
}

bool optional_text(PyObject* value, const char* what, std::optional<std::string>& out) {
  if (!value || value == Py_None) {
    out.reset();
    return true;
  }
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "'%s' must be a str or None, not %s", what, type_name(Py_TYPE(value)));
    return false;
  }
  std::string text;
  if (!Convert<std::string>::from_py(value, text)) return false;
  out = std::move(text);
  return true;
}

}  // namespace wkz::py::openai_py
