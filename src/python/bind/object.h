// Objects of record classes: the object header, the borrow flag, then the
// native payload. A class level that derives from another class of the module
// uses a payload type derived from its base's payload type, so the base's
// getters read the same fields at the same place.
//
//   struct TextRecord { std::string text; };
//   using TextObject = Object<TextRecord>;
//   PyObject* made = new_object(text_class(), TextRecord{"hi"});
//   static PyGetSetDef props[] = {field<TextRecord, &TextRecord::text>("text", nullptr, kWritable), kPropertyEnd};
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include "python/bind/borrow.h"
#include "python/bind/convert.h"
#include "python/bind/entry.h"
#include "python/bind/property_record.h"
#include "python/bind/type_object.h"

namespace wkz::py {

template <class Payload>
struct Object {
  PyObject_HEAD
  BorrowFlag borrow;
  Payload value;
};

template <class Payload>
Object<Payload>* as_object(PyObject* self) {
  return reinterpret_cast<Object<Payload>*>(self);
}

// Allocates an object of `type` (the class itself or a Python subclass of it)
// holding `payload`. Null with the error set (typically MemoryError); the
// payload is released then.
template <class Payload>
PyObject* new_object_of_type(PyTypeObject* type, Payload&& payload) {
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  auto* object = as_object<std::remove_cvref_t<Payload>>(self);
  new (&object->borrow) BorrowFlag();
  new (&object->value) std::remove_cvref_t<Payload>(std::forward<Payload>(payload));
  return self;
}

// The object of the class in `cell`; a class object that cannot be made is a
// broken invariant here (there is no error result to give it to).
template <class Payload>
PyObject* new_object(TypeCell& cell, Payload&& payload) {
  return new_object_of_type(cell.type_object_or_panic(), std::forward<Payload>(payload));
}

// The deallocation entry of a class whose objects are Object<Payload>:
// .dealloc = wrap<dealloc_object<Payload>>.
template <class Payload>
void dealloc_object(PyObject* self) {
  std::destroy_at(&as_object<Payload>(self)->value);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// PyObject* (self, closure) getter of a field: shared borrow, then a new
// Python value built from the field.
template <class Payload, auto Member>
PyObject* get_field(PyObject* self, void*) {
  auto* object = as_object<Payload>(self);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  const auto& field = object->value.*Member;
  return Convert<std::remove_cvref_t<decltype(field)>>::to_py(field);
}

// AttributeError "property has no deleter"; -1.
int raise_no_deleter();

// Setter of a field: the value is converted first (a failure carries the note
// naming the field, whose name is the closure), then the field is replaced
// under an exclusive borrow.
template <class Payload, auto Member>
int set_field(PyObject* self, PyObject* value, void* closure) {
  if (!value) return raise_no_deleter();
  using Field = std::remove_cvref_t<decltype(std::declval<Payload&>().*Member)>;
  Field converted{};
  if (!convert_arg(value, static_cast<const char*>(closure), converted)) return -1;
  auto* object = as_object<Payload>(self);
  ExclusiveBorrow borrow(object->borrow);
  if (!borrow) return -1;
  object->value.*Member = std::move(converted);
  return 0;
}

inline constexpr bool kReadOnly = false;
inline constexpr bool kWritable = true;

// A property row for a plain field; its types for the stubs are those of the
// field's conversion, which the getter and setter use.
template <class Payload, auto Member>
PyGetSetDef field(const char* name, const char* doc, bool writable) {
  using C = Convert<std::remove_cvref_t<decltype(std::declval<Payload&>().*Member)>>;
  (void)kPropertyRecord<wrap<get_field<Payload, Member>>, wrap<set_field<Payload, Member>>, &result_type<C>,
                        &C::argument_type>;
  return PyGetSetDef{name, wrap<get_field<Payload, Member>>, writable ? wrap<set_field<Payload, Member>> : nullptr, doc,
                     const_cast<char*>(name)};
}

// Structural equality of record objects (Payload's operator==; floats compare
// as numbers, so NaN is unequal to itself and 0.0 equals -0.0): == and != of
// two objects of the class in `Cell`; any other operator or class answers
// NotImplemented. An `other` that is exclusively borrowed raises the borrow
// error: answering NotImplemented would let == fall back to identity and call
// two equal objects unequal. A class that installs this and no hash is
// unhashable.
//   .slots = {slot<record_richcompare<TextRecord, text_class>>(Py_tp_richcompare)}
template <class Payload, TypeCell& (*Cell)()>
PyObject* record_richcompare(PyObject* self, PyObject* other, int op) {
  auto* object = as_object<Payload>(self);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  PyTypeObject* type = Cell().type_object();
  if (!type) return nullptr;
  if (!PyObject_TypeCheck(other, type)) Py_RETURN_NOTIMPLEMENTED;
  bool equal = false;
  if (self == other) {
    equal = object->value == object->value;  // NaN fields stay unequal to themselves
  } else {
    SharedBorrow other_borrow(as_object<Payload>(other)->borrow);
    if (!other_borrow) return nullptr;
    equal = object->value == as_object<Payload>(other)->value;
  }
  return PyBool_FromLong(equal == (op == Py_EQ));
}

// Field conversion for a record type held by value in other records or given
// as an argument: an object of exactly that class (the record classes are
// final), copied under a shared borrow; a getter returns a new object holding
// a copy.
//   template <> struct Convert<TextRecord> : RecordConvert<TextRecord, text_class> {};
template <class Payload, TypeCell& (*Cell)()>
struct RecordConvert {
  static bool from_py(PyObject* object, Payload& out) {
    PyTypeObject* type = Cell().type_object();
    if (!type) return false;
    if (!PyObject_TypeCheck(object, type)) {
      raise_cast_error(object, Cell().name());
      return false;
    }
    auto* record = as_object<Payload>(object);
    SharedBorrow borrow(record->borrow);
    if (!borrow) return false;
    out = record->value;
    return true;
  }
  static PyObject* to_py(const Payload& value) { return new_object(Cell(), Payload(value)); }
  static std::string argument_type() { return Cell().name(); }
};

}  // namespace wkz::py
