// How native field types cross the boundary. Convert<T>::from_py(object, out)
// accepts what a constructor, copy or setter accepts for a field of type T
// (false with the Python error set); Convert<T>::to_py(value) builds what a
// getter returns (a new reference, or null with the error set).
// Convert<T>::argument_type() is the Python type from_py accepts, as stub
// annotation text; result_type(), where present, the type to_py builds when it
// differs (a list where any sequence is accepted).
//
// Built in: std::string (str), bool, 8/16/32/64-bit integers, double, float,
// std::optional<T>, std::vector<T>. A record class adds its own through
// RecordConvert (object.h), an enumeration through EnumConvert (enum_object.h).
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "python/bind/arguments.h"
#include "python/bind/compat.h"
#include "python/bind/errors.h"
#include "python/bind/ref.h"

namespace wkz::py {

template <class T>
struct Convert;

// The stub annotation of what the conversion C builds.
template <class C>
std::string result_type() {
  if constexpr (requires { C::result_type(); }) {
    return C::result_type();
  } else {
    return C::argument_type();
  }
}

// The annotation of a std::variant field: its alternatives' types joined by " | ".
template <class Variant>
std::string alternatives_type() {
  return [&]<size_t... I>(std::index_sequence<I...>) {
    std::string text;
    ((text += (I == 0 ? "" : " | ") + Convert<std::variant_alternative_t<I, Variant>>::argument_type()), ...);
    return text;
  }(std::make_index_sequence<std::variant_size_v<Variant>>());
}

// Converts one bound argument; a failure gets the note "while processing '{name}'".
template <class T>
bool convert_arg(PyObject* value, const char* name, T& out) {
  if (Convert<T>::from_py(value, out)) return true;
  add_argument_note(name);
  return false;
}

// As convert_arg with a conversion function of its own.
template <class T, class F>
bool convert_arg_with(PyObject* value, const char* name, T& out, F&& convert) {
  if (convert(value, out)) return true;
  add_argument_note(name);
  return false;
}

// A parameter declared with the conversion that reads it: the one place that
// gives both what the argument becomes (T, through C::from_py) and the
// parameter's type in the stubs (C::argument_type). It converts to the
// Parameter of a Signature's list.
//
//   static constexpr Arg<bool> kVision{"vision", kOptional};
//   ... if (!kVision.convert_if_given(slots[3], fields.vision)) return nullptr;
template <class T, class C = Convert<T>>
struct Arg {
  using value_type = T;

  const char* name;
  bool required = kRequired;

  constexpr operator Parameter() const { return Parameter{name, required, &C::argument_type}; }

  // Converts a given argument; a failure gets the note "while processing '{name}'".
  bool convert(PyObject* value, T& out) const { return convert_arg_with(value, name, out, C::from_py); }
  // As convert, leaving `out` as it is when the argument was not given (null slot).
  bool convert_if_given(PyObject* value, T& out) const { return !value || convert(value, out); }
  // The rule of copy(): an argument that was not given, or Ellipsis, keeps
  // the current value in `out`.
  bool convert_unless_kept(PyObject* value, T& out) const {
    return !value || value == Py_Ellipsis || convert(value, out);
  }
};

// A bytes object (or subclass) viewed in place, valid while `object` lives;
// anything else (bytearray, memoryview, str) raises the cast error naming 'bytes'.
bool bytes_view(PyObject* object, std::string_view& out);

// A str (or subclass) viewed as UTF-8 in place, valid while `object` lives: the
// str's own UTF-8 form, which CPython makes once and keeps with the str. Fails
// as Convert<std::string> does (a surrogate, anything that is not a str).
bool str_view(PyObject* object, std::string_view& out);

// OverflowError "out of range integral type conversion attempted"; false.
bool raise_integer_out_of_range();

// A dict (or subclass), borrowed: the object itself, valid while the argument lives.
struct DictObject {
  static bool from_py(PyObject* object, PyObject*& out) {
    if (!PyDict_Check(object)) {
      raise_cast_error(object, "dict");
      return false;
    }
    out = object;
    return true;
  }
  static std::string argument_type() { return "dict[str, Any]"; }
};

// A dict, as DictObject, declared to typed callers as a Mapping: a TypedDict
// (the OpenAI client's message types, say) is a dict at run time, but a type
// checker takes it for a Mapping only, never for a dict[str, Any]. A Mapping
// that is no dict type-checks and is refused here.
struct MessageDictObject : DictObject {
  static std::string argument_type() { return "Mapping[str, Any]"; }
};

// bytes_view as a conversion of its own.
struct BytesView {
  static bool from_py(PyObject* object, std::string_view& out) { return bytes_view(object, out); }
  static std::string argument_type() { return "bytes"; }
};

template <>
struct Convert<std::string> {
  static bool from_py(PyObject* object, std::string& out);
  static PyObject* to_py(const std::string& value);
  static std::string argument_type() { return "str"; }
};

template <>
struct Convert<bool> {
  // True/False, or a numpy boolean scalar by its truth value; an int is refused.
  static bool from_py(PyObject* object, bool& out);
  static PyObject* to_py(bool value) { return PyBool_FromLong(value ? 1 : 0); }
  static std::string argument_type() { return "bool"; }
};

// Integers go through the interpreter's integer conversion (int, bool,
// __index__); values outside the field's range raise OverflowError.
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Convert<T> {
  static bool from_py(PyObject* object, T& out) {
    if constexpr (std::is_signed_v<T> && sizeof(T) == 8) {
      long long value = PyLong_AsLongLong(object);
      if (value == -1 && PyErr_Occurred()) return false;
      out = static_cast<T>(value);
    } else if constexpr (std::is_unsigned_v<T> && sizeof(T) == 8) {
      Ref index = Ref::steal(PyNumber_Index(object));
      if (!index) return false;
      unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
      if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
      out = static_cast<T>(value);
    } else {
      // Narrower fields are read as a C long, then range-checked.
      long value = PyLong_AsLong(object);
      if (value == -1 && PyErr_Occurred()) return false;
      if (value < static_cast<long>(std::numeric_limits<T>::min()) ||
          value > static_cast<long>(std::numeric_limits<T>::max()))
        return raise_integer_out_of_range();
      out = static_cast<T>(value);
    }
    return true;
  }
  static PyObject* to_py(T value) {
    if constexpr (std::is_signed_v<T>) {
      return PyLong_FromLongLong(value);
    } else {
      return PyLong_FromUnsignedLongLong(value);
    }
  }
  static std::string argument_type() { return "int"; }
};

template <>
struct Convert<double> {
  static bool from_py(PyObject* object, double& out) {
    double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) return false;
    out = value;
    return true;
  }
  static PyObject* to_py(double value) { return PyFloat_FromDouble(value); }
  static std::string argument_type() { return "float"; }
};

