/*
 * Builds the Python errors the bindings raise and the text they carry. The raising functions
 * return null, so a caller can return their result directly. Message text goes through new_str, so
 * malformed UTF-8 cannot replace the intended error with a decoding error. A pending exception is
 * taken into a Ref before other Python calls run, then put back or chained.
 */
#include "python/bind/errors.h"

#include <cstring>
#include <string>

#include "python/bind/ref.h"

namespace wkz::py {

const char* type_name(PyTypeObject* type) {
  // "wkz_renderers.v0.ParseError" gives "ParseError"; a name without a dot, such as "int", is
  // returned whole.
  const char* dot = std::strrchr(type->tp_name, '.');
  return dot ? dot + 1 : type->tp_name;
}

bool append_object_text(std::string& out, PyObject* object, bool repr) {
  Ref text = Ref::steal(repr ? PyObject_Repr(object) : PyObject_Str(object));
  Py_ssize_t size = 0;
  const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
  // A str holding lone surrogates has no UTF-8 form and ends here, as does a raising __repr__;
  // `out` is still untouched.
  if (!utf8) {
    PyErr_Clear();
    return false;
  }
  out.append(utf8, static_cast<size_t>(size));
  return true;
}

PyObject* new_str(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* raise_cast_error(PyObject* object, std::string_view expected) {
  std::string text;
  if (object == Py_None) {
    text = "'None' is not an instance of '";
  } else {
    text = "'";
    text += type_name(Py_TYPE(object));
    text += "' object is not an instance of '";
  }
  text.append(expected);
  text += "'";
  if (Ref message = Ref::steal(new_str(text))) PyErr_SetObject(PyExc_TypeError, message.get());
  return nullptr;
}

bool pending_is_ordinary_error() {
  // MemoryError derives from Exception, so the first test alone would accept it.
  return PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_MemoryError);
}

PyObject* raise_from_pending(PyObject* type, std::string_view message) {
  if (PyErr_Occurred() && !pending_is_ordinary_error()) return nullptr;
  Ref cause = Ref::steal(take_exception());
  Ref text = Ref::steal(new_str(message));
  if (!text) return nullptr;
  Ref error = Ref::steal(PyObject_CallOneArg(type, text.get()));
  if (!error) return nullptr;
  if (cause) {
    // Both setters steal a reference, so the context needs one of its own.
    PyException_SetContext(error.get(), Ref::borrow(cause.get()).release());
    PyException_SetCause(error.get(), cause.release());
  }
  restore_exception(error.release());
  return nullptr;
}

void add_argument_note(const char* parameter) {
  Ref exception = Ref::steal(take_exception());
  if (!exception) return;
  std::string note = "while processing '";
  note += parameter;
  note += "'";
  Ref note_text = Ref::steal(new_str(note));
  Ref result;
  if (note_text) result = Ref::steal(PyObject_CallMethod(exception.get(), "add_note", "O", note_text.get()));
  if (!result) PyErr_Clear();
  restore_exception(exception.release());
}

}  // namespace wkz::py
