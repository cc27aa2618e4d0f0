// EncodedTextTokenSpan: text token ids in a shared, copy-on-write list.
#include <string>

#include "python/bind/arguments.h"
#include "python/spans/record_surface.h"
#include "python/spans/span_classes.h"
#include "python/spans/span_field_convert.h"
#include "python/spans/token_count_members.h"

namespace wkz::py {
namespace {

using R = spans::EncodedTextTokenSpan;

constexpr Parameter kNewParams[] = {{"tokens", kRequired}};
constexpr Signature kNew{"EncodedTextTokenSpan", "__new__", kNewParams};
constexpr Parameter kCopyParams[] = {{"tokens", kOptional}};
constexpr Signature kCopy{"EncodedTextTokenSpan", "copy", kCopyParams};

PyObject* text_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* slots[1];
  if (!bind_arguments(kNew, args, kwargs, slots)) return nullptr;
  R record;
  if (!convert_arg(slots[0], "tokens", record.tokens)) return nullptr;
  return new_object_of_type(type, std::move(record));
}

// A kept list is shared with the copy, never duplicated.
PyObject* text_copy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[1];
  if (!bind_arguments(kCopy, args, nargs, kwnames, slots)) return nullptr;
  auto* object = as_object<R>(self);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  R record = object->value;
  if (!convert_copy_arg(slots[0], "tokens", record.tokens)) return nullptr;
  return new_object(encoded_text_token_span_class(), std::move(record));
}

PyObject* text_getnewargs(PyObject* self, PyObject*) {
  auto* object = as_object<R>(self);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  Ref list = Ref::steal(Convert<spans::TokenIds>::to_py(object->value.tokens));
  if (!list) return nullptr;
  return PyTuple_Pack(1, list.get());
}

// A long list shows its count and only the first two and the last id.
PyObject* text_repr(PyObject* self) {
  auto* object = as_object<R>(self);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  auto ids = object->value.tokens.view();
  std::string text = "EncodedTextTokenSpan(Tokens:" + std::to_string(ids.size()) + " [";
  if (ids.size() <= 3) {
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i) text += ", ";
      text += std::to_string(ids[i]);
    }
  } else {
    text += std::to_string(ids[0]) + ", " + std::to_string(ids[1]) + ", ..., " + std::to_string(ids.back());
  }
  text += "])";
  return new_str(text);
}

}  // namespace

TypeCell& encoded_text_token_span_class() {
  static const PyMethodDef methods[] = {
      method<text_copy>("copy", "copy($self, tokens=...)\n--\n\n"),
      token_count_method<R>(),
      method<text_getnewargs>("__getnewargs__", "__getnewargs__($self)\n--\n\n"),
      WKZ_RECORD_SURFACE_METHODS(R, encoded_text_token_span_class),
  };
  static const PyGetSetDef properties[] = {
      field<R, &R::tokens>("tokens", nullptr, kWritable),
      property<get_field<R, &R::tokens>>("int_tokens", "Get the tokens as a list of integers"),
  };
  static const PyType_Slot slots[] = {
      slot<text_repr>(Py_tp_repr),
      slot<record_richcompare<R, encoded_text_token_span_class>>(Py_tp_richcompare),
      len_slot<R>(),
  };
  static TypeCell cell(ClassSpec{.name = "EncodedTextTokenSpan",
                                 .module = "wkz_renderers.chat",
                                 .doc = "EncodedTextTokenSpan(tokens)\n--\n\n",
                                 .basicsize = sizeof(Object<R>),
                                 .dealloc = wrap<dealloc_object<R>>,
                                 .constructor = wrap<text_new>,
                                 .methods = methods,
                                 .properties = properties,
                                 .slots = slots});
  return cell;
}

}  // namespace wkz::py
