// DmelTokenSpan: quantised log-mel frames behind a shared tensor handle, one
// token per frame.
#include "python/bind/arguments.h"
#include "python/spans/record_surface.h"
#include "python/spans/span_classes.h"
#include "python/spans/span_field_convert.h"
#include "python/spans/token_count_members.h"

namespace wkz::py {
namespace {

using R = spans::DmelTokenSpan;

constexpr Parameter kNewParams[] = {{"dmel", kRequired}, {"target_audio_token", kRequired}};
constexpr Signature kNew{"DmelTokenSpan", "__new__", kNewParams};
constexpr Parameter kCopyParams[] = {{"dmel", kOptional}, {"target_audio_token", kOptional}};
constexpr Signature kCopy{"DmelTokenSpan", "copy", kCopyParams};

PyObject* dmel_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* slots[2];
  if (!bind_arguments(kNew, args, kwargs, slots)) return nullptr;
  R record;
  if (!convert_arg(slots[0], "dmel", record.dmel) ||
      !convert_arg(slots[1], "target_audio_token", record.target_audio_token))
    return nullptr;
  return new_object_of_type(type, std::move(record));
}

// A kept tensor handle is shared with the copy.
PyObject* dmel_copy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[2];
  if (!bind_arguments(kCopy, args, nargs, kwnames, slots)) return nullptr;
  auto* object = as_object<R>(self);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  R record = object->value;
  if (!convert_copy_arg(slots[0], "dmel", record.dmel) ||
      !convert_copy_arg(slots[1], "target_audio_token", record.target_audio_token))
    return nullptr;
  return new_object(dmel_token_span_class(), std::move(record));
}

PyObject* dmel_getnewargs(PyObject* self, PyObject*) {
  auto* object = as_object<R>(self);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  Ref tensor = Ref::steal(Convert<spans::DmelTensorHandle>::to_py(object->value.dmel));
  if (!tensor) return nullptr;
  return Py_BuildValue("(Ok)", tensor.get(), static_cast<unsigned long>(object->value.target_audio_token));
}

}  // namespace

TypeCell& dmel_token_span_class() {
  static const PyMethodDef methods[] = {
      method<dmel_copy>("copy", "copy($self, dmel=..., target_audio_token=...)\n--\n\n"),
      token_count_method<R>(),
      method<dmel_getnewargs>("__getnewargs__", "__getnewargs__($self)\n--\n\n"),
      WKZ_RECORD_SURFACE_METHODS(R, dmel_token_span_class),
  };
  static const PyGetSetDef properties[] = {
      field<R, &R::dmel>("dmel", nullptr, kWritable),
      field<R, &R::target_audio_token>("target_audio_token", nullptr, kWritable),
  };
  static const PyType_Slot slots[] = {
      slot<record_repr<R>>(Py_tp_repr),
      slot<record_richcompare<R, dmel_token_span_class>>(Py_tp_richcompare),
      len_slot<R>(),
  };
  static TypeCell cell(ClassSpec{.name = "DmelTokenSpan",
                                 .module = "wkz_renderers.chat",
                                 .doc = "DmelTokenSpan(dmel, target_audio_token)\n--\n\n",
                                 .basicsize = sizeof(Object<R>),
                                 .dealloc = wrap<dealloc_object<R>>,
                                 .constructor = wrap<dmel_new>,
                                 .methods = methods,
                                 .properties = properties,
                                 .slots = slots});
  return cell;
}

}  // namespace wkz::py
