#include "python/tokenizers/id_list.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/huge_pages.h"
#include "python/bind/ref.h"

namespace wkz::py {
namespace {

// A megabyte of text encodes to a quarter of a million ids but only a few
// thousand distinct values; making a new int object for each id cost a third
// of encode_ordinary's time on prose. Ids below 2^18 (every vocabulary here)
// come from a process-wide table of int objects, filled as ids are first seen
// and kept for the life of the process. The interpreter lock guards it.
//
// The objects are made lasting (make_lasting), so a list takes them without
// a count: counting wrote to each distinct id's object, a line of its own,
// which after other work on the core was a miss, and made the line dirty.
// Parts of 250 KB, the peers of the one-core bench run between calls, each
// side in a process of its own: o200k prose 1.22x, multilingual 1.09x;
// Qwen3 multilingual 1.09x, CJK 1.07x, code 1.13x. An object that cannot
// be made lasting is not kept: each id then gets a new one.
constexpr uint32_t kCachedIds = 1u << 18;

// The table is 2 MiB, on one huge page where the kernel allows: on small
// pages, once other work has run on the core, the entries of a call's
// distinct ids sat on hundreds of pages whose translations were gone
// (parts of 250 KB, the peers of the one-core bench run between calls, each
// side in a process of its own: o200k prose 1.04x over 48 parts, code
// 1.02x, Qwen3 multilingual 1.02x).
PyObject** id_table() {
  static PyObject** const table = []() -> PyObject** {
    constexpr size_t kBytes = kCachedIds * sizeof(PyObject*);
    try {
      auto** entries = static_cast<PyObject**>(allocate_table_memory(kBytes));
      std::memset(entries, 0, kBytes);
      return entries;
    } catch (const std::bad_alloc&) {
      return nullptr;  // every id then gets a new int
    }
  }();
  return table;
}

// A new reference to the id's object, kept in the table when it lasts.
PyObject* new_id_object(PyObject** table, uint32_t id) {
  PyObject* made = PyLong_FromUnsignedLong(id);
  if (made == nullptr || table == nullptr || id >= kCachedIds) return made;
  if (make_lasting(made)) table[id] = made;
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
  // the one-core bench, or a training loop), each distinct id's table entry
  // is a miss; each is asked for kEntryAhead ids before its use, so that the
  // misses of hundreds of ids overlap. A distance of 64 ids gained less.
  constexpr size_t kEntryAhead = 512;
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
    PyObject** entry = entry_of(i);
    PyObject* item = entry != nullptr ? *entry : nullptr;
    if (item == nullptr) {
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
