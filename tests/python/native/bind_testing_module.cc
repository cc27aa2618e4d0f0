// Test-only classes built with the class machinery, one of each kind the
// module uses: a final record class with a constructor (tuple and vectorcall
// forms), fields of every built-in conversion, copy with Ellipsis, methods that
// hold a borrow while Python code runs; a record-valued holder; an enumeration
// with shared variant objects; a two-level thread-bound class; a class whose
// class attribute cannot be made; functions that break an invariant; the
// conversion of native parse-failure kinds; adding a name to a module; and
// BytesLike, which the extension module itself never exposes.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/parse/parse_failure.h"
#include "python/bind/arguments.h"
#include "python/bind/borrow.h"
#include "python/bind/bytes_like.h"
#include "python/bind/convert.h"
#include "python/bind/entry.h"
#include "python/bind/enum_object.h"
#include "python/bind/errors.h"
#include "python/bind/exception_class.h"
#include "python/bind/module_names.h"
#include "python/bind/object.h"
#include "python/bind/panic.h"
#include "python/bind/ref.h"
#include "python/bind/thread_binding.h"
#include "python/bind/type_object.h"
#include "python/parse_errors/kind_object.h"
#include "python/registration.h"

namespace wkz::py {

namespace testing {

// Defines a Python extension module whose classes and functions drive the binding layer from
// Python code. Each class sits behind an accessor holding a function-local static TypeCell, and
// the class is described by a ClassSpec of method, property and attribute tables. Calls arrive
// through those tables, bind their arguments into slots by a Signature, convert the slots into C++
// values, and only then build an object or act. Converters for the enumeration and the sample
// record are specialised between the namespace blocks, ahead of the holder record that nests both.
// At import the interpreter receives the module definition, whose exec slot registers the classes.
constexpr const char* kModule = "wkz_renderers._bind_testing";

// ---- enumeration --------------------------------------------------------

enum class Color : uint32_t { kRed, kGreen, kBlue };
// Indexed by the enum id, so the order must match the enumerators of Color: id 1 reads "Green".
constexpr const char* kColorNames[] = {"Red", "Green", "Blue"};

// Declared ahead of its definition because the pieces form a cycle: color_object needs the class,
// and the class tables need color_object.
TypeCell& color_class();

// One cell per variant, so the count 3 has to grow together with Color, kColorNames, the bound in
// color_from_id and the loop in color_variants.
VariantCells<3>& color_cells() {
  static VariantCells<3> cells;
  return cells;
}

// Goes through the cells rather than creating an object directly. The class attributes,
// color_from_id and the converter for Color share this route. The id is not range-checked here, so
// callers must pass 0 to 2.
PyObject* color_object(uint32_t id) { return color_cells().get(color_class(), id); }

PyObject* color_name(PyObject* self, void*) { return PyUnicode_FromString(kColorNames[enum_id(self)]); }

constexpr Parameter kFromIdParams[] = {{"id", kRequired}};
constexpr Signature kFromId{"Color", "from_id", kFromIdParams};

// Reads the id as a signed number, so that from_id(-1) gets through the conversion and is refused
// by the range check with "No enum matching -1". The cast to unsigned happens only after that
// check.
PyObject* color_from_id(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[1];
  if (!bind_arguments(kFromId, args, nargs, kwnames, slots)) return nullptr;
  int32_t id = 0;
  if (!convert_arg(slots[0], "id", id)) return nullptr;
  if (id < 0 || id > 2) return PyErr_Format(PyExc_ValueError, "No enum matching %d", id);
  return color_object(static_cast<uint32_t>(id));
}

// Builds its objects with new_enum_object and so bypasses the shared cells used by color_object. A
// tuple slot takes over the reference put into it, so the items need no release here. If an item
// cannot be made, the early return leaves the partly filled tuple to its Ref, and CPython tuples
// tolerate slots that are still null.
PyObject* color_variants(PyObject*, PyObject*) {
  PyTypeObject* type = color_class().type_object();
  if (!type) return nullptr;
  Ref tuple = Ref::steal(PyTuple_New(3));
  if (!tuple) return nullptr;
  for (uint32_t id = 0; id < 3; ++id) {
    PyObject* item = new_enum_object(type, id);
    if (!item) return nullptr;
    PyTuple_SET_ITEM(tuple.get(), id, item);
  }
  return tuple.release();
}

TypeCell& color_class() {
  static const PyMethodDef methods[] = {
      method<color_from_id>("from_id", "from_id(id)\n--\n\n", kStaticMethod),
      method<color_variants>("variants", "variants()\n--\n\n", kStaticMethod),
  };
  static const PyGetSetDef properties[] = {property<color_name>("name", nullptr)};
  // Functions instead of ready objects: color_object calls color_class, whose static cell is still
  // being set up at this point. Calling them here would enter that initialisation again.
  static const ClassAttribute attributes[] = {
      {"Red", [] { return color_object(0); }},
      {"Green", [] { return color_object(1); }},
      {"Blue", [] { return color_object(2); }},
  };
  static TypeCell cell(ClassSpec{.name = "Color",
                                 .module = kModule,
                                 .basicsize = sizeof(EnumObject),
                                 .dealloc = wrap<dealloc_enum_object>,
                                 .methods = methods,
                                 .properties = properties,
                                 .class_attributes = attributes});
  return cell;
}

}  // namespace testing

// Has to stand in the namespace of the Convert template, hence the break in the testing namespace.
// It must also precede the code that converts an optional Color, which is the holder class below.
template <>
struct Convert<testing::Color> : EnumConvert<testing::Color, testing::color_class, testing::color_object> {};

namespace testing {

// ---- record class -------------------------------------------------------

struct SampleRecord {
  // The initialisers in this record serve as the constructor defaults: a field whose argument is
  // absent keeps the value given here.
  std::string text;
  uint32_t count = 0;
  bool flag = false;
  // Single precision, unlike ratio: a weight of 0.1 is rounded to the nearest float, so it does
  // not compare equal to the double 0.1 when widened again.
  float weight = 0;
  std::vector<uint32_t> ids;
  std::optional<std::string> note;
  uint64_t big = 0;
  int32_t delta = 0;
  double ratio = 0;
  // Compares member by member in declaration order. A NaN in weight or ratio makes a record
  // unequal even to its own copy.
  bool operator==(const SampleRecord&) const = default;
};

TypeCell& sample_class();

// The position in this table is the slot index that apply_sample_arguments uses. Reordering
// entries here, or in kSampleCopyParams, without changing that function would convert arguments
// into the wrong fields.
constexpr Parameter kSampleParams[] = {
    {"text", kRequired}, {"count", kOptional}, {"flag", kOptional}, {"weight", kOptional}, {"ids", kOptional},
    {"note", kOptional}, {"big", kOptional},   {"delta", kOptional}, {"ratio", kOptional},
};
constexpr Signature kSampleNew{"Sample", "__new__", kSampleParams};

// Converts the given arguments into `record` in parameter order; an absent
// argument (or, when `ellipsis_keeps`, an Ellipsis) keeps the field.
bool apply_sample_arguments(PyObject* const* slots, SampleRecord& record, bool ellipsis_keeps) {
  // A null slot means the argument was not passed. Without ellipsis_keeps an Ellipsis counts as
  // given and goes to the converter like any other value.
  auto given = [&](int i) { return slots[i] && !(ellipsis_keeps && slots[i] == Py_Ellipsis); };
  // Stops at the first conversion that fails, which leaves the earlier fields already overwritten.
  // Callers therefore pass a local record and drop it on false. For copy(text=..., count=7), slot
  // 0 is skipped and keeps the text, slot 1 writes 7, and the null slots after it change nothing.
  return (!given(0) || convert_arg(slots[0], "text", record.text)) &&
         (!given(1) || convert_arg(slots[1], "count", record.count)) &&
         (!given(2) || convert_arg(slots[2], "flag", record.flag)) &&
         (!given(3) || convert_arg(slots[3], "weight", record.weight)) &&
         (!given(4) || convert_arg(slots[4], "ids", record.ids)) &&
         (!given(5) || convert_arg(slots[5], "note", record.note)) &&
         (!given(6) || convert_arg(slots[6], "big", record.big)) &&
         (!given(7) || convert_arg(slots[7], "delta", record.delta)) &&
         (!given(8) || convert_arg(slots[8], "ratio", record.ratio));
}

// The tuple and dict form of the constructor. The Python object is created last, from a complete
// record, so a bad argument never leaves a half-built Sample behind.
PyObject* sample_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* slots[9];
  if (!bind_arguments(kSampleNew, args, kwargs, slots)) return nullptr;
  SampleRecord record;
  if (!apply_sample_arguments(slots, record, false)) return nullptr;
  return new_object_of_type(type, std::move(record));
}

// Must accept the same arguments as sample_new, since both construct a Sample; sharing the
// signature and apply_sample_arguments keeps them in step. The count goes through
// PyVectorcall_NARGS because nargsf can also carry a flag bit that would otherwise be read as a
// huge number of arguments.
PyObject* sample_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  PyObject* slots[9];
  if (!bind_arguments(kSampleNew, args, PyVectorcall_NARGS(nargsf), kwnames, slots)) return nullptr;
  SampleRecord record;
  if (!apply_sample_arguments(slots, record, false)) return nullptr;
  return new_object_of_type(reinterpret_cast<PyTypeObject*>(type), std::move(record));
}

