/*
 * Raises the error set_field reports when a field is deleted.
 */
#include "python/bind/object.h"

namespace wkz::py {

int raise_no_deleter() {
  PyErr_SetString(PyExc_AttributeError, "property has no deleter");
  return -1;
}

}  // namespace wkz::py
