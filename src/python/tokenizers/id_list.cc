#include "python/tokenizers/id_list.h"

#include <algorithm>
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
  const size_t n = ids.size();
  // The item array is allocated unzeroed and handed to an empty list
  // (PyList_New zeroes it first, and a quarter of a million ids would write
  // 2 MB twice). Until it is filled the list's size stays 0, so nothing can
  // see items not yet written; on failure the list owns the ones that were.
  if (n > static_cast<size_t>(PY_SSIZE_T_MAX) / sizeof(PyObject*)) return PyErr_NoMemory();
  Ref list = Ref::steal(PyList_New(kListTakesMallocItems ? 0 : static_cast<Py_ssize_t>(n)));
  if (!list) return nullptr;
  if (n == 0) return list.release();
  auto* raw = reinterpret_cast<PyListObject*>(list.get());
  PyObject** items = raw->ob_item;
  if constexpr (kListTakesMallocItems) {
    items = static_cast<PyObject**>(PyMem_Malloc(n * sizeof(PyObject*)));
    if (items == nullptr) return PyErr_NoMemory();
    raw->ob_item = items;
    raw->allocated = static_cast<Py_ssize_t>(n);
  }
  // When other work has run on the core since the last call (the peers of
  // the one-core bench, or a training loop), each distinct id costs two
  // misses in a row: its table entry, then its int object's count. Each
  // entry is asked for kEntryAhead ids before its use and each object
  // kObjectAhead ids before, once its entry is in, so that the misses of
  // hundreds of ids overlap. Parts of 250 KB whose pieces were all cached,
  // a 600 MB read before each call, o200k: prose 1.18x, code 1.17x,
  // multilingual 1.10x, CJK 1.11x, random 1.06x; a distance of 64 ids
  // gained prose only 1.06x.
  constexpr size_t kEntryAhead = 512;
  constexpr size_t kObjectAhead = 256;
  auto entry_of = [&](size_t i) -> PyObject** {
    return table != nullptr && ids[i] < kCachedIds ? &table[ids[i]] : nullptr;
  };
  for (size_t i = 0; i < std::min(n, kEntryAhead); ++i) {
    if (PyObject** entry = entry_of(i)) __builtin_prefetch(entry);
  }
  for (size_t i = 0; i < n; ++i) {
    if (i + kEntryAhead < n) {
      if (PyObject** entry = entry_of(i + kEntryAhead)) __builtin_prefetch(entry);
    }
    if (i + kObjectAhead < n) {
      PyObject** entry = entry_of(i + kObjectAhead);
      if (entry != nullptr && *entry != nullptr) __builtin_prefetch(*entry, 1);
    }
    PyObject** entry = entry_of(i);
    PyObject* item = entry != nullptr ? *entry : nullptr;
    if (item != nullptr) {
      Py_INCREF(item);
    } else {
      item = new_id_object(table, ids[i]);
      if (item == nullptr) {
        // The list owns the items written; a zeroed array's rest is empty.
        if constexpr (kListTakesMallocItems) Py_SET_SIZE(list.get(), static_cast<Py_ssize_t>(i));
        return nullptr;
      }
    }
    items[i] = item;
  }
  if constexpr (kListTakesMallocItems) Py_SET_SIZE(list.get(), static_cast<Py_ssize_t>(n));
  return list.release();
}

}  // namespace wkz::py
