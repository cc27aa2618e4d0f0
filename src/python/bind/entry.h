// Entry wrappers: every function the interpreter calls goes through one, so a
// broken invariant (a Panic, or any other C++ exception) never unwinds into
// the interpreter. A body returns its result the C API way: a new reference or
// null with the Python error set (int/Py_ssize_t results: -1 on error).
//
//   PyObject* text_copy(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kwnames);
//   ... method<text_copy>("copy", "copy(self, text=...)\n--\n\n") ...
//
// wrap<Fn> is the noexcept function with Fn's own signature; method<Fn> makes a
// method-table row whose calling convention follows from Fn's parameters.
#pragma once

#include <exception>
#include <new>
#include <type_traits>

#include "python/bind/compat.h"
#include "python/bind/panic.h"

namespace wkz::py {

namespace detail {

// Turns a caught broken invariant into the internal-failure exception. Must be
// called from a catch handler.
inline void raise_caught_failure() noexcept {
  try {
    throw;
  } catch (const Panic& failure) {
    raise_internal_failure(failure.message());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& failure) {
    write_failure_diagnostic(failure.what(), "an entry point (C++ exception)");
    raise_internal_failure(failure.what());
  } catch (...) {
    write_failure_diagnostic({}, "an entry point (unknown C++ exception)");
    raise_internal_failure({});
  }
}

template <class R>
constexpr R failure_value() {
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return static_cast<R>(-1);
  }
}

}  // namespace detail

// Runs `body` inside the entry wrapper. Also usable directly where a body is a
// lambda (for example inside a dealloc or an exec slot).
template <class R, class Body>
R guard(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    detail::raise_caught_failure();
    return detail::failure_value<R>();
  }
}

// The deallocation wrapper: no error can be returned, so an error or broken
// invariant goes to the unraisable-exception hook and deallocation completes.
// An exception pending when deallocation starts (an object dropped while an
// error propagates) is kept aside and restored afterwards.
template <class Body>
void guard_dealloc(Body&& body) noexcept {
  PyObject* pending = take_exception();
  try {
    body();
  } catch (...) {
    detail::raise_caught_failure();
  }
  if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
  if (pending) restore_exception(pending);
}

template <auto Fn>
struct Entry;

template <class R, class... A, R (*Fn)(A...)>
struct Entry<Fn> {
  static R call(A... args) noexcept {
    if constexpr (std::is_void_v<R>) {
      guard_dealloc([&] { Fn(args...); });
    } else {
      return guard<R>([&] { return Fn(args...); });
    }
  }
};

template <auto Fn>
inline constexpr auto wrap = &Entry<Fn>::call;

using NoArgsFunction = PyObject* (*)(PyObject*, PyObject*);
using FastCallFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// Method-table flags beyond the calling convention.
inline constexpr int kStaticMethod = METH_STATIC;
inline constexpr int kClassMethod = METH_CLASS;

// A method-table row for Fn: METH_NOARGS for (self, unused), METH_FASTCALL |
// METH_KEYWORDS for (self, args, nargs, kwnames). `doc` carries the text
// signature as "name(sig)\n--\n\n" + body; null for none.
template <auto Fn>
PyMethodDef method(const char* name, const char* doc, int extra_flags = 0) {
  using F = decltype(Fn);
  int flags = 0;
  if constexpr (std::is_same_v<F, NoArgsFunction>) {
    flags = METH_NOARGS;
  } else if constexpr (std::is_same_v<F, FastCallFunction>) {
    flags = METH_FASTCALL | METH_KEYWORDS;
  } else {
    static_assert(std::is_same_v<F, NoArgsFunction>, "a method is (self, unused) or (self, args, nargs, kwnames)");
  }
  return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wrap<Fn>)), flags | extra_flags,
                     doc};
}

// The end row of a method table.
inline constexpr PyMethodDef kMethodEnd = {nullptr, nullptr, 0, nullptr};

// A property row; `setter` null for a read-only attribute.
template <auto Get>
PyGetSetDef property(const char* name, const char* doc) {
  return PyGetSetDef{name, wrap<Get>, nullptr, doc, nullptr};
}
template <auto Get, auto Set>
PyGetSetDef property(const char* name, const char* doc) {
  return PyGetSetDef{name, wrap<Get>, wrap<Set>, doc, nullptr};
}
inline constexpr PyGetSetDef kPropertyEnd = {nullptr, nullptr, nullptr, nullptr, nullptr};

// A type slot whose function goes through the entry wrapper.
template <auto Fn>
PyType_Slot slot(int id) {
  return PyType_Slot{id, reinterpret_cast<void*>(wrap<Fn>)};
}

}  // namespace wkz::py
