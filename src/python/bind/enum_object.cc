#include "python/bind/enum_object.h"

namespace wkz::py {

PyObject* new_enum_object(PyTypeObject* type, uint32_t id) {
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  reinterpret_cast<EnumObject*>(self)->id = id;
  return self;
}

void dealloc_enum_object(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* VariantCell::get(TypeCell& enum_class, uint32_t id) {
  if (PyObject* object = object_.load(std::memory_order_acquire)) return Py_NewRef(object);
  // The class object first: making it fills the class attributes, which are
  // these very variant objects, so this cell may be filled by the time it
  // returns. Asking inside the cell's guard instead would wait for itself.
  PyTypeObject* type = enum_class.type_object();
  if (!type) return nullptr;
  if (PyObject* object = object_.load(std::memory_order_acquire)) return Py_NewRef(object);

  PyThreadState* thread_state = PyEval_SaveThread();
  std::unique_lock lock(mutex_);
  if (making_ && maker_ == std::this_thread::get_id()) {
    lock.unlock();
    PyEval_RestoreThread(thread_state);
    panic(std::string("variant object of ") + enum_class.name() + " requested while it is being made");
  }
  made_.wait(lock, [&] { return !making_; });
  if (PyObject* object = object_.load(std::memory_order_acquire)) {
    lock.unlock();
    PyEval_RestoreThread(thread_state);
    return Py_NewRef(object);
  }
  making_ = true;
  maker_ = std::this_thread::get_id();
  lock.unlock();
  PyEval_RestoreThread(thread_state);

  PyObject* made = new_enum_object(type, id);

  lock.lock();
  if (made) object_.store(made, std::memory_order_release);
  making_ = false;
  lock.unlock();
  made_.notify_all();
  return made ? Py_NewRef(made) : nullptr;
}

}  // namespace wkz::py
