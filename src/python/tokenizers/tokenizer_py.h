// The Python tokenizer classes of wkz_renderers.tokenizers: the base class
// `Tokenizer` and its sixteen named subclasses, each object holding one shared
// handle to a process-wide ChatTokenizer.
#pragma once

#include <string>

#include "python/bind/compat.h"
#include "python/bind/type_object.h"
#include "tokenizers/builtin_tokenizers.h"
#include "tokenizers/chat_tokenizer.h"

namespace wkz::py {

using tokenizers::ChatTokenizerHandle;

struct TokenizerRecord {
  ChatTokenizerHandle handle;
};

TypeCell& tokenizer_class();
TypeCell& o200k_base_chat_tokenizer_class();
TypeCell& harmony_tokenizer_class();
TypeCell& qwen3_tokenizer_class();
TypeCell& qwen35_tokenizer_class();
TypeCell& nemotron3_tokenizer_class();
TypeCell& glm_tokenizer_class();
TypeCell& deepseek_v3_tokenizer_class();
TypeCell& deepseek_r1_tokenizer_class();
TypeCell& deepseek_v31_tokenizer_class();
TypeCell& deepseek_v4_tokenizer_class();
TypeCell& deepseek_v41_tokenizer_class();
TypeCell& kimi_k2_thinking_tokenizer_class();
TypeCell& kimi_k2_base_tokenizer_class();
TypeCell& kimi_k2_instruct_tokenizer_class();
TypeCell& kimi_k25_tokenizer_class();
TypeCell& kimi_k26_tokenizer_class();

// A new handle to the tokenizer of a Tokenizer object (any subclass).
ChatTokenizerHandle tokenizer_object_handle(PyObject* tokenizer_object);
// The object itself (borrowed) when it is a Tokenizer; otherwise null with the
// cast error naming 'Tokenizer' set (the caller adds its parameter note).
PyObject* downcast_tokenizer(PyObject* object);

// downcast_tokenizer as the conversion of a tokenizer parameter.
struct TokenizerArgument {
  static bool from_py(PyObject* object, PyObject*& out) {
    out = downcast_tokenizer(object);
    return out != nullptr;
  }
  static std::string argument_type() { return tokenizer_class().name(); }
};

// The result of a built-in accessor as a handle; on failure null with
// ValueError(Status text) set.
template <class T>
ChatTokenizerHandle tokenizer_result_to_py(StatusOr<std::shared_ptr<const T>> result);
ChatTokenizerHandle tokenizer_status_to_py(const Status& status);  // always null, error set

template <class T>
ChatTokenizerHandle tokenizer_result_to_py(StatusOr<std::shared_ptr<const T>> result) {
  if (!result) return tokenizer_status_to_py(result.error());
  return ChatTokenizerHandle(std::move(*result));
}

// A new object of the class in `cell` holding `handle`; on success `*out_handle`
// receives a further handle to the same tokenizer. Null with the error set.
PyObject* new_tokenizer_object(TypeCell& cell, const ChatTokenizerHandle& handle, ChatTokenizerHandle* out_handle);

// The o200k public chat and harmony tokenizers, built from the package data
// file on first use; null with the Python error set on failure.
ChatTokenizerHandle shared_o200k_chat_tokenizer();
ChatTokenizerHandle shared_harmony_tokenizer();

}  // namespace wkz::py
