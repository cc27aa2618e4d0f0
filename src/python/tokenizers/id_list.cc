#include "python/tokenizers/id_list.h"

#include <cstdlib>
#include <cstring>

#include "python/bind/ref.h"

namespace wkz::py {
namespace {

// A megabyte of text encodes to a quarter of a million ids but only a few
// thousand distinct values; making a new int object for each id cost a third
// of encode_ordinary's time on prose. Ids below 2^18 (every vocabulary here)
// take process-wide int objects, made as ids are first met and kept for the
// life of the process. The interpreter lock guards them.
//
// The objects are made lasting (make_lasting), so a list takes them without
// a count: counting wrote to each distinct id's object, a line of its own,
// which after other work on the core was a miss, and made the line dirty.
// Parts of 250 KB, the peers of the one-core bench run between calls, each
// side in a process of its own: o200k prose 1.22x, multilingual 1.09x;
// Qwen3 multilingual 1.09x, CJK 1.07x, code 1.13x.
//
// They lie in one block, the object of id i at i * kObjectBytes, so that a
// list's items are computed from its ids and nothing is read for them. A
// table of pointers to objects made one by one (2 MiB) was read once per id,
// and after other work on the core half of the conversion's time went in
// waiting on that table's lines. The block is filled a chunk of 128 ids (a
// 4 KiB page) at a time, when an id of the chunk is first met, with copies
// of ints the interpreter made, made lasting; it is not put on huge pages,
// since nothing reads it here, and the first touch of a huge page (zeroed,
// compacted for) made a first short call take milliseconds. Where ints do not
// fit kObjectBytes or cannot be made lasting (a free-threaded build, say),
// every id gets a new int object.
constexpr uint32_t kCachedIds = 1u << 18;
constexpr size_t kObjectBytes = 32;
constexpr unsigned kChunkBits = 7;
constexpr size_t kChunks = kCachedIds >> kChunkBits;

struct IdObjects {
  char* block = nullptr;     // kCachedIds objects; null when the block is not used
  uint64_t made[kChunks / 64] = {};  // bit c: the objects of chunk c are made
  size_t size = 0;           // the bytes of an int below kCachedIds
  // Where every int from 1 to kCachedIds - 1 is these bytes but for its
  // last four, a 32-bit digit holding its value (checked on two of the
  // interpreter's ints), a chunk is filled from them: a chunk of ints made
  // one by one took 2.5 us. Elsewhere each int is copied from one the
  // interpreter makes.
  bool patterned = false;
  alignas(8) unsigned char pattern[kObjectBytes] = {};
};

uint32_t last_word(const void* object, size_t size) {
  uint32_t word;
  std::memcpy(&word, static_cast<const char*>(object) + size - 4, 4);
  return word;
}

IdObjects usable_objects() {
#ifdef Py_GIL_DISABLED
  return {};
#else
  constexpr uint32_t kLowProbe = 1000;
  Ref low = Ref::steal(PyLong_FromUnsignedLong(kLowProbe));
  Ref high = Ref::steal(PyLong_FromUnsignedLong(kCachedIds - 1));
  if (!low || !high) {
    PyErr_Clear();
    return {};
  }
  const PyTypeObject* type = Py_TYPE(low.get());
  IdObjects objects;
  objects.size = static_cast<size_t>(type->tp_basicsize + type->tp_itemsize);
  if (objects.size > kObjectBytes || objects.size < sizeof(PyObject) + 4) return {};
  // The bytes after the count and before the digit: the type and the size.
  constexpr size_t kCount = sizeof(Py_ssize_t);
  objects.patterned = last_word(low.get(), objects.size) == kLowProbe &&
                      last_word(high.get(), objects.size) == kCachedIds - 1 &&
                      std::memcmp(reinterpret_cast<const char*>(low.get()) + kCount,
                                  reinterpret_cast<const char*>(high.get()) + kCount, objects.size - kCount - 4) == 0;
  std::memcpy(objects.pattern, low.get(), objects.size);
  objects.block = static_cast<char*>(std::malloc(kCachedIds * kObjectBytes));  // null: every id a new int
  return objects;
#endif
}

IdObjects& id_objects() {
  static IdObjects objects = usable_objects();
  return objects;
}

// Makes the objects of chunk `chunk`; false (with the error set when one is)
// when one could not be made, after which the block is no longer used.
bool make_chunk(IdObjects& objects, uint32_t chunk) {
  const uint32_t first = chunk << kChunkBits;
  for (uint32_t id = first; id < first + (1u << kChunkBits); ++id) {
    auto* copy = reinterpret_cast<PyObject*>(objects.block + size_t{id} * kObjectBytes);
    if (objects.patterned && id != 0) {
      std::memcpy(static_cast<void*>(copy), objects.pattern, objects.size);
      std::memcpy(reinterpret_cast<char*>(copy) + objects.size - 4, &id, 4);
    } else {
      Ref made = Ref::steal(PyLong_FromUnsignedLong(id));
      if (!made) return false;
      std::memcpy(static_cast<void*>(copy), made.get(), objects.size);
    }
    // The copy starts with the count of the object it was copied from.
    if (!make_lasting(copy)) {
      objects.block = nullptr;  // the chunks made stay alive; none is handed out again
      return false;
    }
  }
  objects.made[chunk / 64] |= uint64_t{1} << (chunk % 64);
  return true;
}

// The object of an id not in a made chunk: the chunk is made first where
// the block is used, else a new int. Null with the error set when neither
// could be had.
PyObject* id_object_slow(IdObjects& objects, uint32_t id) {
  if (objects.block != nullptr && id < kCachedIds) {
    if (make_chunk(objects, id >> kChunkBits)) {
      return reinterpret_cast<PyObject*>(objects.block + size_t{id} * kObjectBytes);
    }
    if (PyErr_Occurred()) return nullptr;
  }
  return PyLong_FromUnsignedLong(id);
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
  IdObjects& objects = id_objects();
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
  // Kept in a register, and read again only after a chunk is made.
  const char* block = objects.block;
  auto made = [&](uint32_t id) { return (objects.made[id >> (kChunkBits + 6)] >> ((id >> kChunkBits) % 64)) & 1; };
  for (size_t i = 0; i < n; ++i) {
    const uint32_t id = ids[i];
    PyObject* item;
    if (id < kCachedIds && block != nullptr && made(id) != 0) [[likely]] {
      item = reinterpret_cast<PyObject*>(const_cast<char*>(block) + size_t{id} * kObjectBytes);
    } else {
      item = id_object_slow(objects, id);
      block = objects.block;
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
