// token_count() and len() of the span kinds that report a token count (text,
// dmel and padding; the image span and TokenSpan have neither).
#pragma once

#include "python/bind/borrow.h"
#include "python/bind/entry.h"
#include "python/bind/object.h"
#include "spans/token_span.h"

namespace wkz::py {

template <class Payload>
Py_ssize_t span_len(PyObject* self) {
  auto* object = as_object<Payload>(self);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return -1;
  return static_cast<Py_ssize_t>(spans::token_count(object->value));
}

template <class Payload>
PyObject* span_token_count(PyObject* self, PyObject*) {
  auto* object = as_object<Payload>(self);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  return PyLong_FromSize_t(spans::token_count(object->value));
}

template <class Payload>
PyMethodDef token_count_method() {
  return method<span_token_count<Payload>>("token_count", "token_count($self)\n--\n\n"
                                           "Number of tokens the span takes in the token sequence; len(span) is the same.");
}

template <class Payload>
PyType_Slot len_slot() {
  return slot<span_len<Payload>>(Py_mp_length);
}

}  // namespace wkz::py
