/*
 * Converts a Status into the pending Python exception. Both raising functions go through one
 * helper and differ only in how the exception class is picked.
 */
#include "python/bind/status_py.h"

namespace wkz::py {

// The result is a borrowed reference; codes without a case of their own fall through to
// RuntimeError.
PyObject* exception_class_for(CanonicalCode code) {
  switch (code) {
    case CanonicalCode::kInvalidArgument:
    case CanonicalCode::kOutOfRange:
      return PyExc_ValueError;
    case CanonicalCode::kDeadlineExceeded:
      return PyExc_TimeoutError;
    case CanonicalCode::kNotFound:
      return PyExc_FileNotFoundError;
    case CanonicalCode::kAlreadyExists:
      return PyExc_FileExistsError;
    case CanonicalCode::kPermissionDenied:
    case CanonicalCode::kUnauthenticated:
      return PyExc_PermissionError;
    case CanonicalCode::kUnimplemented:
      return PyExc_NotImplementedError;
    case CanonicalCode::kUnavailable:
      return PyExc_ConnectionError;
    default:
      return PyExc_RuntimeError;
  }
}

static PyObject* raise_with_text(PyObject* type, const Status& status) {
  std::string text = status.to_string();
  // "replace" keeps malformed UTF-8 from hiding the status behind a decoding error. If the string
  // still cannot be made, the decoder's own exception stays pending, so returning null remains
  // correct.
  PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (message) {
    PyErr_SetObject(type, message);
    Py_DECREF(message);
  }
  return nullptr;
}

PyObject* raise_status(const Status& status) { return raise_with_text(exception_class_for(status.canonical()), status); }

PyObject* raise_status_as_value_error(const Status& status) { return raise_with_text(PyExc_ValueError, status); }

}  // namespace wkz::py