// Same order as kSampleParams, but text is optional too, because copy takes a missing field from
// the original.
constexpr Parameter kSampleCopyParams[] = {
    {"text", kOptional}, {"count", kOptional}, {"flag", kOptional}, {"weight", kOptional}, {"ids", kOptional},
    {"note", kOptional}, {"big", kOptional},   {"delta", kOptional}, {"ratio", kOptional},
};
constexpr Signature kSampleCopy{"Sample", "copy", kSampleCopyParams};

// Bind, borrow shared, then convert: an argument whose conversion writes to
// this very object meets the borrow.
PyObject* sample_copy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[9];
  if (!bind_arguments(kSampleCopy, args, nargs, kwnames, slots)) return nullptr;
  auto* object = as_object<SampleRecord>(self);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  // The changes go into this copy, so the original stays as it was even when a later conversion
  // fails.
  SampleRecord record = object->value;
  if (!apply_sample_arguments(slots, record, true)) return nullptr;
  return new_object(sample_class(), std::move(record));
}

constexpr Parameter kCallbackParams[] = {{"callback", kRequired}};
constexpr Signature kHoldShared{"Sample", "hold_shared", kCallbackParams};
constexpr Signature kHoldExclusive{"Sample", "hold_exclusive", kCallbackParams};

// Runs callback() while holding a borrow of self; returns its result.
PyObject* sample_hold_shared(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[1];
  if (!bind_arguments(kHoldShared, args, nargs, kwnames, slots)) return nullptr;
  // The borrow lives until the function returns, thus through the whole callback, and its
  // destructor runs whether the callback returns a value or raises. Moving it into a narrower
  // scope would defeat the purpose of the method.
  SharedBorrow borrow(as_object<SampleRecord>(self)->borrow);
  if (!borrow) return nullptr;
  return PyObject_CallNoArgs(slots[0]);
}

