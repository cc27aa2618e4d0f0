// The one place where CPython version differences are handled. The module is
// built against 3.11 on this machine and must also build against 3.13, so only
// API present in both is used; newer conveniences are given fallbacks here.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if PY_VERSION_HEX < 0x030B0000
#error "wkz_renderers needs Python 3.11 or newer"
#endif

namespace wkz::py {

// A new reference to the module attribute or null with AttributeError cleared;
// -1 on any other error (PyObject_GetOptionalAttr arrived in 3.13).
inline int get_optional_attr(PyObject* object, PyObject* name, PyObject** result) {
#if PY_VERSION_HEX >= 0x030D0000
  return PyObject_GetOptionalAttr(object, name, result);
#else
  *result = PyObject_GetAttr(object, name);
  if (*result) return 1;
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    return 0;
  }
  return -1;
#endif
}

// Adds a strong reference to a module attribute (PyModule_Add arrived in 3.13).
inline int module_add_object_ref(PyObject* module, const char* name, PyObject* value) {
  return PyModule_AddObjectRef(module, name, value);
}

}  // namespace wkz::py

namespace wkz::py {

// Takes the current exception out of the thread state as one normalised
// exception object (with its traceback attached), or null when none is set.
// 3.12 replaced the (type, value, traceback) triple with a single object.
inline PyObject* take_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (!type) return nullptr;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback && value) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return value;
#endif
}

// Sets `exception` (a reference that is stolen) as the current exception.
inline void restore_exception(PyObject* exception) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exception);
#else
  if (!exception) return;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
  Py_INCREF(type);
  PyErr_Restore(type, exception, PyException_GetTraceback(exception));
#endif
}

}  // namespace wkz::py

namespace wkz::py {

// The UTF-8 bytes a str already holds, without making them: compact ASCII
// text is its own UTF-8, other text keeps a copy once PyUnicode_AsUTF8AndSize
// has made one. Null when it holds none. The object layout read here is the
// same in 3.11 to 3.13; 3.11's legacy (not ready) strings answer null.
inline const char* held_utf8(PyObject* text, Py_ssize_t* size) {
  if (!PyUnicode_IS_READY(text) || !PyUnicode_IS_COMPACT(text)) return nullptr;
  if (PyUnicode_IS_ASCII(text)) {
    *size = PyUnicode_GET_LENGTH(text);
    return static_cast<const char*>(PyUnicode_DATA(text));
  }
  const auto* compact = reinterpret_cast<const PyCompactUnicodeObject*>(text);
  if (compact->utf8 == nullptr) return nullptr;
  *size = compact->utf8_length;
  return compact->utf8;
}

// Whether a list may be handed an item array from PyMem_Malloc (ob_item,
// allocated and the size set by hand): true for 3.11 to 3.13 with the
// interpreter lock. The free-threaded build keeps its item arrays behind a
// header of its own and frees them its own way.
#ifdef Py_GIL_DISABLED
inline constexpr bool kListTakesMallocItems = false;
#else
inline constexpr bool kListTakesMallocItems = true;
#endif

// Makes an object the process keeps for good outlast every release, so that
// whoever stores it need not count a reference: true when that worked. 3.12
// and later have immortal objects, whose counts neither Py_INCREF nor
// Py_DECREF change; a count of 2^32 - 1 makes an object one on 64-bit
// builds, which is checked here by counting once. 3.11 has none, so the count
// is set beyond what any run of releases could bring to zero (2^60: a
// release a nanosecond would take 36 years).
inline bool make_lasting(PyObject* object) {
#if PY_VERSION_HEX >= 0x030C0000
  if constexpr (sizeof(void*) < 8) return false;
  Py_SET_REFCNT(object, static_cast<Py_ssize_t>(UINT32_MAX));
  const Py_ssize_t count = Py_REFCNT(object);
  Py_INCREF(object);
  if (Py_REFCNT(object) == count) return true;
  Py_SET_REFCNT(object, 1);
  return false;
#else
  if constexpr (sizeof(Py_ssize_t) < 8) return false;
  Py_SET_REFCNT(object, Py_ssize_t{1} << 60);
  return true;
#endif
}

}  // namespace wkz::py
