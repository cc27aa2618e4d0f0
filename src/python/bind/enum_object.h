// Objects of enumeration classes and the process-wide cells that hold one
// shared object per variant.
//
//   VariantCells<4>& author_kind_cells() { static VariantCells<4> cells; return cells; }
//   PyObject* author_kind_object(uint32_t id) {   // new reference
//     return author_kind_cells().get(author_kind_class(), id);
//   }
//   static const ClassAttribute kAttributes[] = {{"User", [] { return author_kind_object(0); }}, ...};
//   template <> struct Convert<AuthorKind> : EnumConvert<AuthorKind, author_kind_class, author_kind_object> {};
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "python/bind/errors.h"
#include "python/bind/panic.h"
#include "python/bind/type_object.h"

namespace wkz::py {

// An enumeration object holds its variant id and nothing else: no borrow flag.
struct EnumObject {
  PyObject_HEAD
  uint32_t id;
};

inline uint32_t enum_id(PyObject* self) { return reinterpret_cast<EnumObject*>(self)->id; }

// A new object of the enumeration class with the variant id, made without
// calling a constructor (what variants() hands out). Null with the error set.
PyObject* new_enum_object(PyTypeObject* type, uint32_t id);

// The deallocation entry of an enumeration class: .dealloc = wrap<dealloc_enum_object>.
void dealloc_enum_object(PyObject* self);

// The cell of one variant's shared object. Empty until first asked for, then
// holding the object for the life of the process. A failed creation leaves it
// empty, so the next request tries again.
class VariantCell {
 public:
  // A new reference to the variant's object. A thread that finds another
  // thread making it waits without holding the interpreter lock.
  PyObject* get(TypeCell& enum_class, uint32_t id);

 private:
  std::atomic<PyObject*> object_{nullptr};
  std::mutex mutex_;
  std::condition_variable made_;
  bool making_ = false;
  std::thread::id maker_;
};

template <size_t N>
class VariantCells {
 public:
  PyObject* get(TypeCell& enum_class, uint32_t id) {
    if (id >= N) panic("variant id " + std::to_string(id) + " out of range for " + enum_class.name());
    return cells_[id].get(enum_class, id);
  }

 private:
  std::array<VariantCell, N> cells_;
};

// Field conversion of an enumeration value held as a C++ enum whose values are
// the variant ids: an object of the enumeration class is accepted; a getter
// returns the shared variant object.
template <class Enum, TypeCell& (*Cell)(), PyObject* (*VariantObject)(uint32_t)>
struct EnumConvert {
  static bool from_py(PyObject* object, Enum& out) {
    PyTypeObject* type = Cell().type_object();
    if (!type) return false;
    if (!PyObject_TypeCheck(object, type)) {
      raise_cast_error(object, Cell().name());
      return false;
    }
    out = static_cast<Enum>(enum_id(object));
    return true;
  }
  static PyObject* to_py(Enum value) { return VariantObject(static_cast<uint32_t>(value)); }
  static std::string argument_type() { return Cell().name(); }
};

}  // namespace wkz::py