PyObject* sample_hold_exclusive(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[1];
  if (!bind_arguments(kHoldExclusive, args, nargs, kwnames, slots)) return nullptr;
  // Differs from hold_shared only in the kind of borrow that is held while the callback runs.
  ExclusiveBorrow borrow(as_object<SampleRecord>(self)->borrow);
  if (!borrow) return nullptr;
  return PyObject_CallNoArgs(slots[0]);
}

// Reads the raw flag without taking a borrow, so a callback running under hold_shared or
// hold_exclusive can call it and the reading does not alter the state it reports.
PyObject* sample_borrow_state(PyObject* self, PyObject*) {
  return PyLong_FromSize_t(as_object<SampleRecord>(self)->borrow.raw());
}

TypeCell& sample_class() {
  using R = SampleRecord;
  static const PyMethodDef methods[] = {
      method<sample_copy>("copy",
                          "copy(self, text=..., count=..., flag=..., weight=..., ids=..., note=..., big=..., "
                          "delta=..., ratio=...)\n--\n\n"),
      method<sample_hold_shared>("hold_shared", nullptr),
      method<sample_hold_exclusive>("hold_exclusive", nullptr),
      method<sample_borrow_state>("_borrow_state", nullptr),
  };
  // The ratio field is the read-only one: a new value for it goes in through the constructor or
  // copy, not by assignment.
  static const PyGetSetDef properties[] = {
      field<R, &R::text>("text", nullptr, kWritable),     field<R, &R::count>("count", nullptr, kWritable),
      field<R, &R::flag>("flag", nullptr, kWritable),     field<R, &R::weight>("weight", nullptr, kWritable),
      field<R, &R::ids>("ids", nullptr, kWritable),       field<R, &R::note>("note", nullptr, kWritable),
      field<R, &R::big>("big", nullptr, kWritable),       field<R, &R::delta>("delta", nullptr, kWritable),
      field<R, &R::ratio>("ratio", nullptr, kReadOnly),
  };
  static const PyType_Slot slots[] = {slot<record_richcompare<R, sample_class>>(Py_tp_richcompare)};
  static TypeCell cell(ClassSpec{
      .name = "Sample",
      .module = kModule,
      .doc = "Sample(text, count=0, flag=False, weight=0.0, ids=..., note=None, big=0, delta=0, ratio=0.0)\n--\n\n",
      .basicsize = sizeof(Object<R>),
      .dealloc = wrap<dealloc_object<R>>,
      .constructor = wrap<sample_new>,
      .vectorcall = wrap<sample_vectorcall>,
      .methods = methods,
      .properties = properties,
      .slots = slots});
  return cell;
}

}  // namespace testing

