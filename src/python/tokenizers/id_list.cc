#include "python/tokenizers/id_list.h"

#include <cstdlib>

#include "python/bind/ref.h"

namespace wkz::py {
namespace {

// A megabyte of text encodes to a quarter of a million ids but only a few
// thousand distinct values; making a new int object for each id cost a third
// of encode_ordinary's time on prose. Ids below 2^18 (every vocabulary here)
// come from a process-wide table of int objects, filled as ids are first seen
// and kept for the life of the process. The interpreter lock guards it.
constexpr uint32_t kCachedIds = 1u << 18;

PyObject** id_table() {
  static PyObject** const table = static_cast<PyObject**>(std::calloc(kCachedIds, sizeof(PyObject*)));
  return table;
}

PyObject* new_id_object(PyObject** table, uint32_t id) {
  PyObject* made = PyLong_FromUnsignedLong(id);
  if (made == nullptr || table == nullptr || id >= kCachedIds) return made;
  Py_INCREF(made);
  table[id] = made;
  return made;
}

}  // namespace

EncodeBuffers& thread_encode_buffers() {
  thread_local EncodeBuffers buffers;
  return buffers;
}

void release_grown_buffers(EncodeBuffers& buffers) {
  if (buffers.text.capacity > kKeptBufferBytes) buffers.text.release();
  if (buffers.ids.capacity() * sizeof(tokenizers::TokenId) > kKeptBufferBytes) tokenizers::TokenIds().swap(buffers.ids);
}

PyObject* raise_tokenizer_error(const tokenizers::TokenizerError& error) {
  PyErr_SetString(PyExc_ValueError, error.to_string().c_str());
  return nullptr;
}

PyObject* id_list(std::span<const uint32_t> ids) {
  PyObject** const table = id_table();
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list) return nullptr;
  PyObject** items = reinterpret_cast<PyListObject*>(list.get())->ob_item;
  for (size_t i = 0; i < ids.size(); ++i) {
    const uint32_t id = ids[i];
    PyObject* item = table != nullptr && id < kCachedIds ? table[id] : nullptr;
    if (item != nullptr) {
      Py_INCREF(item);
    } else {
      item = new_id_object(table, id);
      if (item == nullptr) return nullptr;
    }
    items[i] = item;
  }
  return list.release();
}

}  // namespace wkz::py
