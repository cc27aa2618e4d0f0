/*
 * Registers a name on a module by listing it in __all__ and then setting the attribute. Adding a
 * name twice lists it twice, while the attribute keeps the later value.
 */
#include "python/bind/module_names.h"

#include "python/bind/errors.h"
#include "python/bind/panic.h"
#include "python/bind/ref.h"

namespace wkz::py {

int add_to_module(PyObject* module, const char* name, PyObject* value) {
  static PyObject* all_name = PyUnicode_InternFromString("__all__");
  if (!all_name) return -1;
  PyObject* found_all = nullptr;
  int found = get_optional_attr(module, all_name, &found_all);
  if (found < 0) return -1;
  Ref all = Ref::steal(found_all);
  if (found == 0) {
    all = Ref::steal(PyList_New(0));
    // The module and `all` share this list, so the append below shows in __all__.
    if (!all || PyObject_SetAttr(module, all_name, all.get()) < 0) return -1;
  }
  // A tuple here gives "'tuple' object is not an instance of 'list'".
  if (!PyList_Check(all.get())) {
    raise_cast_error(all.get(), "list");
    return -1;
  }
  Ref name_object = Ref::steal(PyUnicode_FromString(name));
  if (!name_object) return -1;
  if (PyList_Append(all.get(), name_object.get()) < 0) panic_with_pending("could not append __name__ to __all__");
  return PyObject_SetAttr(module, name_object.get(), value);
}

}  // namespace wkz::py