// Lets a SampleRecord be a field of another record and an element of a list, both of which
// HolderRecord relies on.
template <>
struct Convert<testing::SampleRecord> : RecordConvert<testing::SampleRecord, testing::sample_class> {};

namespace testing {

// ---- a record holding a record and an enumeration -------------------------

struct HolderRecord {
  // Held as a C++ value, not as a reference to the Python object, so the holder owns its own
  // record apart from the Sample passed in.
  SampleRecord sample;
  std::optional<Color> color;
  std::vector<SampleRecord> samples;
};

constexpr Parameter kHolderParams[] = {{"sample", kRequired}, {"color", kOptional}, {"samples", kOptional}};
constexpr Signature kHolderNew{"Holder", "__new__", kHolderParams};

PyObject* holder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* slots[3];
  if (!bind_arguments(kHolderNew, args, kwargs, slots)) return nullptr;
  HolderRecord record;
  // The first slot is used without a null test because its parameter is required and binding has
  // already succeeded. The other two are null when omitted, which leaves the color empty and the
  // list without elements.
  if (!convert_arg(slots[0], "sample", record.sample) || (slots[1] && !convert_arg(slots[1], "color", record.color)) ||
      (slots[2] && !convert_arg(slots[2], "samples", record.samples)))
    return nullptr;
  return new_object_of_type(type, std::move(record));
}

TypeCell& holder_class() {
  using R = HolderRecord;
  static const PyGetSetDef properties[] = {
      field<R, &R::sample>("sample", nullptr, kWritable),
      field<R, &R::color>("color", nullptr, kWritable),
      field<R, &R::samples>("samples", nullptr, kWritable),
  };
  static TypeCell cell(ClassSpec{.name = "Holder",
                                 .module = kModule,
                                 .doc = "Holder(sample, color=None, samples=...)\n--\n\nHolds a sample.",
                                 .basicsize = sizeof(Object<R>),
                                 .dealloc = wrap<dealloc_object<R>>,
                                 .constructor = wrap<holder_new>,
                                 .properties = properties});
  return cell;
}

// ---- a subclassable base without constructor, and a plain docstring ---------

TypeCell& open_base_class() {
  // The only class spec here that sets subclassable. The size must fit Object<HolderRecord>,
  // because the deallocator treats instances as that type.
  static TypeCell cell(ClassSpec{.name = "OpenBase",
                                 .module = kModule,
                                 .doc = "A base Python code may derive from.",
                                 .basicsize = sizeof(Object<HolderRecord>),
                                 .subclassable = true,
                                 .dealloc = wrap<dealloc_object<HolderRecord>>});
  return cell;
}

// ---- thread-bound class with two levels -----------------------------------

