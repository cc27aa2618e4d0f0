// Token ids to Python lists: the one conversion every encoding method ends in.
#pragma once

#include <cstdint>
#include <span>

#include "python/bind/compat.h"
#include "python/bind/errors.h"
#include "python/tokenizers/str_utf8.h"
#include "tokenizers/chat_tokenizer.h"

namespace wkz::py {

// A new list of int objects holding `ids`; null with the error set.
PyObject* id_list(std::span<const uint32_t> ids);

// The UTF-8 of a call's text (when the str does not hold it) and its ids go
// into buffers each thread keeps from call to call: a fresh vector per call
// came in fresh pages, and the kernel clearing them cost 6-8% of encoding
// prose. A buffer grown beyond this bound is given back after its call, so
// no thread keeps more than twice 4 MiB between calls.
inline constexpr size_t kKeptBufferBytes = size_t{4} << 20;

// Converts `text` (a str; otherwise the cast error with the note naming
// 'text'), runs `encode(utf8, known_nfc, ids)` (a TokenizerResult<void>
// appending to an empty `ids`; known_nfc as str_utf8 gives it, checked only
// with `check_nfc`) and returns the list of the ids, or null with
// ValueError(error text) set. A call made while the thread's buffers are in use (Python code
// run by the list's construction, such as a finalizer that encodes) gets
// buffers of its own.
template <class Encode>
PyObject* encode_to_id_list(PyObject* text, bool check_nfc, Encode&& encode);

// ---- implementation -------------------------------------------------------

struct EncodeBuffers {
  Utf8Buffer text;
  tokenizers::TokenIds ids;
  bool in_use = false;
};
EncodeBuffers& thread_encode_buffers();
PyObject* raise_tokenizer_error(const tokenizers::TokenizerError& error);
void release_grown_buffers(EncodeBuffers& buffers);

template <class Encode>
PyObject* encode_to_id_list(PyObject* text, bool check_nfc, Encode&& encode) {
  EncodeBuffers& shared = thread_encode_buffers();
  EncodeBuffers own;
  EncodeBuffers& buffers = shared.in_use ? own : shared;
  struct InUse {
    EncodeBuffers& buffers;
    explicit InUse(EncodeBuffers& b) : buffers(b) { buffers.in_use = true; }
    ~InUse() {
      release_grown_buffers(buffers);
      buffers.in_use = false;
    }
  } in_use(buffers);
  std::string_view utf8;
  bool known_nfc = false;
  if (!str_utf8(text, buffers.text, utf8, check_nfc, known_nfc)) {
    add_argument_note("text");
    return nullptr;
  }
  buffers.ids.clear();
  auto encoded = encode(utf8, known_nfc, buffers.ids);
  if (!encoded) return raise_tokenizer_error(encoded.error());
  return id_list(buffers.ids);
}

}  // namespace wkz::py
