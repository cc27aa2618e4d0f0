/*
 * Sets the RuntimeError for a refused borrow and returns null, which callers can return directly.
 */
#include "python/bind/borrow.h"

namespace wkz::py {

PyObject* raise_already_mutably_borrowed() {
  PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
  return nullptr;
}

PyObject* raise_already_borrowed() {
  PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
  return nullptr;
}

}  // namespace wkz::py
