// TokenSpan: one span of any kind, the type that crosses the boundary in
// lists. Reading `span` builds a new kind-class object each time; it shares
// the token list or tensor handle and is otherwise independent.
#include <string>
#include <variant>

#include "python/bind/arguments.h"
#include "python/bind/doc_text.h"
#include "python/bind/errors.h"
#include "python/spans/record_surface.h"
#include "python/spans/span_classes.h"

namespace wkz::py {

// Visits the variant with one branch per kind, each handing its class cell and a copy of the
// alternative to new_object. The span comes in const, so S(s) copies it and the caller's record
// stays as it was.
PyObject* span_to_kind_object(const spans::TokenSpan& span) {
  return std::visit(
      [](const auto& s) -> PyObject* {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, spans::EncodedTextTokenSpan>) {
          return new_object(encoded_text_token_span_class(), S(s));
        } else if constexpr (std::is_same_v<S, spans::ImageAssetPointerTokenSpan>) {
          return new_object(image_asset_pointer_token_span_class(), S(s));
        } else if constexpr (std::is_same_v<S, spans::DmelTokenSpan>) {
          return new_object(dmel_token_span_class(), S(s));
        } else {
          // The last branch takes whatever the tests above did not, so this assert makes a fifth
          // alternative a compile error instead of letting it be built as a padding span.
          static_assert(std::is_same_v<S, spans::PaddingTokenSpan>);
          return new_object(padding_token_span_class(), S(s));
        }
      },
      span);
}

namespace {

// Copies the record of `object` into `out` when it is an object of the class
// in `cell`: 1 when copied, 0 when of another class, -1 with the error set.
template <class Payload>
int copy_if_instance(PyObject* object, TypeCell& cell, spans::TokenSpan& out) {
  PyTypeObject* type = cell.type_object();
  if (!type) return -1;
  // The check also passes for subclasses, so an instance of a Python subclass is copied as the
  // kind it derives from.
  if (!PyObject_TypeCheck(object, type)) return 0;
  auto* record = as_object<Payload>(object);
  SharedBorrow borrow(record->borrow);
  if (!borrow) return -1;
  // Assigning the record switches `out` to this alternative. On the 0 and -1 paths `out` is left
  // untouched, so the caller's default survives a miss.
  out = record->value;
  return 1;
}

// 1, 0 or -1 as copy_if_instance, trying the kinds in variant order.
int copy_kind_object(PyObject* object, spans::TokenSpan& out) {
  // Each later try runs only while `found` is still 0, so a match or an error ends the search. A
  // DmelTokenSpan gives 0, 0, 1 and the padding class is not asked; an error's -1 is likewise
  // passed on at once.
  int found = copy_if_instance<spans::EncodedTextTokenSpan>(object, encoded_text_token_span_class(), out);
  if (found == 0) found = copy_if_instance<spans::ImageAssetPointerTokenSpan>(
                      object, image_asset_pointer_token_span_class(), out);
  if (found == 0) found = copy_if_instance<spans::DmelTokenSpan>(object, dmel_token_span_class(), out);
  if (found == 0) found = copy_if_instance<spans::PaddingTokenSpan>(object, padding_token_span_class(), out);
  return found;
}

}  // namespace

// Turns the three-way result into a bool: false means a Python error is set and `out` is
// unchanged.
bool span_from_kind_object(PyObject* object, spans::TokenSpan& out) {
  int found = copy_kind_object(object, out);
  // The error is already set here, so it must not be replaced by the TypeError below, which is
  // only for objects of another class.
  if (found < 0) return false;
  if (found == 0) {
    PyErr_Format(PyExc_TypeError, "Expected Span variant, got %s", type_name(Py_TYPE(object)));
    return false;
  }
  return true;
}