constexpr const char* kBoundBaseName = "_wkz_bind_testing::BoundBase";
// The two names go with the two levels: each check or drop has to pass the name belonging to the
// level it is called on.
constexpr const char* kBoundName = "_wkz_bind_testing::Bound";

// The Python header comes first so that a PyObject pointer can be cast to this struct. The two
// levels are separate members, each checked and dropped on its own.
struct BoundObject {
  PyObject_HEAD
  BorrowFlag borrow;
  ThreadBoundLevel<std::string> base;
  ThreadBoundLevel<std::vector<int>> own;
};

// Takes no arguments. The slot array has one element because C++ has no zero-length arrays, and
// the span of length 0 tells the binder that there is nothing to fill.
PyObject* bound_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Signature kSignature{"Bound", "__new__"};
  PyObject* slots[1];
  if (!bind_arguments(kSignature, args, kwargs, std::span<PyObject*>(slots, 0))) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  auto* object = reinterpret_cast<BoundObject*>(self);
  // Constructed in place because tp_alloc hands out zero-filled memory and runs no C++
  // constructors.
  new (&object->borrow) BorrowFlag();
  object->base.emplace("base");
  object->own.emplace(std::vector<int>{1, 2, 3});
  return self;
}

// A member of the family level: own level first, then the base level.
PyObject* bound_touch(PyObject* self, PyObject*) {
  auto* object = reinterpret_cast<BoundObject*>(self);
  // Both checks come before the borrow, so the borrow flag is not touched until they have passed.
  // For an object made by bound_new the result is 3, the size of the vector {1, 2, 3}.
  object->own.check(kBoundName);
  object->base.check(kBoundBaseName);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  return PyLong_FromSize_t(object->own.get().size());
}

// A member of the base level only.
PyObject* bound_base_name(PyObject* self, PyObject*) {
  auto* object = reinterpret_cast<BoundObject*>(self);
  object->base.check(kBoundBaseName);
  SharedBorrow borrow(object->borrow);
  if (!borrow) return nullptr;
  return Convert<std::string>::to_py(object->base.get());
}

