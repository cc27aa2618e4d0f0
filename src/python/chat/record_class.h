// The surface every chat record class shares, generated from the record's
// descriptor: constructor and copy over the fields, __repr__ (debug text),
// equality, pickling (MessagePack), JSON state, default() and __getnewargs__.
// A class with a union field or rules of its own writes those members itself
// and takes the rest from here.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "python/bind/arguments.h"
#include "python/bind/borrow.h"
#include "python/bind/convert.h"
#include "python/bind/doc_text.h"
#include "python/bind/entry.h"
#include "python/bind/errors.h"
#include "python/bind/object.h"
#include "python/bind/record_fields.h"
#include "python/bind/ref.h"
#include "python/chat/chat_classes.h"
#include "chat/records.h"
#include "serde/codecs.h"

namespace wkz::py::chat_py {

// ---- the common members --------------------------------------------------------

template <class R>
PyObject* record_repr(PyObject* self) {
  auto* object = as_object<R>(self);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  return new_str(serde::debug_text(object->value));
}

// The callable that restores a pickled object: wkz_renderers.chat.{Name}.{attribute},
// imported on every call so that pickles name the public module.
PyObject* public_class_attribute(const char* class_name, const char* attribute);

template <class R>
PyObject* record_reduce_of(PyObject* self, const char* class_name) {
  auto* object = as_object<R>(self);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  auto bytes = serde::encode_msgpack(object->value);
  if (!bytes) {
    PyErr_SetString(PyExc_ValueError, bytes.error().text.c_str());
    return nullptr;
  }
  Ref data = Ref::steal(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()), static_cast<Py_ssize_t>(bytes->size())));
  if (!data) return nullptr;
  Ref restore = Ref::steal(public_class_attribute(class_name, "wkz_unpickle_from_bytes"));
  if (!restore) return nullptr;
  return Py_BuildValue("(O(O))", restore.get(), data.get());
}

template <class R, ClassFn Cell>
PyObject* record_reduce(PyObject* self, PyObject*) {
  return record_reduce_of<R>(self, Cell().name());
}

inline constexpr Arg<std::string_view, BytesView> kUnpickleBytes{"x"};
inline constexpr Parameter kUnpickleParameters[] = {kUnpickleBytes};

template <class R, ClassFn Cell>
PyObject* record_unpickle(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature kSignature{serde::RecordSchema<R>::name.data(), "wkz_unpickle_from_bytes",
                                        kUnpickleParameters};
  PyObject* slots[1];
  if (!bind_arguments<kSignature>(args, nargs, kwnames, slots)) return nullptr;
  std::string_view bytes;
  if (!kUnpickleBytes.convert(slots[0], bytes)) return nullptr;
  auto record = serde::decode_msgpack<R>(
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!record) {
    PyErr_SetString(PyExc_ValueError, record.error().text.c_str());
    return nullptr;
  }
  return new_object(Cell(), std::move(*record));
}

// The JSON state text of a record, or ValueError (with the "Serialization
// error" line on standard error).
template <class R>
PyObject* json_state_text(const R& record) {
  auto text = serde::write_json_state(record);
  if (!text) {
    PySys_FormatStderr("Serialization error: %s\n", text.error().text.c_str());
    PyErr_SetString(PyExc_ValueError, text.error().text.c_str());
    return nullptr;
  }
  return new_str(*text);
}

template <class R>
PyObject* record_getstate(PyObject* self, PyObject*) {
  auto* object = as_object<R>(self);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  return json_state_text(object->value);
}

inline constexpr Arg<std::string> kSetstateState{"state"};
inline constexpr Parameter kSetstateParameters[] = {kSetstateState};

// __setstate__(state): the whole state is read into a new record first and
// stored only when every field decoded, so a refused state leaves the object
// as it was.
template <class R>
PyObject* record_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature kSignature{serde::RecordSchema<R>::name.data(), "__setstate__", kSetstateParameters};
  PyObject* slots[1];
  if (!bind_arguments<kSignature>(args, nargs, kwnames, slots)) return nullptr;
  std::string state;
  if (!kSetstateState.convert(slots[0], state)) return nullptr;
  auto* object = as_object<R>(self);
  ExclusiveBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  auto record = serde::read_json_state<R>(state);
  if (!record) {
    PyErr_SetString(PyExc_ValueError, record.error().text.c_str());
    return nullptr;
  }
  object->value = std::move(*record);
  Py_RETURN_NONE;
}

template <class R, ClassFn Cell>
PyObject* record_default(PyObject*, PyObject*) {
  return new_object(Cell(), R{});
}

// default, __reduce__, wkz_unpickle_from_bytes, __getstate__, __setstate__.
template <class R, ClassFn Cell>
inline const PyMethodDef kRecordMethods[] = {
    method<record_default<R, Cell>>("default", "default()\n--\n\n" WKZ_DOC_DEFAULT, kStaticMethod),
    method<record_reduce<R, Cell>>("__reduce__", WKZ_DOC_RECORD_REDUCE),
    method<record_unpickle<R, Cell>>("wkz_unpickle_from_bytes", "wkz_unpickle_from_bytes(x)\n--\n\n" WKZ_DOC_UNPICKLE,
                                 kStaticMethod),
    method<record_getstate<R>>("__getstate__", WKZ_DOC_GETSTATE),
    method<record_setstate<R>>("__setstate__", "__setstate__($self, state)\n--\n\n" WKZ_DOC_SETSTATE),
};

// __repr__ and equality.
template <class R, ClassFn Cell>
inline const PyType_Slot kRecordSlots[] = {
    slot<record_repr<R>>(Py_tp_repr),
    slot<record_richcompare<R, Cell>>(Py_tp_richcompare),
};

// A record class cell with the common members: `methods` are the class's own
// (copy, __getnewargs__, ...), `extra_slots` any slots beyond repr and
// equality.
template <class R, ClassFn Cell>
ClassSpec record_spec(const char* doc, newfunc constructor, vectorcallfunc vectorcall,
                      std::span<const PyMethodDef> methods, std::span<const PyGetSetDef> properties) {
  return ClassSpec{.name = serde::RecordSchema<R>::name.data(),
                   .module = kChatModule,
                   .doc = doc,
                   .basicsize = sizeof(Object<R>),
                   .dealloc = wrap<dealloc_object<R>>,
                   .constructor = constructor,
                   .vectorcall = vectorcall,
                   .methods = methods,
                   .properties = properties,
                   .slots = kRecordSlots<R, Cell>};
}

// A class whose constructor and copy take its fields in declared order (the
// first `Required` required), with __getnewargs__ of the fields and the common
// members. Each instantiation is made from one class function only.
template <serde::Record R, ClassFn Cell, size_t Required>
TypeCell& plain_record_cell(const char* doc, const char* copy_doc, std::span<const PyGetSetDef> properties) {
  static const PyMethodDef methods[] = {
      method<fields_copy<R, Cell>>("copy", copy_doc),
      method<fields_getnewargs<R>>("__getnewargs__", WKZ_DOC_GETNEWARGS),
  };
  static TypeCell cell(record_spec<R, Cell>(doc, wrap<fields_new<R, Required>>, wrap<fields_vectorcall<R, Required>>,
                                            methods, properties));
  static const bool added = (cell.add_methods(kRecordMethods<R, Cell>), true);
  (void)added;
  return cell;
}

}  // namespace wkz::py::chat_py