namespace {

using R = TokenSpanRecord;

// The span a TokenSpan holds: an object of one of the four kind classes.
struct KindObject {
  static bool from_py(PyObject* object, spans::TokenSpan& out) { return span_from_kind_object(object, out); }
  // Joins the names held by the class cells, in the order copy_kind_object tries them.
  static std::string argument_type() {
    return std::string(encoded_text_token_span_class().name()) + " | " +
           image_asset_pointer_token_span_class().name() + " | " + dmel_token_span_class().name() + " | " +
           padding_token_span_class().name();
  }
};

// from_py's argument: a TokenSpan, or the span it would hold.
struct SpanOrKind {
  // Supplies only the type text, since token_span_from_py converts its argument itself.
  static std::string argument_type() { return "TokenSpan | " + KindObject::argument_type(); }
};

constexpr Arg<spans::TokenSpan, KindObject> kSpan{"span", kOptional};
constexpr Parameter kNewParams[] = {kSpan};
constexpr Signature kNew{"TokenSpan", "__new__", kNewParams};
constexpr Parameter kFromPyParams[] = {{"v", kRequired, &SpanOrKind::argument_type}};
constexpr Signature kFromPy{"TokenSpan", "from_py", kFromPyParams};

PyObject* token_span_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // One slot per entry of kNewParams; a new parameter needs a larger array.
  PyObject* slots[1];
  if (!bind_arguments<kNew>(args, kwargs, slots)) return nullptr;
  // Starts as the default PaddingTokenSpan, which remains the value when the conversion below
  // writes nothing.
  R record;
  if (!kSpan.convert_unless_kept(slots[0], record.span)) return nullptr;
  // Uses the requested `type`, not the class cell, so constructing a subclass yields an instance
  // of that subclass.
  return new_object_of_type(type, std::move(record));
}

// Looks for a TokenSpan first and copies its whole record; otherwise one of the four kinds is
// copied into a fresh record.
PyObject* token_span_from_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[1];
  if (!bind_arguments<kFromPy>(args, nargs, kwnames, slots)) return nullptr;
  PyObject* v = slots[0];
  R record;
  PyTypeObject* own = token_span_class().type_object();
  if (!own) return nullptr;
  if (PyObject_TypeCheck(v, own)) {
    auto* object = as_object<R>(v);
    SharedBorrow borrow(object->borrow);
    if (!borrow) return nullptr;
    record = object->value;
  } else {
    // Calls copy_kind_object directly, not span_from_kind_object, because the error text here must
    // also name TokenSpan.
    int found = copy_kind_object(v, record.span);
    if (found < 0) return nullptr;
    if (found == 0) {
      // PyErr_Format returns null in every case, so its result doubles as the failure return.
      return PyErr_Format(PyExc_TypeError, "expected TokenSpan or variant struct, got %s",
                          type_name(Py_TYPE(v)));
    }
  }
  // The result is a plain TokenSpan even when `v` is an instance of a subclass.
  return new_object(token_span_class(), std::move(record));
}

PyObject* token_span_copy(PyObject* self, PyObject*) {
  auto* object = as_object<R>(self);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  return new_object(token_span_class(), R(object->value));
}

// Unpickling passes this tuple to `__new__`, so TokenSpan() without arguments has to keep working:
// `span` must stay optional.
PyObject* token_span_getnewargs(PyObject*, PyObject*) { return PyTuple_New(0); }

PyObject* get_span(PyObject* self, void*) {
  auto* object = as_object<R>(self);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  // The borrow is still held while the kind object is built, as the span is passed by reference to
  // the record inside this object.
  return span_to_kind_object(object->value.span);
}

}  // namespace

// The cell is built on the first call and shared by later ones. The tables are static too, because
// a CPython type keeps pointing at its method and property definitions.
TypeCell& token_span_class() {
  static const PyMethodDef methods[] = {
      method<token_span_copy>("copy", "copy($self)\n--\n\n" WKZ_DOC_COPY_SAME),
      method<token_span_from_py>("from_py", "from_py(v)\n--\n\n" WKZ_DOC_FROM_PY, kStaticMethod),
      method<token_span_getnewargs>("__getnewargs__", "__getnewargs__($self)\n--\n\n" WKZ_DOC_GETNEWARGS),
      WKZ_RECORD_SURFACE_METHODS(R, token_span_class),
  };
  static const PyGetSetDef properties[] = {property<get_span>("span", "The span this wraps: an EncodedTextTokenSpan, ImageAssetPointerTokenSpan, DmelTokenSpan or PaddingTokenSpan (read-only).")};
  static const PyType_Slot slots[] = {
      slot<record_repr<R>>(Py_tp_repr),
      slot<record_richcompare<R, token_span_class>>(Py_tp_richcompare),
  };
  // The size, the deallocator and the casts in the methods above must agree on R as the payload
  // type.
  static TypeCell cell(ClassSpec{.name = "TokenSpan",
                                 .module = "wkz_renderers.chat",
                                 .doc = "TokenSpan(span=...)\n--\n\n",
                                 .basicsize = sizeof(Object<R>),
                                 .dealloc = wrap<dealloc_object<R>>,
                                 .constructor = wrap<token_span_new>,
                                 .methods = methods,
                                 .properties = properties,
                                 .slots = slots});
  return cell;
}

}  // namespace wkz::py