// Drops the levels in the reverse of the order in which bound_new fills them. The type is read
// before tp_free because self is gone afterwards, and it is released last because an instance of a
// heap type owns a reference to its type.
void bound_dealloc(PyObject* self) {
  auto* object = reinterpret_cast<BoundObject*>(self);
  object->own.drop(kBoundName);
  object->base.drop(kBoundBaseName);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

TypeCell& bound_class() {
  static const PyMethodDef methods[] = {
      method<bound_touch>("touch", nullptr),
      method<bound_base_name>("base_name", nullptr),
  };
  static TypeCell cell(ClassSpec{.name = "Bound",
                                 .module = kModule,
                                 .doc = "Bound()\n--\n\n",
                                 .basicsize = sizeof(BoundObject),
                                 .dealloc = wrap<bound_dealloc>,
                                 .constructor = wrap<bound_new>,
                                 .methods = methods});
  return cell;
}

// ---- a class whose class attribute cannot be made --------------------------

TypeCell& broken_class() {
  // The factory follows the CPython convention for failure, an exception set and null returned, so
  // that the error has to travel out through the making of the class.
  static const ClassAttribute attributes[] = {{"Value", []() -> PyObject* {
                                                 PyErr_SetString(PyExc_ValueError, "no value today");
                                                 return nullptr;
                                               }}};
  static TypeCell cell(ClassSpec{.name = "Broken",
                                 .module = kModule,
                                 .basicsize = sizeof(EnumObject),
                                 .dealloc = wrap<dealloc_enum_object>,
                                 .class_attributes = attributes});
  return cell;
}

// ---- module functions ------------------------------------------------------

PyObject* get_broken_class(PyObject*, PyObject*) {
  // Handles a null type by returning null itself, the ordinary route for a class that cannot be
  // made. The type is returned with a new reference because the caller will own the result.
  PyTypeObject* type = broken_class().type_object();
  return type ? Py_NewRef(reinterpret_cast<PyObject*>(type)) : nullptr;
}

// Asks for the same class through the accessor that panics, where get_broken_class passes the
// failure on as null.
PyObject* new_broken_object(PyObject*, PyObject*) { return new_enum_object(broken_class().type_object_or_panic(), 0); }

constexpr Parameter kMessageParams[] = {{"message", kRequired}};
constexpr Signature kPanicWith{nullptr, "panic_with", kMessageParams};

// The message is converted first, so an argument of the wrong type ends as a plain conversion
// error. There is no return after panic, so this relies on panic not returning.
PyObject* panic_with(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[1];
  if (!bind_arguments(kPanicWith, args, nargs, kwnames, slots)) return nullptr;
  std::string message;
  if (!convert_arg(slots[0], "message", message)) return nullptr;
  panic(message);
}

PyObject* throw_cpp_exception(PyObject*, PyObject*) { throw std::runtime_error("a C++ exception escaped"); }

// An int does not derive from std::exception, so a handler for that type does not match it;
// throw_cpp_exception covers the case that does.
PyObject* throw_unknown(PyObject*, PyObject*) { throw 42; }

PyObject* internal_failure(PyObject*, PyObject*) {
  PyObject* type = internal_failure_type();
  return type ? Py_NewRef(type) : nullptr;
}

constexpr Parameter kCallbackParams2[] = {{"callback", kRequired}};
constexpr Signature kCallThrough{nullptr, "call_through", kCallbackParams2};

// Calls callback(); an internal failure raised there continues as a broken
// invariant of this call.
PyObject* call_through(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[1];
  if (!bind_arguments(kCallThrough, args, nargs, kwnames, slots)) return nullptr;
  PyObject* result = PyObject_CallNoArgs(slots[0]);
  // Called only when the callback failed, while its exception is still pending. If this call
  // returns, the null result goes on to the caller.
  if (!result) continue_internal_failure_from_python();
  return result;
}

constexpr Parameter kBindParams[] = {{"a", kRequired}, {"b", kRequired}, {"c", kOptional}, {"d", kOptional}};
constexpr Parameter kBindKeywordOnly[] = {{"k", kRequired}, {"m", kOptional}};
// The 1 makes the first parameter positional-only. The four ordinary parameters and the two
// keyword-only ones need six slots in all, so bind_probe(1, 2, k=3) gives (1, 2, None, None, 3,
// None).
constexpr Signature kBindProbe{nullptr, "bind_probe", kBindParams, 1, kBindKeywordOnly};

// Binds (a, /, b, c=None, d=None, *, k, m=None) and returns the bound slots
// as a tuple (None for an absent one).
PyObject* bind_probe(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[6];
  if (!bind_arguments(kBindProbe, args, nargs, kwnames, slots)) return nullptr;
  Ref tuple = Ref::steal(PyTuple_New(6));
  if (!tuple) return nullptr;
  // The slots hold borrowed references while the tuple takes ownership of what it stores, hence
  // the new reference. An omitted argument and an explicit None look the same in the result.
  for (int i = 0; i < 6; ++i) PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(slots[i] ? slots[i] : Py_None));
  return tuple.release();
}

constexpr Parameter kMakeKindParams[] = {{"variant", kRequired}, {"fields", kOptional}};
constexpr Signature kMakeKind{nullptr, "make_kind", kMakeKindParams};

