/*
 * Looks up an attribute of a named class through the public chat module, returning a new reference
 * or null with the Python error set.
 */
#include "python/bind/ref.h"
#include "python/chat/record_class.h"

namespace wkz::py::chat_py {

PyObject* public_class_attribute(const char* class_name, const char* attribute) {
  Ref module = Ref::steal(PyImport_ImportModule(kChatModule));
  if (!module) return nullptr;
  Ref type = Ref::steal(PyObject_GetAttrString(module.get(), class_name));
  if (!type) return nullptr;
  return PyObject_GetAttrString(type.get(), attribute);
}

}  // namespace wkz::py::chat_py
