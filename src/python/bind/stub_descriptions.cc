/*
 * Builds the stub description from two sources. Signatures come straight from the linked list of
 * SignatureRecords; properties come from the getset tables of the classes in the module's
 * `__all__`, with types looked up in the PropertyRecord list by function address. A null or false
 * result from a builder means a Python error is pending, and the Refs release whatever was half
 * built.
 */
#include "python/bind/stub_descriptions.h"

#include <string>

#include "python/bind/arguments.h"
#include "python/bind/errors.h"
#include "python/bind/property_record.h"
#include "python/bind/ref.h"

namespace wkz::py {
namespace {

// Returns a new reference in both cases; a missing type becomes None, so null is left to mean
// failure.
PyObject* type_text(TypeText type) {
  if (!type) Py_RETURN_NONE;
  return new_str(type());
}

PyObject* optional_str(const char* text) {
  if (!text) Py_RETURN_NONE;
  return PyUnicode_FromString(text);
}

PyObject* parameter_tuple(const Parameter& parameter) {
  Ref type = Ref::steal(type_text(parameter.type));
  if (!type) return nullptr;
  return Py_BuildValue("(sO)", parameter.name, type.get());
}

PyObject* signature_tuple(const Signature& signature) {
  // The size must equal the total of the two lists walked below, because the items are stored by
  // index without a bounds check.
  Ref parameters = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(signature.size())));
  if (!parameters) return nullptr;
  Py_ssize_t i = 0;
  // Positional parameters come first and keyword-only ones follow, with nothing in the output
  // marking where one group ends.
  for (auto list : {signature.positional, signature.keyword_only}) {
    for (const Parameter& parameter : list) {
      PyObject* item = parameter_tuple(parameter);
      if (!item) return nullptr;
      // Takes over the reference to `item`, which is why it is not held in a Ref, unlike the list
      // items appended in signature_list.
      PyTuple_SET_ITEM(parameters.get(), i++, item);
    }
  }
  Ref class_name = Ref::steal(optional_str(signature.class_name));
  if (!class_name) return nullptr;
  return Py_BuildValue("(OsO)", class_name.get(), signature.function, parameters.get());
}

PyObject* signature_list() {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const SignatureRecord* record = SignatureRecord::first(); record; record = record->next()) {
    Ref item = Ref::steal(signature_tuple(record->signature()));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

// Linear search by function address; the first match wins, and a getter without a record yields
// null, which is shown as None.
TypeText getter_type(getter get) {
  for (const PropertyRecord* record = PropertyRecord::first(); record; record = record->next())
    if (record->get() == get) return record->result();
  return nullptr;
}

TypeText setter_type(setter set) {
  for (const PropertyRecord* record = PropertyRecord::first(); record; record = record->next())
    if (record->set() == set) return record->argument();
  return nullptr;
}

// Covers only the rows the class itself defines, as tp_getset is not inherited. The table ends at
// the row whose name is null.
bool append_properties(PyObject* list, PyTypeObject* type) {
  if (!type->tp_getset) return true;
  for (const PyGetSetDef* row = type->tp_getset; row->name; ++row) {
    Ref result = Ref::steal(type_text(getter_type(row->get)));
    if (!result) return false;
    // A read-only property gives False and None, while a writable one whose setter has no record
    // gives True and None, so the flag is needed to tell them apart.
    Ref argument = Ref::steal(type_text(row->set ? setter_type(row->set) : nullptr));
    if (!argument) return false;
    Ref item = Ref::steal(Py_BuildValue("(ssOOO)", type_name(type), row->name, result.get(),
                                        row->set ? Py_True : Py_False, argument.get()));
    if (!item || PyList_Append(list, item.get()) < 0) return false;
  }
  return true;
}

PyObject* property_list(PyObject* module) {
  Ref names = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!names) return nullptr;
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  Ref iterator = Ref::steal(PyObject_GetIter(names.get()));
  if (!iterator) return nullptr;
  while (Ref name = Ref::steal(PyIter_Next(iterator.get()))) {
    Ref value = Ref::steal(PyObject_GetAttr(module, name.get()));
    if (!value) return nullptr;
    // Exported names that are not classes are skipped.
    if (PyType_Check(value.get()) && !append_properties(list.get(), reinterpret_cast<PyTypeObject*>(value.get())))
      return nullptr;
  }
  // PyIter_Next returns null both at the end and on failure; only the pending error tells the two
  // apart.
  if (PyErr_Occurred()) return nullptr;
  return list.release();
}

}  // namespace

PyObject* stub_descriptions(PyObject* module, PyObject*) {
  Ref signatures = Ref::steal(signature_list());
  if (!signatures) return nullptr;
  Ref properties = Ref::steal(property_list(module));
  if (!properties) return nullptr;
  return Py_BuildValue("{sOsO}", "signatures", signatures.get(), "properties", properties.get());
}

}  // namespace wkz::py
