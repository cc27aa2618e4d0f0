/*
 * Implements a Python class that holds an unchanging run of bytes taken from a buffer exporter.
 * The constructor and from_bytes both bind one argument and run take_bytes, which obtains a view,
 * has check_view accept or refuse it, and then either keeps the view or copies its bytes. The
 * resulting HeldBytes is moved into the new object, and to_bytes and equality work on its bytes
 * member alone.
 */
#include "python/bind/bytes_like.h"

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "python/bind/arguments.h"
#include "python/bind/convert.h"
#include "python/bind/entry.h"
#include "python/bind/errors.h"
#include "python/bind/object.h"
#include "python/bind/shared_bytes.h"

namespace wkz::py {

namespace {

struct ReleaseView {
  void operator()(Py_buffer* view) const {
    PyBuffer_Release(view);  // no-op on a view that was never filled
    delete view;
  }
};
// On the heap: a filled view may point into itself (shape, strides), so it never moves.
using HeldView = std::unique_ptr<Py_buffer, ReleaseView>;

// After take_bytes succeeds, exactly one of view and copy is set, and bytes points into the memory
// that one keeps alive. Moving the struct leaves that memory where it is, so bytes stays valid.
struct HeldBytes {
  HeldView view;                 // the kept view of an exact bytes object, or null
  std::unique_ptr<char[]> copy;  // our own copy of any other exporter's bytes
  std::string_view bytes;

  // Compares contents, so a kept view and a copy of equal bytes are equal.
  bool operator==(const HeldBytes& other) const { return bytes == other.bytes; }
};

bool unsigned_byte_items(const Py_buffer& view) {
  if (view.itemsize != 1) return false;
  // The buffer protocol reads a missing format as "B".
  const char* format = view.format ? view.format : "B";
  // Skips one byte-order mark, so "<B" is judged as "B". strchr also finds the terminating zero,
  // hence the test for an empty format, which must not be stepped over.
  if (format[0] != '\0' && std::strchr("@=<>!", format[0])) ++format;
  return (format[0] == 'B' || format[0] == 'c') && format[1] == '\0';
}

bool check_view(const Py_buffer& view) {
  if (!unsigned_byte_items(view)) {
    PyErr_SetString(PyExc_BufferError, "buffer contents are not compatible with unsigned bytes");
    return false;
  }
  if (!PyBuffer_IsContiguous(&view, 'C')) {
    PyErr_SetString(PyExc_ValueError, "Buffer is not C contiguous");
    return false;
  }
  if (!view.strides) return true;
  // Contiguous is not enough: a 2 by 3 byte array has strides 3 and 1 and is refused with "got:
  // [3, 1] ". A view of zero dimensions passes, as the loop finds nothing to object to.
  bool all_one = true;
  for (int i = 0; i < view.ndim; ++i) all_one = all_one && view.strides[i] == 1;
  if (all_one) return true;
  std::string text = "strides other than 1 not supported, got: [";
  for (int i = 0; i < view.ndim; ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(view.strides[i]);
  }
  text += "] ";
  PyErr_SetString(PyExc_ValueError, text.c_str());
  return false;
}

// The conversion of a `value` argument; false with the error set.
bool take_bytes(PyObject* value, HeldBytes& out) {
  // Zeroed first, so that releasing it is harmless if PyObject_GetBuffer fails. Each later return
  // releases a filled view unless it was moved into held.
  HeldView view(new Py_buffer{});
  if (PyObject_GetBuffer(value, view.get(), PyBUF_FULL_RO) < 0) return false;
  if (!check_view(*view)) return false;
  HeldBytes held;
  std::string_view bytes(static_cast<const char*>(view->buf), static_cast<size_t>(view->len));
  // The exact type is asked for, so a subclass of bytes is copied like any other exporter.
  if (Py_IS_TYPE(value, &PyBytes_Type)) {
    held.bytes = bytes;
    held.view = std::move(view);
  } else {
    held.copy = std::make_unique_for_overwrite<char[]>(bytes.size());
    if (!bytes.empty()) std::memcpy(held.copy.get(), bytes.data(), bytes.size());
    held.bytes = std::string_view(held.copy.get(), bytes.size());
  }
  out = std::move(held);
  return true;
}

// Both signatures go through the run-time form of bind_arguments, which makes no SignatureRecord,
// so the parameter needs no type text.
constexpr Parameter kValueParams[] = {{"value", kRequired}};
constexpr Signature kBytesLikeNew{"BytesLike", "__new__", kValueParams};
constexpr Signature kFromBytes{"BytesLike", "from_bytes", kValueParams};

PyObject* bytes_like_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* slots[1];
  if (!bind_arguments(kBytesLikeNew, args, kwargs, slots)) return nullptr;
  HeldBytes held;
  if (!convert_arg_with(slots[0], "value", held, take_bytes)) return nullptr;
  return new_object_of_type(type, std::move(held));
}

PyObject* from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[1];
  if (!bind_arguments(kFromBytes, args, nargs, kwnames, slots)) return nullptr;
  HeldBytes held;
  if (!convert_arg_with(slots[0], "value", held, take_bytes)) return nullptr;
  return new_object(bytes_like_class(), std::move(held));
}

// The bytes never change while the object lives, so no borrow is needed.
PyObject* to_bytes(PyObject* self, PyObject*) {
  // Passes self along with the view, because the memory belongs to the HeldBytes inside it.
  return new_shared_bytes(self, as_object<HeldBytes>(self)->value.bytes);
}

}  // namespace

TypeCell& bytes_like_class() {
  // The tables are static so that they last as long as the cell described with them.
  static const PyMethodDef methods[] = {
      method<from_bytes>("from_bytes",
                         "from_bytes(value)\n--\n\nCreates a BytesLike from bytes using zero-copy buffer sharing.",
                         kStaticMethod),
      method<to_bytes>("to_bytes", "to_bytes($self)\n--\n\n"),
  };
  static const PyType_Slot slots[] = {slot<record_richcompare<HeldBytes, bytes_like_class>>(Py_tp_richcompare)};
  // Reported as a class of wkz_renderers.chat, though no module holds it.
  static TypeCell cell(ClassSpec{.name = "BytesLike",
                                 .module = "wkz_renderers.chat",
                                 .doc = "BytesLike(value)\n--\n\n",
                                 .basicsize = sizeof(Object<HeldBytes>),
                                 .dealloc = wrap<dealloc_object<HeldBytes>>,
                                 .constructor = wrap<bytes_like_new>,
                                 .methods = methods,
                                 .slots = slots});
  return cell;
}

}  // namespace wkz::py
