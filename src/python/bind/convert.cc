/*
 * Holds the conversions between Python objects and native strings and booleans, and the checks
 * made before a list is read. Each reader writes its out parameter only on success. The two view
 * functions copy nothing, so their result must not outlive the Python object.
 */
#include "python/bind/convert.h"

#include <cstring>

namespace wkz::py {

bool raise_integer_out_of_range() {
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
  return false;
}

bool Convert<std::string>::from_py(PyObject* object, std::string& out) {
  std::string_view view;
  if (!str_view(object, view)) return false;
  // Copies, because the view is valid only while the str lives.
  out.assign(view);
  return true;
}

// Decoding is strict: bytes that are not valid UTF-8 give null with UnicodeDecodeError set.
PyObject* Convert<std::string>::to_py(const std::string& value) {
  return PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), nullptr);
}

bool Convert<bool>::from_py(PyObject* object, bool& out) {
  if (PyBool_Check(object)) {
    out = object == Py_True;
    return true;
  }
  // numpy's boolean scalar ("numpy.bool_", "numpy.bool" from numpy 2) by its
  // truth value, without importing numpy.
  const char* name = Py_TYPE(object)->tp_name;
  if (std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0) {
    int truth = PyObject_IsTrue(object);
    if (truth < 0) return false;
    out = truth != 0;
    return true;
  }
  raise_cast_error(object, "bool");
  return false;
}

bool str_view(PyObject* object, std::string_view& out) {
  if (!PyUnicode_Check(object)) {
    raise_cast_error(object, "str");
    return false;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
  if (!utf8) return false;
  out = std::string_view(utf8, static_cast<size_t>(size));
  return true;
}

bool bytes_view(PyObject* object, std::string_view& out) {
  if (!PyBytes_Check(object)) {
    raise_cast_error(object, "bytes");
    return false;
  }
  out = std::string_view(PyBytes_AS_STRING(object), static_cast<size_t>(PyBytes_GET_SIZE(object)));
  return true;
}

Py_ssize_t check_list_value(PyObject* object) {
  // Tested first because a str also passes the sequence check and would be read as a list of its
  // characters.
  if (PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return -1;
  }
  if (!PySequence_Check(object)) {
    raise_cast_error(object, "Sequence");
    return -1;
  }
  Py_ssize_t length = PySequence_Size(object);
  // A failing length is not fatal: 0 merely means no space is reserved, and -1 is kept for real
  // refusals.
  if (length < 0) {
    PyErr_Clear();
    return 0;
  }
  return length;
}

}  // namespace wkz::py
