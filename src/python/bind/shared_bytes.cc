/*
 * Exports memory owned by one Python object through another, without copying. new_shared_bytes
 * stores the view together with a strong reference to the owner, and the buffer and length slots
 * only read that view.
 */
#include "python/bind/shared_bytes.h"

#include "python/bind/object.h"
#include "python/bind/ref.h"

namespace wkz::py {

namespace {

// The owner is held purely for its lifetime: `bytes` points into memory that is valid only while
// the owner lives.
struct SharedBytesRecord {
  Ref owner;
  std::string_view bytes;
};

int shared_bytes_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  std::string_view bytes = as_object<SharedBytesRecord>(self)->value.bytes;
  // Read-only: a request for a writable view fails with BufferError.
  return PyBuffer_FillInfo(view, self, const_cast<char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size()), 1,
                           flags);
}

Py_ssize_t shared_bytes_length(PyObject* self) {
  return static_cast<Py_ssize_t>(as_object<SharedBytesRecord>(self)->value.bytes.size());
}

}  // namespace

TypeCell& shared_bytes_class() {
  static const PyType_Slot slots[] = {
      slot<shared_bytes_getbuffer>(Py_bf_getbuffer),
      slot<shared_bytes_length>(Py_mp_length),
  };
  static TypeCell cell(ClassSpec{.name = "SharedBytes",
                                 .module = "wkz_renderers._wkz_renderers",
                                 .doc = "Read-only bytes shared with their owner through the buffer protocol.",
                                 .basicsize = sizeof(Object<SharedBytesRecord>),
                                 .dealloc = wrap<dealloc_object<SharedBytesRecord>>,
                                 .slots = slots});
  return cell;
}

PyObject* new_shared_bytes(PyObject* owner, std::string_view bytes) {
  PyTypeObject* type = shared_bytes_class().type_object();
  if (!type) return nullptr;
  return new_object_of_type(type, SharedBytesRecord{Ref::borrow(owner), bytes});
}

}  // namespace wkz::py
