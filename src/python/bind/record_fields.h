// Constructor, copy and __getnewargs__ of a record class, generated from the
// record's serialization descriptor: the parameters are the fields in declared
// order, each converted by its field type's Convert.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

#include "python/bind/arguments.h"
#include "python/bind/borrow.h"
#include "python/bind/convert.h"
#include "python/bind/object.h"
#include "python/bind/ref.h"
#include "python/bind/type_object.h"
#include "serde/record.h"

namespace wkz::py {

using ClassFn = TypeCell& (*)();

// The parameters of the constructor (`Required` leading ones required) and of
// copy (none required), named after the fields in declared order and typed by
// the fields' conversions, which apply_field_arguments uses.
template <serde::Record R, size_t Required>
struct FieldParameters {
  static constexpr size_t kCount = serde::field_count_v<R>;
  static constexpr auto names = serde::field_names<R>();
  static constexpr std::array<TypeText, kCount> types = [] {
    std::array<TypeText, kCount> out{};
    size_t i = 0;
    std::apply([&](const auto&... field) {
      ((out[i++] = &Convert<typename std::remove_cvref_t<decltype(field)>::value_type>::argument_type), ...);
    }, serde::RecordSchema<R>::fields);
    return out;
  }();
  static constexpr std::array<Parameter, kCount> constructor = [] {
    std::array<Parameter, kCount> out{};
    for (size_t i = 0; i < kCount; ++i) out[i] = Parameter{names[i].data(), i < Required, types[i]};
    return out;
  }();
  static constexpr std::array<Parameter, kCount> copy = [] {
    std::array<Parameter, kCount> out{};
    for (size_t i = 0; i < kCount; ++i) out[i] = Parameter{names[i].data(), kOptional, types[i]};
    return out;
  }();
  static constexpr Signature constructor_signature{serde::RecordSchema<R>::name.data(), "__new__", constructor};
  static constexpr Signature copy_signature{serde::RecordSchema<R>::name.data(), "copy", copy};
};

// Converts the bound arguments into the fields of `record`, in declared order;
// an absent argument (and, for copy, an Ellipsis) keeps the field. The first
// failure carries the note naming its parameter; `record` may then be partly
// changed, so callers convert into a scratch copy.
template <serde::Record R>
bool apply_field_arguments(PyObject* const* slots, R& record, bool ellipsis_keeps) {
  size_t i = 0;
  return serde::for_each_field_while<R>([&](const auto& field) {
    PyObject* value = slots[i++];
    if (!value || (ellipsis_keeps && value == Py_Ellipsis)) return true;
    using V = typename std::remove_cvref_t<decltype(field)>::value_type;
    V converted{};
    if (!convert_arg(value, field.name.data(), converted)) return false;
    field.set(record, std::move(converted));
    return true;
  });
}

template <serde::Record R, size_t Required>
PyObject* construct_from_fields(PyTypeObject* type, PyObject* const* slots) {
  R record{};
  if (!apply_field_arguments(slots, record, false)) return nullptr;
  return new_object_of_type(type, std::move(record));
}

// tp_new of a class whose constructor takes the fields in declared order.
template <serde::Record R, size_t Required>
PyObject* fields_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  using P = FieldParameters<R, Required>;
  std::array<PyObject*, P::kCount + 1> slots{};
  if (!bind_arguments<P::constructor_signature>(args, kwargs, std::span(slots.data(), P::kCount))) return nullptr;
  return construct_from_fields<R, Required>(type, slots.data());
}

// The same constructor through vectorcall (the classes are final, so the type
// is always the class itself).
template <serde::Record R, size_t Required>
PyObject* fields_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  using P = FieldParameters<R, Required>;
  std::array<PyObject*, P::kCount + 1> slots{};
  if (!bind_arguments<P::constructor_signature>(args, PyVectorcall_NARGS(nargsf), kwnames,
                                                std::span(slots.data(), P::kCount)))
    return nullptr;
  return construct_from_fields<R, Required>(reinterpret_cast<PyTypeObject*>(type), slots.data());
}

// copy(field=..., ...): bind, take a shared borrow, then convert, so an
// argument whose conversion runs Python code that writes to this object meets
// the borrow.
template <serde::Record R, ClassFn Cell>
PyObject* fields_copy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using P = FieldParameters<R, 0>;
  std::array<PyObject*, P::kCount + 1> slots{};
  if (!bind_arguments<P::copy_signature>(args, nargs, kwnames, std::span(slots.data(), P::kCount))) return nullptr;
  auto* object = as_object<R>(self);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  R record = object->value;
  if (!apply_field_arguments(slots.data(), record, true)) return nullptr;
  return new_object(Cell(), std::move(record));
}

// __getnewargs__: the fields in declared order, each as its getter builds it.
template <serde::Record R>
PyObject* fields_getnewargs(PyObject* self, PyObject*) {
  auto* object = as_object<R>(self);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(serde::field_count_v<R>)));
  if (!tuple) return nullptr;
  Py_ssize_t i = 0;
  bool ok = serde::for_each_field_while<R>([&](const auto& field) {
    using V = typename std::remove_cvref_t<decltype(field)>::value_type;
    PyObject* item = Convert<V>::to_py(field.get(object->value));
    if (!item) return false;
    PyTuple_SET_ITEM(tuple.get(), i++, item);
    return true;
  });
  return ok ? tuple.release() : nullptr;
}

}  // namespace wkz::py
