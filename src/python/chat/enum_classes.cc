// The four enumeration classes of wkz_renderers.chat: AuthorKind,
// MessageChannel, ImageFormat and AudioFormat. An object holds a variant id;
// each variant has one shared object, made on first use. The classes have no
// constructor and none of the record surface.
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "chat/enum_schema.h"
#include "python/bind/arguments.h"
#include "python/bind/entry.h"
#include "python/bind/errors.h"
#include "python/bind/ref.h"
#include "python/bind/status_py.h"
#include "python/chat/chat_classes.h"
#include "python/chat/record_class.h"

namespace wkz::py::chat_py {
namespace {

// Each instantiation has its own static, so id 0 of AuthorKind and id 0 of ImageFormat are
// separate objects.
template <class E>
VariantCells<serde::enum_size_v<E>>& variant_cells() {
  static VariantCells<serde::enum_size_v<E>> cells;
  return cells;
}

// data() drops the length, so the schema's name must be followed by a NUL to serve as a C string.
template <class E>
constexpr const char* class_name() {
  return serde::EnumSchema<E>::name.data();
}

// The id is used as an index into the variant names, so an object must hold an id below the
// variant count.
template <class E>
PyObject* enum_name(PyObject* self, void*) {
  return new_str(serde::EnumSchema<E>::variants[enum_id(self)]);
}

PyObject* enum_value(PyObject* self, void*) { return PyLong_FromUnsignedLong(enum_id(self)); }

PyObject* enum_int(PyObject* self) { return PyLong_FromUnsignedLong(enum_id(self)); }

template <class E>
PyObject* enum_repr(PyObject* self) {
  std::string text(serde::EnumSchema<E>::name);
  text += '.';
  text += serde::EnumSchema<E>::variants[enum_id(self)];
  return new_str(text);
}

Py_hash_t enum_hash(PyObject* self) { return static_cast<Py_hash_t>(chat::enum_variant_hash(enum_id(self))); }

// The other operand as a signed 32-bit integer through the interpreter's
// integer conversion, or nothing (its error dropped).
std::optional<int64_t> as_i32(PyObject* other) {
  // Takes ints and objects with __index__; a float such as 1.0 has none and ends up as nothing.
  Ref index = Ref::steal(PyNumber_Index(other));
  if (!index) {
    PyErr_Clear();
    return std::nullopt;
  }
  int overflow = 0;
  long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // -1 is both a valid value and the error result, so PyErr_Occurred has to decide.
  if (overflow != 0 || (value == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return std::nullopt;
  }
  // 2147483648 is one past the range and gives nothing, so the comparison is left to the other
  // operand.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return value;
}

// Compares by id with an object of the same enumeration, or with an integer. An object of another
// enumeration here has nb_int but no nb_index, so as_i32 yields nothing and the answer is
// NotImplemented rather than a match on equal ids.
template <class E>
PyObject* enum_richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  PyTypeObject* type = enum_class<E>().type_object();
  if (!type) return nullptr;
  bool equal = false;
  if (PyObject_TypeCheck(other, type)) {
    equal = enum_id(self) == enum_id(other);
  } else if (auto value = as_i32(other)) {
    equal = static_cast<int64_t>(enum_id(self)) == *value;
  } else {
    Py_RETURN_NOTIMPLEMENTED;
  }
  // Flips the result for !=: ids 1 and 2 give equal false, and with Py_NE the right side is false
  // too, so the answer is True.
  return PyBool_FromLong(equal == (op == Py_EQ));
}

// Gives (from_id, (id,)): for id 2, unpickling calls from_id(2), which returns the shared object
// instead of making another.
template <class E>
PyObject* enum_reduce(PyObject* self, PyObject*) {
  Ref from_id = Ref::steal(public_class_attribute(class_name<E>(), "from_id"));
  if (!from_id) return nullptr;
  // O takes its own reference, so the Ref still releases the one held here; k reads an unsigned
  // long, hence the cast of the 32-bit id.
  return Py_BuildValue("(O(k))", from_id.get(), static_cast<unsigned long>(enum_id(self)));
}

constexpr Arg<int32_t> kId{"id"};
constexpr Arg<std::string> kName{"name"};
constexpr Parameter kFromIdParameters[] = {kId};
constexpr Parameter kFromStrParameters[] = {kName};

template <class E>
PyObject* enum_from_id(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature kSignature{class_name<E>(), "from_id", kFromIdParameters};
  PyObject* slots[1];
  if (!bind_arguments<kSignature>(args, nargs, kwnames, slots)) return nullptr;
  int32_t id = 0;
  if (!kId.convert(slots[0], id)) return nullptr;
  auto value = chat::enum_from_id<E>(id);
  if (!value) {
    PyErr_SetString(PyExc_ValueError, chat::no_enum_matching_text(id).c_str());
    return nullptr;
  }
  return enum_object<E>(static_cast<uint32_t>(*value));
}

template <class E>
PyObject* enum_from_str(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature kSignature{class_name<E>(), "from_str", kFromStrParameters};
  PyObject* slots[1];
  if (!bind_arguments<kSignature>(args, nargs, kwnames, slots)) return nullptr;
  std::string name;
  if (!kName.convert(slots[0], name)) return nullptr;
  auto value = chat::enum_from_str<E>(name);
  // The failed lookup carries a status that becomes the ValueError, while from_id builds its text
  // from the id.
  if (!value) return raise_status_as_value_error(value.error());
  return enum_object<E>(static_cast<uint32_t>(*value));
}

// New objects on every call, unlike every other way of reaching a variant.
template <class E>
PyObject* enum_variants(PyObject*, PyObject*) {
  PyTypeObject* type = enum_class<E>().type_object();
  if (!type) return nullptr;
  constexpr size_t kCount = serde::enum_size_v<E>;
  Ref tuple = Ref::steal(PyTuple_New(kCount));
  if (!tuple) return nullptr;
  for (uint32_t id = 0; id < kCount; ++id) {
    PyObject* item = new_enum_object(type, id);
    if (!item) return nullptr;
    // Takes over the item's reference. If a later item fails, the tuple's Ref releases the items
    // stored so far.
    PyTuple_SET_ITEM(tuple.get(), id, item);
  }
  return tuple.release();
}

// ClassAttribute's make takes no arguments, so the id is fixed as a template argument, giving one
// function per variant.
template <class E, uint32_t Id>
PyObject* make_variant() {
  return enum_object<E>(Id);
}

// The index serves as both name position and id: index 0 pairs the first name with a maker for id
// 0, so the schema's order decides the ids.
template <class E, size_t... I>
constexpr std::array<ClassAttribute, sizeof...(I)> variant_attributes(std::index_sequence<I...>) {
  return {ClassAttribute{serde::EnumSchema<E>::variants[I].data(), &make_variant<E, static_cast<uint32_t>(I)>}...};
}

}  // namespace

template <class E>
TypeCell& enum_class() {
  static const PyMethodDef methods[] = {
      method<enum_from_id<E>>("from_id", "from_id(id)\n--\n\nThe variant whose numeric id is `id`. Raises ValueError for an id no variant has.",
                                         kStaticMethod),
      method<enum_from_str<E>>("from_str", "from_str(name)\n--\n\nThe variant named `name`. Raises ValueError for a name no variant has.",
                                           kStaticMethod),
      method<enum_variants<E>>("variants", "variants()\n--\n\nEvery variant, in id order, as a list.", kStaticMethod),
      method<enum_reduce<E>>("__reduce__", "Pickle support: the variant comes back through from_id with its id."),
  };
  static const PyGetSetDef properties[] = {
      property<enum_name<E>>("name", "Name of the variant, as in the class attribute (read-only)."),
      property<enum_value>("value", "Numeric id of the variant (read-only)."),
  };
  // tp_hash has to accompany tp_richcompare: Python makes a class that defines comparison alone
  // unhashable.
  static const PyType_Slot slots[] = {
      slot<enum_repr<E>>(Py_tp_repr),
      slot<enum_richcompare<E>>(Py_tp_richcompare),
      slot<enum_hash>(Py_tp_hash),
      slot<enum_int>(Py_nb_int),
  };
  static constexpr auto attributes = variant_attributes<E>(std::make_index_sequence<serde::enum_size_v<E>>{});
  // Constructing the cell only stores the record; the variants are made later, in type_object().
  // make_variant can therefore reach enum_class again without entering this static's
  // initialisation a second time.
  static TypeCell cell(ClassSpec{.name = class_name<E>(),
                                 .module = kChatModule,
                                 .basicsize = sizeof(EnumObject),
                                 .dealloc = wrap<dealloc_enum_object>,
                                 .methods = methods,
                                 .properties = properties,
                                 .slots = slots,
                                 .class_attributes = attributes});
  return cell;
}

template <class E>
PyObject* enum_object(uint32_t id) {
  return variant_cells<E>().get(enum_class<E>(), id);
}

// The header only declares these templates, so each enumeration needs both instantiations here;
// without them, other files that use them fail to link.
template TypeCell& enum_class<chat::AuthorKind>();
template TypeCell& enum_class<chat::MessageChannel>();
template TypeCell& enum_class<chat::ImageFormat>();
template TypeCell& enum_class<chat::AudioFormat>();
template PyObject* enum_object<chat::AuthorKind>(uint32_t);
template PyObject* enum_object<chat::MessageChannel>(uint32_t);
template PyObject* enum_object<chat::ImageFormat>(uint32_t);
template PyObject* enum_object<chat::AudioFormat>(uint32_t);

}  // namespace wkz::py::chat_py