// make_kind(variant, fields=()): the parse-error kind object of a native kind
// named by its variant, with the variant's fields in declared order.
PyObject* make_kind(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[2];
  if (!bind_arguments(kMakeKind, args, nargs, kwnames, slots)) return nullptr;
  std::string variant;
  if (!convert_arg(slots[0], "variant", variant)) return nullptr;
  // Borrowed pointers, valid because the caller's argument keeps the tuple alive during the call.
  std::vector<PyObject*> fields;
  if (slots[1]) {
    // Tuple subclasses pass this test; a list is refused with a cast error.
    if (!PyTuple_Check(slots[1])) return raise_cast_error(slots[1], "tuple");
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(slots[1]); ++i) fields.push_back(PyTuple_GET_ITEM(slots[1], i));
  }
  // These readers return false in two different ways: an index past the end sets no exception,
  // while a failed conversion may have set one. The bad helper below tells the two apart.
  auto text = [&](size_t i, std::string& out) {
    return i < fields.size() && Convert<std::string>::from_py(fields[i], out);
  };
  auto u32 = [&](size_t i, uint32_t& out) { return i < fields.size() && Convert<uint32_t>::from_py(fields[i], out); };
  auto u64 = [&](size_t i, uint64_t& out) { return i < fields.size() && Convert<uint64_t>::from_py(fields[i], out); };
  // Keeps an exception that is already set and supplies a ValueError otherwise. With ("name",) for
  // ToolSchemaWrongType, field 0 converts, field 1 does not exist, and the message is "wrong
  // fields for the variant". Surplus fields are not looked at and cause no error.
  auto bad = [&]() -> PyObject* {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "wrong fields for the variant");
    return nullptr;
  };
  using S = StructureFailure;
  using C = ContentFailure;
  // Only a starting value, since the kind must hold something: each recognised branch assigns its
  // own, and the others return early.
  ParseFailureKind kind{ParseFailureKind::Value{ParseFailureKind::EmptyResponse{}}};
  if (variant == "MissingMessageHeader") {
    S::MissingMessageHeader f;
    // The index given to each reader is the field's position in the caller's tuple, here the token
    // number first and its text second. The filled struct is then wrapped in its failure family
    // before it becomes the kind.
    if (!u32(0, f.got_token) || !text(1, f.got_debug)) return bad();
    kind.value = S{f};
  } else if (variant == "UnterminatedStructure") {
    kind.value = S{S::UnterminatedStructure{}};
  } else if (variant == "InternalState") {
    S::InternalState f;
    if (!text(0, f.detail)) return bad();
    kind.value = S{f};
  } else if (variant == "InvalidTokenInDuplexFrame") {
    S::InvalidTokenInDuplexFrame f;
    if (!u32(0, f.got_token) || !text(1, f.got_debug) || !text(2, f.entered_via)) return bad();
    kind.value = S{f};
  } else if (variant == "DuplexFrameTooLong") {
    S::DuplexFrameTooLong f;
    if (!u64(0, f.accumulated_tokens) || !u64(1, f.max_allowed) || !text(2, f.entered_via)) return bad();
    kind.value = S{f};
  } else if (variant == "UnterminatedContent") {
    kind.value = C{C::UnterminatedContent{}};
  } else if (variant == "JsonSyntax" || variant == "JsonIncomplete" || variant == "Utf8Content" ||
             variant == "InvalidXml") {
    // These variants carry a single string, so it is read once. The comparisons below exclude one
    // another and exactly one of them assigns the kind.
    std::string detail;
    if (!text(0, detail)) return bad();
    if (variant == "JsonSyntax") kind.value = C{C::JsonSyntax{detail}};
    if (variant == "JsonIncomplete") kind.value = C{C::JsonIncomplete{detail}};
    if (variant == "Utf8Content") kind.value = C{C::Utf8Content{detail}};
    if (variant == "InvalidXml") kind.value = C{C::InvalidXml{detail}};
  } else if (variant == "ToolSchemaMissingField") {
    C::ToolSchemaMissingField f;
    if (!text(0, f.field)) return bad();
    kind.value = C{f};
  } else if (variant == "ToolSchemaWrongType") {
    C::ToolSchemaWrongType f;
    if (!text(0, f.field) || !text(1, f.expected)) return bad();
    kind.value = C{f};
  } else if (variant == "ToolSchemaInvalidValue") {
    C::ToolSchemaInvalidValue f;
    if (!text(0, f.field) || !text(1, f.detail)) return bad();
    kind.value = C{f};
  } else if (variant == "UnknownContentType" || variant == "UnknownSelfClosingTag") {
    // Same scheme as above for the two variants that carry just a tag.
    std::string tag;
    if (!text(0, tag)) return bad();
    if (variant == "UnknownContentType") kind.value = C{C::UnknownContentType{tag}};
    if (variant == "UnknownSelfClosingTag") kind.value = C{C::UnknownSelfClosingTag{tag}};
  } else if (variant == "EmptyResponse") {
    kind.value = ParseFailureKind::EmptyResponse{};
  } else if (variant == "Other") {
    std::string detail;
    if (!text(0, detail)) return bad();
    kind.value = ParseFailureKind::Other{detail};
  } else {
    // PyErr_Format returns null after setting the exception, so its result can be returned
    // directly.
    return PyErr_Format(PyExc_ValueError, "unknown variant %s", variant.c_str());
  }
  return parse_failure_kind_object(std::move(kind));
}

