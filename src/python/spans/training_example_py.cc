// TrainingExample: one supervised fine-tuning example, the model input as
// TokenSpan objects and one loss weight per token.
#include "python/bind/arguments.h"
#include "python/spans/record_surface.h"
#include "python/spans/span_classes.h"

namespace wkz::py {
namespace {

using R = TrainingExampleRecord;

constexpr Parameter kNewParams[] = {{"input_token_spans", kRequired}, {"per_token_loss_weight_unshifted", kRequired}};
constexpr Signature kNew{"TrainingExample", "__new__", kNewParams};
constexpr Parameter kCopyParams[] = {{"input_token_spans", kOptional}, {"per_token_loss_weight_unshifted", kOptional}};
constexpr Signature kCopy{"TrainingExample", "copy", kCopyParams};

PyObject* example_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* slots[2];
  if (!bind_arguments(kNew, args, kwargs, slots)) return nullptr;
  R record;
  if (!convert_arg(slots[0], "input_token_spans", record.input_token_spans) ||
      !convert_arg(slots[1], "per_token_loss_weight_unshifted", record.per_token_loss_weight_unshifted))
    return nullptr;
  return new_object_of_type(type, std::move(record));
}

PyObject* example_copy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[2];
  if (!bind_arguments(kCopy, args, nargs, kwnames, slots)) return nullptr;
  auto* object = as_object<R>(self);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  R record = object->value;
  if (!convert_copy_arg(slots[0], "input_token_spans", record.input_token_spans) ||
      !convert_copy_arg(slots[1], "per_token_loss_weight_unshifted", record.per_token_loss_weight_unshifted))
    return nullptr;
  return new_object(training_example_class(), std::move(record));
}

PyObject* example_getnewargs(PyObject* self, PyObject*) {
  auto* object = as_object<R>(self);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  Ref spans_list = Ref::steal(Convert<std::vector<TokenSpanRecord>>::to_py(object->value.input_token_spans));
  if (!spans_list) return nullptr;
  Ref weights = Ref::steal(Convert<std::vector<float>>::to_py(object->value.per_token_loss_weight_unshifted));
  if (!weights) return nullptr;
  return PyTuple_Pack(2, spans_list.get(), weights.get());
}

}  // namespace

TypeCell& training_example_class() {
  static const PyMethodDef methods[] = {
      method<example_copy>("copy", "copy($self, input_token_spans=..., per_token_loss_weight_unshifted=...)\n--\n\n"),
      method<example_getnewargs>("__getnewargs__", "__getnewargs__($self)\n--\n\n"),
      WKZ_RECORD_SURFACE_METHODS(R, training_example_class),
  };
  static const PyGetSetDef properties[] = {
      field<R, &R::input_token_spans>("input_token_spans", nullptr, kWritable),
      field<R, &R::per_token_loss_weight_unshifted>("per_token_loss_weight_unshifted", nullptr, kWritable),
  };
  static const PyType_Slot slots[] = {
      slot<record_repr<R>>(Py_tp_repr),
      slot<record_richcompare<R, training_example_class>>(Py_tp_richcompare),
  };
  static TypeCell cell(ClassSpec{.name = "TrainingExample",
                                 .module = "wkz_renderers.chat",
                                 .doc = "TrainingExample(input_token_spans, per_token_loss_weight_unshifted)\n--\n\n",
                                 .basicsize = sizeof(Object<R>),
                                 .dealloc = wrap<dealloc_object<R>>,
                                 .constructor = wrap<example_new>,
                                 .methods = methods,
                                 .properties = properties,
                                 .slots = slots});
  return cell;
}

}  // namespace wkz::py
