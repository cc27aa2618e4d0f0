// The members every span record class shares, generated from the record's
// serialization descriptor: default(), __repr__ (debug text), __reduce__ with
// the static wkz_unpickle_from_bytes (MessagePack), and __getstate__ /
// __setstate__ (JSON state). A class lists them in its method table:
//
//   static const PyMethodDef methods[] = {
//       ..., WKZ_RECORD_SURFACE_METHODS(spans::PaddingTokenSpan, padding_token_span_class)};
#pragma once

#include <cstdint>
#include <cstdio>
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
#include "python/bind/ref.h"
#include "python/bind/type_object.h"
#include "serde/debug_text.h"
#include "serde/json_state_reader.h"
#include "serde/json_state_writer.h"
#include "serde/msgpack_decode.h"
#include "serde/msgpack_encode.h"

namespace wkz::py {

// ValueError with `text`; null.
inline PyObject* raise_value_error(std::string_view text) {
  // If the message string cannot be made, the error from making it stays set, so the null result
  // still comes with an exception.
  if (Ref message = Ref::steal(new_str(text))) PyErr_SetObject(PyExc_ValueError, message.get());
  return nullptr;
}

template <class Payload, TypeCell& (*Cell)()>
PyObject* record_default(PyObject*, PyObject*) {
  // The values come from the serialization layer and not from the Python constructor, so this
  // works for classes whose constructor has required fields.
  return new_object(Cell(), serde::record_default<Payload>());
}

template <class Payload>
PyObject* record_repr(PyObject* self) {
  auto* object = as_object<Payload>(self);
  // Held while the text is built, so the value cannot be replaced by __setstate__, which needs the
  // exclusive borrow.
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  return new_str(serde::debug_text(object->value));
}

// (Class.wkz_unpickle_from_bytes, (msgpack bytes,)), the class found by name in
// wkz_renderers.chat on every call so that pickles name the public module.
template <class Payload, TypeCell& (*Cell)()>
PyObject* record_reduce(PyObject* self, PyObject*) {
  auto* object = as_object<Payload>(self);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  auto bytes = serde::encode_msgpack(object->value);
  if (!bytes) return raise_value_error(bytes.error().text);
  // The encoded buffer is copied into the bytes object, so it may go away when this function
  // returns.
  Ref data = Ref::steal(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()), static_cast<Py_ssize_t>(bytes->size())));
  if (!data) return nullptr;
  Ref module = Ref::steal(PyImport_ImportModule("wkz_renderers.chat"));
  if (!module) return nullptr;
  // A class that is not exposed in that module under its own name fails here with AttributeError,
  // so renaming or removing it there breaks pickling.
  Ref cls = Ref::steal(PyObject_GetAttrString(module.get(), Cell().name()));
  if (!cls) return nullptr;
  Ref unpickle = Ref::steal(PyObject_GetAttrString(cls.get(), "wkz_unpickle_from_bytes"));
  if (!unpickle) return nullptr;
  // Builds the pair pickle expects: a callable and its argument tuple, here with one item, so
  // loading calls wkz_unpickle_from_bytes(data). There is no third item, so this path does not
  // call __setstate__. The "O" codes take new references, and the Refs release their own.
  return Py_BuildValue("(O(O))", unpickle.get(), data.get());
}

template <class Payload, TypeCell& (*Cell)()>
PyObject* record_unpickle(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Arg<std::string_view, BytesView> kBytes{"x"};
  static constexpr Parameter kParams[] = {kBytes};
  static constexpr Signature kSignature{serde::RecordSchema<Payload>::name.data(), "wkz_unpickle_from_bytes", kParams};
  PyObject* slots[1];
  if (!bind_arguments<kSignature>(args, nargs, kwnames, slots)) return nullptr;
  // A view into the argument's own memory, not a copy. The caller keeps the arguments alive during
  // the call, and decoding ends before it returns.
  std::string_view bytes;
  if (!kBytes.convert(slots[0], bytes)) return nullptr;
  auto read = serde::decode_msgpack<Payload>(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  // Malformed bytes raise ValueError before any object is created.
  if (!read) return raise_value_error(read.error().text);
  return new_object(Cell(), std::move(*read));
}

template <class Payload>
PyObject* record_getstate(PyObject* self, PyObject*) {
  auto* object = as_object<Payload>(self);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  auto text = serde::write_json_state(object->value);
  if (!text) {
    // The failure goes to stderr as well as into the ValueError, so its text shows up even where
    // the caller swallows the exception.
    std::fprintf(stderr, "Serialization error: %s\n", text.error().text.c_str());
    return raise_value_error(text.error().text);
  }
  return new_str(*text);
}

// Reads the whole state into a new record and stores it only when every field
// read: a state that fails part-way leaves the object as it was.
template <class Payload, TypeCell& (*Cell)()>
PyObject* record_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Arg<std::string> kState{"state"};
  static constexpr Parameter kParams[] = {kState};
  static constexpr Signature kSignature{serde::RecordSchema<Payload>::name.data(), "__setstate__", kParams};
  PyObject* slots[1];
  if (!bind_arguments<kSignature>(args, nargs, kwnames, slots)) return nullptr;
  std::string state;
  if (!kState.convert(slots[0], state)) return nullptr;
  auto* object = as_object<Payload>(self);
  // Taken only after the argument has been copied into `state`, so no argument conversion runs
  // while the object is exclusively held. It stays held through the read and the store.
  ExclusiveBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  auto read = serde::read_json_state<Payload>(state);
  if (!read) return raise_value_error(read.error().text);
  object->value = std::move(*read);
  Py_RETURN_NONE;
}

// Expands to five table entries separated by commas, with none at the end, so the use site adds
// its own. The two static entries create an object and so need no instance. __repr__ is missing
// here because it is installed as a type slot.
#define WKZ_RECORD_SURFACE_METHODS(Payload, cell)                                                                   \
  method<record_default<Payload, cell>>("default", "default()\n--\n\n" WKZ_DOC_DEFAULT, kStaticMethod),                       \
      method<record_reduce<Payload, cell>>("__reduce__", "__reduce__($self)\n--\n\n" WKZ_DOC_RECORD_REDUCE),                         \
      method<record_unpickle<Payload, cell>>("wkz_unpickle_from_bytes", "wkz_unpickle_from_bytes(x)\n--\n\n" WKZ_DOC_UNPICKLE, \
                                             kStaticMethod),                                                 \
      method<record_getstate<Payload>>("__getstate__", "__getstate__($self)\n--\n\n" WKZ_DOC_GETSTATE),                         \
      method<record_setstate<Payload, cell>>("__setstate__", "__setstate__($self, state)\n--\n\n" WKZ_DOC_SETSTATE)

}  // namespace wkz::py