// Not among the classes that exec_module registers; Python code reaches the exception class by
// calling lazy_error.
ExceptionClassCell& lazy_error_cell() {
  static ExceptionClassCell cell("wkz_renderers._bind_testing.LazyError", PyExc_ValueError);
  return cell;
}

PyObject* lazy_error(PyObject*, PyObject*) { return Py_NewRef(lazy_error_cell().get()); }

constexpr Parameter kUnpickleParams[] = {{"x", kRequired}};
constexpr Signature kByteLength{nullptr, "byte_length", kUnpickleParams};

PyObject* byte_length(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[1];
  if (!bind_arguments(kByteLength, args, nargs, kwnames, slots)) return nullptr;
  // The view does not own its bytes, so it must not outlive the argument. Here it is used for its
  // size before the call returns: b"abc" gives 3.
  std::string_view bytes;
  if (!convert_arg_with(slots[0], "x", bytes, bytes_view)) return nullptr;
  return PyLong_FromSize_t(bytes.size());
}

constexpr Parameter kAddNameParams[] = {{"module", kRequired}, {"name", kRequired}, {"value", kRequired}};
constexpr Signature kAddName{nullptr, "add_name", kAddNameParams};

// add_name(module, name, value): adds the name as module start-up does, on any
// object standing in for the module.
PyObject* add_name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[3];
  if (!bind_arguments(kAddName, args, nargs, kwnames, slots)) return nullptr;
  std::string name;
  if (!convert_arg(slots[1], "name", name)) return nullptr;
  if (add_to_module(slots[0], name.c_str(), slots[2]) < 0) return nullptr;
  Py_RETURN_NONE;
}

// Returns 0 or a negative number as an exec slot must, and stops at the first class that fails,
// which makes the import fail. The guard surrounds the body because no C++ exception may unwind
// into the interpreter.
int exec_module(PyObject* module) {
  return guard<int>([&] {
    // Holds accessors instead of cells, so a cell is first built when its turn comes in the loop.
    // The broken class is left out and is handed out by get_broken_class instead.
    TypeCell& (*const classes[])() = {sample_class,    holder_class, color_class,
                                      open_base_class, bound_class,  bytes_like_class};
    for (auto cell : classes)
      if (register_class(module, cell()) < 0) return -1;
    return register_parse_error_classes(module);
  });
}

// CPython walks this table until it meets the end marker, so new entries must go before
// kMethodEnd.
const PyMethodDef kFunctions[] = {
    method<get_broken_class>("broken_class", nullptr),
    method<new_broken_object>("new_broken_object", nullptr),
    method<panic_with>("panic_with", "panic_with(message)\n--\n\n"),
    method<throw_cpp_exception>("throw_cpp_exception", nullptr),
    method<throw_unknown>("throw_unknown", nullptr),
    method<internal_failure>("internal_failure", nullptr),
    method<call_through>("call_through", nullptr),
    method<bind_probe>("bind_probe", nullptr),
    method<make_kind>("make_kind", nullptr),
    method<lazy_error>("lazy_error", nullptr),
    method<byte_length>("byte_length", nullptr),
    method<add_name>("add_name", nullptr),
    kMethodEnd,
};

// An exec slot selects multi-phase initialisation: the interpreter creates the module object first
// and then passes it to exec_module. The zero entry ends the list.
PyModuleDef_Slot module_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)}, {0, nullptr}};

// The size 0 means no per-module state; the type cells are C++ statics shared by the whole
// process. The module name differs from kModule, which is the name given to the classes.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_wkz_bind_testing", nullptr, 0, const_cast<PyMethodDef*>(kFunctions), module_slots,
    nullptr,               nullptr,             nullptr,
};

}  // namespace testing
}  // namespace wkz::py

// Returns the definition, not a finished module, and leaves creation and execution to the
// interpreter. The import system looks up PyInit_ followed by the module name, so the double
// underscore is needed, and the visibility attribute keeps the symbol exported when the build
// hides symbols by default.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__wkz_bind_testing() {
  return PyModuleDef_Init(&wkz::py::testing::module_def);
}
