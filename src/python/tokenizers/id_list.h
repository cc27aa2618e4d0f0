// Token ids to Python lists: the one conversion every encoding method ends in.
#pragma once

#include <cstdint>
#include <span>

#include "python/bind/compat.h"
#include "tokenizers/chat_tokenizer.h"

namespace wkz::py {

// A new list of int objects holding `ids`; null with the error set.
PyObject* id_list(std::span<const uint32_t> ids);

// The ids of one encoding call go into a buffer each thread keeps from call to
// call: a fresh vector per call came in fresh pages, and the kernel clearing
// them cost 6-8% of encoding prose. A buffer grown beyond this bound (a
// million ids) is given back after its call, so no thread keeps more than
// 4 MiB between calls.
inline constexpr size_t kKeptIdBufferBytes = size_t{4} << 20;

// Runs `encode(ids)` (a TokenizerResult<void>, appending to an empty `ids`)
// and returns the list of the ids, or null with ValueError(error text) set.
// A call made while the thread's buffer is in use (Python code run by the
// list's construction, such as a finalizer that encodes) gets a buffer of
// its own.
template <class Encode>
PyObject* encode_to_id_list(Encode&& encode);

// ---- implementation -------------------------------------------------------

struct IdBuffer {
  tokenizers::TokenIds ids;
  bool in_use = false;
};
IdBuffer& thread_id_buffer();
PyObject* raise_tokenizer_error(const tokenizers::TokenizerError& error);

template <class Encode>
PyObject* encode_to_id_list(Encode&& encode) {
  IdBuffer& buffer = thread_id_buffer();
  if (buffer.in_use) {
    tokenizers::TokenIds own;
    auto encoded = encode(own);
    if (!encoded) return raise_tokenizer_error(encoded.error());
    return id_list(own);
  }
  buffer.in_use = true;
  buffer.ids.clear();
  auto encoded = encode(buffer.ids);
  PyObject* list = encoded ? id_list(buffer.ids) : raise_tokenizer_error(encoded.error());
  if (buffer.ids.capacity() * sizeof(tokenizers::TokenId) > kKeptIdBufferBytes) tokenizers::TokenIds().swap(buffer.ids);
  buffer.in_use = false;
  return list;
}

}  // namespace wkz::py
