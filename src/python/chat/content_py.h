// Conversions between Python content objects and the native content union.
#pragma once

#include "chat/content.h"
#include "python/bind/compat.h"

namespace wkz::py::chat_py {

// Tests the object against the nine content classes in variant order and
// copies it (under a shared borrow) into the first that matches: 1. No class
// matches: 0, with no error set. A borrow conflict: -1 with the error set.
int try_content_from_py(PyObject* object, chat::Content& out);

// The content argument of Message and its copy: no match is ValueError
// "value cannot be converted into message content: " + repr(object).
bool content_from_py_object(PyObject* object, chat::Content& out);

// An item of a list of content parts: no match is TypeError
// "Expected Content variant, got " + the type's __name__.
bool content_from_py_list_item(PyObject* object, chat::Content& out);

// A new object of the variant's class holding a copy of the payload.
PyObject* content_to_py(const chat::Content& content);

}  // namespace wkz::py::chat_py
