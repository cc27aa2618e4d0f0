// Class records and their lazily made class objects.
//
// A class is declared once as a static ClassSpec and owned by a TypeCell,
// normally behind a function so every translation unit sees the same cell:
//
//   TypeCell& text_class() {
//     static TypeCell cell(ClassSpec{
//         .name = "Text", .module = "wkz_renderers.chat",
//         .doc = "Text(text)\n--\n\n",
//         .basicsize = sizeof(Object<TextRecord>),
//         .dealloc = wrap<dealloc_object<TextRecord>>,
//         .constructor = wrap<text_new>,
//         .methods = kTextMethods, .properties = kTextProperties});
//     return cell;
//   }
//
// The class object is built from the record on first use (type_object()),
// held for the life of the process and shared by every user.
#pragma once

#include <span>
#include <string>
#include <thread>
#include <vector>

#include "python/bind/compat.h"

namespace wkz::py {

class TypeCell;

// A class attribute evaluated once, right after the class object is made (the
// variant objects of an enumeration). `make` returns a new reference, or null
// with the Python error set.
struct ClassAttribute {
  const char* name;
  PyObject* (*make)();
};

struct ClassSpec {
  const char* name = nullptr;    // Python name, e.g. "Text"
  const char* module = nullptr;  // __module__, e.g. "wkz_renderers.chat"
  TypeCell& (*base)() = nullptr; // null: object
  // Documentation: "Name(sig)\n--\n\n" + body for a text signature; a text
  // without that header is the docstring as it is; null or "" for none.
  const char* doc = nullptr;
  Py_ssize_t basicsize = 0;
  bool subclassable = false;
  destructor dealloc = nullptr;
  newfunc constructor = nullptr;       // null: calling the class raises TypeError
  vectorcallfunc vectorcall = nullptr; // optional fast path for the constructor (final classes)
  // Each span may end with an end row or not; end rows are dropped.
  std::span<const PyMethodDef> methods = {};
  std::span<const PyGetSetDef> properties = {};
  std::span<const PyType_Slot> slots = {};  // repr, richcompare, hash, len ...
  std::span<const ClassAttribute> class_attributes = {};
};

class TypeCell {
 public:
  explicit TypeCell(ClassSpec spec) : spec_(spec) {}
  TypeCell(const TypeCell&) = delete;
  TypeCell& operator=(const TypeCell&) = delete;

  // The class object (borrowed), made on first use. On failure null with
  // RuntimeError "An error occurred while initializing class {name}" set, the
  // underlying error as its cause; the next call tries again.
  PyTypeObject* type_object();
  // For callers without an error result (object creation, some registration
  // steps): reports the error as unraisable, then panics with
  // "failed to create type object for `{name}`".
  PyTypeObject* type_object_or_panic();

  // Adds a further method table; only from load-time initialisers, before the
  // class object is first made (see MethodTableRegistration).
  void add_methods(std::span<const PyMethodDef> methods);

  const ClassSpec& spec() const { return spec_; }
  // The class's name, as its objects' type names it.
  const char* name() const { return spec_.name; }
  // The class object if already made, else null (no error).
  PyTypeObject* peek() const { return type_; }

 private:
  PyTypeObject* build_class_object();
  bool fill_class_attributes(PyTypeObject* type);

  ClassSpec spec_;
  std::vector<std::span<const PyMethodDef>> extra_methods_;
  PyTypeObject* type_ = nullptr;
  bool attributes_filled_ = false;
  std::vector<std::thread::id> filling_threads_;
};

// Registers a further method table for a class at load time:
//   static MethodTableRegistration reg(message_class, kMessageJsonMethods);
struct MethodTableRegistration {
  MethodTableRegistration(TypeCell& (*cell)(), std::span<const PyMethodDef> methods) {
    cell().add_methods(methods);
  }
};

// Obtains the class object of `cell` and adds it to the module under its Python
// name, appending the name to __all__. 0, or -1 with the error set.
int register_class(PyObject* module, TypeCell& cell);

}  // namespace wkz::py