template <>
struct Convert<float> {
  // Rounded to the nearest float; magnitudes beyond its range become infinities.
  static bool from_py(PyObject* object, float& out) {
    double value = 0;
    if (!Convert<double>::from_py(object, value)) return false;
    out = static_cast<float>(value);
    return true;
  }
  static PyObject* to_py(float value) { return PyFloat_FromDouble(value); }
  static std::string argument_type() { return "float"; }
};

template <class T>
struct Convert<std::optional<T>> {
  static bool from_py(PyObject* object, std::optional<T>& out) {
    if (object == Py_None) {
      out.reset();
      return true;
    }
    T value{};
    if (!Convert<T>::from_py(object, value)) return false;
    out = std::move(value);
    return true;
  }
  static PyObject* to_py(const std::optional<T>& value) {
    if (!value) Py_RETURN_NONE;
    return Convert<T>::to_py(*value);
  }
  static std::string argument_type() { return Convert<T>::argument_type() + " | None"; }
  static std::string result_type() { return wkz::py::result_type<Convert<T>>() + " | None"; }
};

// The checks before a list's items are read: a str (or subclass) raises
// TypeError "Can't extract `str` to `Vec`"; an object failing the sequence
// check raises the cast error naming 'Sequence'. Returns the length hint (0
// when asking failed; that error is dropped), or -1 with the error set.
Py_ssize_t check_list_value(PyObject* object);

template <class T>
struct Convert<std::vector<T>> {
  // Items are taken by iteration, never by index: the list holds what the
  // iteration yields, whatever the length said. Nothing is kept on failure.
  static bool from_py(PyObject* object, std::vector<T>& out) {
    Py_ssize_t hint = check_list_value(object);
    if (hint < 0) return false;
    std::vector<T> items;
    // The length is only a hint; an absurd one must not cost an absurd reservation.
    items.reserve(static_cast<size_t>(std::min<Py_ssize_t>(hint, 1 << 16)));
    Ref iterator = Ref::steal(PyObject_GetIter(object));
    if (!iterator) return false;
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
      T value{};
      if (!Convert<T>::from_py(item.get(), value)) return false;
      items.push_back(std::move(value));
    }
    if (PyErr_Occurred()) return false;
    out = std::move(items);
    return true;
  }
  static PyObject* to_py(const std::vector<T>& values) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < values.size(); ++i) {
      PyObject* item = Convert<T>::to_py(values[i]);
      if (!item) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  }
  static std::string argument_type() { return "Sequence[" + Convert<T>::argument_type() + "]"; }
  static std::string result_type() { return "list[" + wkz::py::result_type<Convert<T>>() + "]"; }
};

}  // namespace wkz::py
