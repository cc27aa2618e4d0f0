/*
 * Turns a static class record into a live Python class object and keeps it in its cell. The first
 * request builds the type from the record and any added method tables, then sets the class
 * attributes, whose makers may ask the same cell for its class again. The type pointer and the
 * filled flag are separate state: after a failed attribute the type stays stored, and the next
 * request retries only the attributes. Further method tables have to be added before the first
 * build, because only a build reads them.
 */
#include "python/bind/type_object.h"

#include <algorithm>
#include <cstring>

#include "python/bind/errors.h"
#include "python/bind/module_names.h"
#include "python/bind/panic.h"
#include "python/bind/ref.h"

namespace wkz::py {

// Keeps a view, not the rows, so the table must still exist when the class object is built.
void TypeCell::add_methods(std::span<const PyMethodDef> methods) { extra_methods_.push_back(methods); }

PyTypeObject* TypeCell::build_class_object() {
  PyTypeObject* base = spec_.base ? spec_.base().type_object_or_panic() : nullptr;

  // The class object keeps pointers to its name, methods and properties for the
  // life of the process, and class objects are never released: these buffers
  // are deliberately never freed.
  std::string full_name = std::string(spec_.module) + "." + spec_.name;
  // The copy includes the terminating NUL. For Text in wkz_renderers.chat the name is
  // "wkz_renderers.chat.Text", which Python splits at the last dot into __module__ and __name__.
  char* name = new char[full_name.size() + 1];
  std::memcpy(name, full_name.c_str(), full_name.size() + 1);

  auto* methods = new std::vector<PyMethodDef>();
  // End rows are dropped because the tables are joined: one left in the middle would make Python
  // stop there and miss the rows of later tables.
  auto add_methods = [&](std::span<const PyMethodDef> table) {
    for (const PyMethodDef& row : table)
      if (row.ml_name) methods->push_back(row);
  };
  add_methods(spec_.methods);
  for (auto table : extra_methods_) add_methods(table);
  auto* properties = new std::vector<PyGetSetDef>();
  for (const PyGetSetDef& row : spec_.properties)
    if (row.name) properties->push_back(row);

  std::vector<PyType_Slot> slots;
  if (base) slots.push_back({Py_tp_base, base});
  if (spec_.dealloc) slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec_.dealloc)});
  if (spec_.doc && spec_.doc[0] != '\0') slots.push_back({Py_tp_doc, const_cast<char*>(spec_.doc)});
  if (spec_.constructor) slots.push_back({Py_tp_new, reinterpret_cast<void*>(spec_.constructor)});
  if (!methods->empty()) {
    // The end row goes in before data() is taken, since push_back may move the buffer.
    methods->push_back({nullptr, nullptr, 0, nullptr});
    slots.push_back({Py_tp_methods, methods->data()});
  }
  if (!properties->empty()) {
    properties->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    slots.push_back({Py_tp_getset, properties->data()});
  }
  for (const PyType_Slot& slot : spec_.slots)
    if (slot.slot != 0) slots.push_back(slot);
  slots.push_back({0, nullptr});

  unsigned int flags = Py_TPFLAGS_DEFAULT;
  if (spec_.subclassable) flags |= Py_TPFLAGS_BASETYPE;
  // Without this flag the class would inherit object's __new__ and could be called from Python.
  if (!spec_.constructor) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  Py_ssize_t basicsize = spec_.basicsize;
  // An object needs room for its base's part: a record size of 32 under a base of 48 gives 48.
  if (base && basicsize < base->tp_basicsize) basicsize = base->tp_basicsize;
  PyType_Spec type_spec = {name, static_cast<int>(basicsize), 0, flags, slots.data()};
  auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
  if (!type) return nullptr;
  if (spec_.vectorcall) type->tp_vectorcall = spec_.vectorcall;
  return type;
}

// Makes all values before setting the first, so a maker that fails ends the call with nothing set
// by it.
bool TypeCell::fill_class_attributes(PyTypeObject* type) {
  std::vector<Ref> values;
  values.reserve(spec_.class_attributes.size());
  for (const ClassAttribute& attribute : spec_.class_attributes) {
    Ref value = Ref::steal(attribute.make());
    if (!value) {
      std::string text = std::string("An error occurred while initializing `") + spec_.name + "." + attribute.name + "`";
      raise_from_pending(PyExc_RuntimeError, text);
      return false;
    }
    values.push_back(std::move(value));
  }
  for (size_t i = 0; i < values.size(); ++i) {
    if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), spec_.class_attributes[i].name, values[i].get()) < 0) {
      std::string text = std::string("An error occurred while initializing `") + spec_.name + ".__dict__`";
      raise_from_pending(PyExc_RuntimeError, text);
      return false;
    }
  }
  return true;
}

PyTypeObject* TypeCell::type_object() {
  if (type_ && attributes_filled_) return type_;
  auto fail = [&]() -> PyTypeObject* {
    raise_from_pending(PyExc_RuntimeError, std::string("An error occurred while initializing class ") + spec_.name);
    return nullptr;
  };
  if (!type_) {
    PyTypeObject* made = build_class_object();
    if (!made) return fail();
    // Building can run Python code, during which another thread may have
    // stored its own class object; the first one stored stays.
    if (type_) {
      Py_DECREF(made);
    } else {
      type_ = made;
    }
  }
  if (attributes_filled_ || spec_.class_attributes.empty()) {
    attributes_filled_ = true;
    return type_;
  }
  std::thread::id self = std::this_thread::get_id();
  // Asked again while this thread fills the attributes (a variant object asks
  // for its class): the class object is usable already.
  if (std::find(filling_threads_.begin(), filling_threads_.end(), self) != filling_threads_.end()) return type_;
  filling_threads_.push_back(self);
  bool filled = fill_class_attributes(type_);
  // Removed before the result is looked at, so a retry on this thread after a failure is not taken
  // for a nested request.
  std::erase(filling_threads_, self);
  if (!filled) return fail();
  attributes_filled_ = true;
  return type_;
}

PyTypeObject* TypeCell::type_object_or_panic() {
  if (PyTypeObject* type = type_object()) return type;
  panic_after_unraisable(std::string("failed to create type object for `") + spec_.name + "`");
}

int register_class(PyObject* module, TypeCell& cell) {
  PyTypeObject* type = cell.type_object();
  if (!type) return -1;
  return add_to_module(module, cell.name(), reinterpret_cast<PyObject*>(type));
}

}  // namespace wkz::py
