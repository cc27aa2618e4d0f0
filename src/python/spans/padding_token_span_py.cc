// PaddingTokenSpan: a run of padding tokens.
#include "python/bind/arguments.h"
#include "python/spans/record_surface.h"
#include "python/spans/span_classes.h"
#include "python/spans/token_count_members.h"

namespace wkz::py {
namespace {

using R = spans::PaddingTokenSpan;

constexpr Parameter kNewParams[] = {{"num_tokens", kRequired}};
constexpr Signature kNew{"PaddingTokenSpan", "__new__", kNewParams};
constexpr Parameter kCopyParams[] = {{"num_tokens", kOptional}};
constexpr Signature kCopy{"PaddingTokenSpan", "copy", kCopyParams};

PyObject* padding_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* slots[1];
  if (!bind_arguments(kNew, args, kwargs, slots)) return nullptr;
  R record;
  if (!convert_arg(slots[0], "num_tokens", record.num_tokens)) return nullptr;
  return new_object_of_type(type, std::move(record));
}

PyObject* padding_copy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[1];
  if (!bind_arguments(kCopy, args, nargs, kwnames, slots)) return nullptr;
  auto* object = as_object<R>(self);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  R record = object->value;
  if (!convert_copy_arg(slots[0], "num_tokens", record.num_tokens)) return nullptr;
  return new_object(padding_token_span_class(), std::move(record));
}

PyObject* padding_getnewargs(PyObject* self, PyObject*) {
  auto* object = as_object<R>(self);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  return Py_BuildValue("(k)", static_cast<unsigned long>(object->value.num_tokens));
}

}  // namespace

TypeCell& padding_token_span_class() {
  static const PyMethodDef methods[] = {
      method<padding_copy>("copy", "copy($self, num_tokens=...)\n--\n\n"),
      token_count_method<R>(),
      method<padding_getnewargs>("__getnewargs__", "__getnewargs__($self)\n--\n\n"),
      WKZ_RECORD_SURFACE_METHODS(R, padding_token_span_class),
  };
  static const PyGetSetDef properties[] = {field<R, &R::num_tokens>("num_tokens", nullptr, kWritable)};
  static const PyType_Slot slots[] = {
      slot<record_repr<R>>(Py_tp_repr),
      slot<record_richcompare<R, padding_token_span_class>>(Py_tp_richcompare),
      len_slot<R>(),
  };
  static TypeCell cell(ClassSpec{.name = "PaddingTokenSpan",
                                 .module = "wkz_renderers.chat",
                                 .doc = "PaddingTokenSpan(num_tokens)\n--\n\n",
                                 .basicsize = sizeof(Object<R>),
                                 .dealloc = wrap<dealloc_object<R>>,
                                 .constructor = wrap<padding_new>,
                                 .methods = methods,
                                 .properties = properties,
                                 .slots = slots});
  return cell;
}

}  // namespace wkz::py
