// ImageAssetPointerTokenSpan: the placeholder of an image whose token count
// the renderer's image geometry fixed. Nothing relates the fields to one
// another; they are kept as given.
#include "python/bind/arguments.h"
#include "python/chat/chat_classes.h"
#include "python/spans/record_surface.h"
#include "python/spans/span_classes.h"
#include "python/spans/span_field_convert.h"

namespace wkz::py {
namespace {

using R = spans::ImageAssetPointerTokenSpan;

constexpr Parameter kNewParams[] = {
    {"location", kRequired},   {"format", kRequired},        {"width", kRequired},         {"height", kRequired},
    {"num_tokens", kRequired}, {"virtual_width", kOptional}, {"virtual_height", kOptional},
};
constexpr Signature kNew{"ImageAssetPointerTokenSpan", "__new__", kNewParams};
constexpr Parameter kCopyParams[] = {
    {"location", kOptional},   {"format", kOptional},        {"width", kOptional},         {"height", kOptional},
    {"num_tokens", kOptional}, {"virtual_width", kOptional}, {"virtual_height", kOptional},
};
constexpr Signature kCopy{"ImageAssetPointerTokenSpan", "copy", kCopyParams};

// Converts the given arguments into `record` in parameter order; an argument
// not given, or (for copy) an Ellipsis, keeps the field.
bool apply_arguments(PyObject* const* slots, R& record, bool ellipsis_keeps) {
  auto given = [&](int i) { return slots[i] && !(ellipsis_keeps && slots[i] == Py_Ellipsis); };
  return (!given(0) || convert_arg(slots[0], "location", record.location)) &&
         (!given(1) || convert_arg(slots[1], "format", record.format)) &&
         (!given(2) || convert_arg(slots[2], "width", record.width)) &&
         (!given(3) || convert_arg(slots[3], "height", record.height)) &&
         (!given(4) || convert_arg(slots[4], "num_tokens", record.num_tokens)) &&
         (!given(5) || convert_arg(slots[5], "virtual_width", record.virtual_width)) &&
         (!given(6) || convert_arg(slots[6], "virtual_height", record.virtual_height));
}

PyObject* image_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* slots[7];
  if (!bind_arguments(kNew, args, kwargs, slots)) return nullptr;
  R record;
  if (!apply_arguments(slots, record, false)) return nullptr;
  return new_object_of_type(type, std::move(record));
}

PyObject* image_copy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[7];
  if (!bind_arguments(kCopy, args, nargs, kwnames, slots)) return nullptr;
  auto* object = as_object<R>(self);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  R record = object->value;
  if (!apply_arguments(slots, record, true)) return nullptr;
  return new_object(image_asset_pointer_token_span_class(), std::move(record));
}

PyObject* image_getnewargs(PyObject* self, PyObject*) {
  auto* object = as_object<R>(self);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  const R& v = object->value;
  Ref items[] = {
      Ref::steal(Convert<std::string>::to_py(v.location)),
      Ref::steal(Convert<chat::ImageFormat>::to_py(v.format)),
      Ref::steal(Convert<uint32_t>::to_py(v.width)),
      Ref::steal(Convert<uint32_t>::to_py(v.height)),
      Ref::steal(Convert<uint32_t>::to_py(v.num_tokens)),
      Ref::steal(Convert<std::optional<uint32_t>>::to_py(v.virtual_width)),
      Ref::steal(Convert<std::optional<uint32_t>>::to_py(v.virtual_height)),
  };
  for (const Ref& item : items)
    if (!item) return nullptr;
  return PyTuple_Pack(7, items[0].get(), items[1].get(), items[2].get(), items[3].get(), items[4].get(),
                      items[5].get(), items[6].get());
}

}  // namespace

TypeCell& image_asset_pointer_token_span_class() {
  static const PyMethodDef methods[] = {
      method<image_copy>("copy",
                         "copy($self, location=..., format=..., width=..., height=..., num_tokens=..., "
                         "virtual_width=..., virtual_height=...)\n--\n\n"),
      method<image_getnewargs>("__getnewargs__", "__getnewargs__($self)\n--\n\n"),
      WKZ_RECORD_SURFACE_METHODS(R, image_asset_pointer_token_span_class),
  };
  static const PyGetSetDef properties[] = {
      field<R, &R::location>("location", nullptr, kWritable),
      field<R, &R::format>("format", nullptr, kWritable),
      field<R, &R::width>("width", nullptr, kWritable),
      field<R, &R::height>("height", nullptr, kWritable),
      field<R, &R::num_tokens>("num_tokens", nullptr, kWritable),
      field<R, &R::virtual_width>("virtual_width", nullptr, kWritable),
      field<R, &R::virtual_height>("virtual_height", nullptr, kWritable),
  };
  static const PyType_Slot slots[] = {
      slot<record_repr<R>>(Py_tp_repr),
      slot<record_richcompare<R, image_asset_pointer_token_span_class>>(Py_tp_richcompare),
  };
  static TypeCell cell(ClassSpec{
      .name = "ImageAssetPointerTokenSpan",
      .module = "wkz_renderers.chat",
      .doc = "ImageAssetPointerTokenSpan(location, format, width, height, num_tokens, virtual_width=None, "
             "virtual_height=None)\n--\n\n",
      .basicsize = sizeof(Object<R>),
      .dealloc = wrap<dealloc_object<R>>,
      .constructor = wrap<image_new>,
      .methods = methods,
      .properties = properties,
      .slots = slots});
  return cell;
}

}  // namespace wkz::py
