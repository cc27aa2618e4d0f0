#include "python/tokenizers/id_list.h"

#include <cstdlib>
#include <cstring>

#include "python/bind/ref.h"

namespace wkz::py {
namespace {

// A megabyte of text encodes to a quarter of a million ids but only a few
// thousand distinct values; making a new int object for each id cost a third
// of encode_ordinary's time on prose. Ids below 2^18 (every vocabulary here)
// take process-wide int objects, kept for the life of the process.
//
// The objects are made lasting (make_lasting), so a list takes them without
// a count: counting wrote to each distinct id's object, a line of its own,
// which after other work on the core was a miss, and made the line dirty.
// Parts of 250 KB, the peers of the one-core bench run between calls, each
// side in a process of its own: o200k prose 1.22x, multilingual 1.09x;
// Qwen3 multilingual 1.09x, CJK 1.07x, code 1.13x.
//
// They lie in one block of 8 MiB, the object of id i at i * kObjectBytes,
// so that a list's items are computed from its ids and nothing is read for
// them: a table of pointers to objects made as ids were first met (2 MiB)
// was read once per id, and after other work on the core half of the
// conversion's time went in waiting on its lines (without it: o200k code
// 1.03x, CJK 1.02x, prose 1.01x). The block is filled whole by the first
// call, in about 3 ms: filled a page at a time as ids were first met, the
// page faults fell on the first calls of a process (its first 250 KB of
// prose 1.8x slower). Where ints do not fit kObjectBytes or cannot be made
// lasting (a free-threaded build, say), every id gets a new int object.
constexpr uint32_t kCachedIds = 1u << 18;
constexpr size_t kObjectBytes = 32;

uint32_t last_word(const void* object, size_t size) {
  uint32_t word;
  std::memcpy(&word, static_cast<const char*>(object) + size - 4, 4);
  return word;
}

// The block of every id's int, or null where it cannot be made.
char* make_id_objects() {
#ifdef Py_GIL_DISABLED
  return nullptr;
#else
  constexpr uint32_t kLowProbe = 1000;
  Ref low = Ref::steal(PyLong_FromUnsignedLong(kLowProbe));
  Ref high = Ref::steal(PyLong_FromUnsignedLong(kCachedIds - 1));
  if (!low || !high) {
    PyErr_Clear();
    return nullptr;
  }
  const PyTypeObject* type = Py_TYPE(low.get());
  const auto size = static_cast<size_t>(type->tp_basicsize + type->tp_itemsize);
  if (size > kObjectBytes || size < sizeof(PyObject) + 4) return nullptr;
  // Where every int from 1 to kCachedIds - 1 is the same bytes but for its
  // last four, a 32-bit digit holding its value (as the two probes show,
  // from the count on), they are copied from one and given their digit;
  // elsewhere each is copied from an int the interpreter makes.
  constexpr size_t kCount = sizeof(Py_ssize_t);
  const bool patterned = last_word(low.get(), size) == kLowProbe &&
                         last_word(high.get(), size) == kCachedIds - 1 &&
                         std::memcmp(reinterpret_cast<const char*>(low.get()) + kCount,
                                     reinterpret_cast<const char*>(high.get()) + kCount, size - kCount - 4) == 0;
  auto* block = static_cast<char*>(std::malloc(kCachedIds * kObjectBytes));
  if (block == nullptr) return nullptr;
  for (uint32_t id = 0; id < kCachedIds; ++id) {
    auto* copy = reinterpret_cast<PyObject*>(block + size_t{id} * kObjectBytes);
    if (patterned && id != 0) {
      std::memcpy(static_cast<void*>(copy), low.get(), size);
      std::memcpy(reinterpret_cast<char*>(copy) + size - 4, &id, 4);
    } else {
      Ref made = Ref::steal(PyLong_FromUnsignedLong(id));
      if (!made) {
        PyErr_Clear();
        std::free(block);
        return nullptr;
      }
      std::memcpy(static_cast<void*>(copy), made.get(), size);
    }
    // The copy starts with the count of the object it was copied from. None
    // has been handed out yet, so a failure can still drop the block.
    if (!make_lasting(copy)) {
      std::free(block);
      return nullptr;
    }
  }
  return block;
#endif
}

// Made by the first call; the interpreter lock guards that.
const char* id_objects() {
  static const char* const block = make_id_objects();
  return block;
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
  const char* const block = id_objects();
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
  for (size_t i = 0; i < n; ++i) {
    const uint32_t id = ids[i];
    PyObject* item;
    if (id < kCachedIds && block != nullptr) [[likely]] {
      item = reinterpret_cast<PyObject*>(const_cast<char*>(block) + size_t{id} * kObjectBytes);
    } else if (item = PyLong_FromUnsignedLong(id); item == nullptr) {
      // The list owns the items written; a zeroed array's rest is empty.
      if constexpr (kListTakesMallocItems) Py_SET_SIZE(list.get(), static_cast<Py_ssize_t>(i));
      return nullptr;
    }
    items[i] = item;
  }
  if constexpr (kListTakesMallocItems) Py_SET_SIZE(list.get(), static_cast<Py_ssize_t>(n));
  return list.release();
}

}  // namespace wkz::py
