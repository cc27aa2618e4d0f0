/*
 * Converts the two span fields that need a Python form of their own: token ids are copied out into
 * a new list, and dmel tensors pass through the shared tensor helpers in both directions.
 */
#include "python/spans/span_field_convert.h"

#include "python/bind/errors.h"
#include "python/bind/ref.h"
#include "python/media/tensor_py.h"

namespace wkz::py {

PyObject* Convert<spans::TokenIds>::to_py(const spans::TokenIds& ids) {
  auto view = ids.view();
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(view.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < view.size(); ++i) {
    PyObject* item = PyLong_FromUnsignedLong(view[i]);
    if (!item) return nullptr;
    // The list takes over the item's reference. If an earlier item failed, the unfilled slots are
    // still null, which list deallocation accepts.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

bool Convert<spans::DmelTensorHandle>::from_py(PyObject* object, spans::DmelTensorHandle& out) {
  auto tensor = concurrent_tensor_extract(object);
  if (!tensor) return false;
  // `out` is written only after extraction succeeds, so a refused object leaves it untouched.
  out = spans::make_dmel_tensor(std::move(*tensor));
  return true;
}

PyObject* Convert<spans::DmelTensorHandle>::to_py(const spans::DmelTensorHandle& handle) {
  return concurrent_tensor_into_python(dmel_tensor_or_default(handle));
}

}  // namespace wkz::py
