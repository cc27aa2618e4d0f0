// PCRE2 reports running out of memory as a null result (a context, match data
// or compiled pattern it could not allocate; non_null_or_bad_alloc turns it
// into std::bad_alloc at the call) or as an error code (below). Other errors
// keep their own handling.
#pragma once

#include <new>

#include "core/alloc/out_of_memory.h"

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

namespace wkz::bpe {

// PCRE2_ERROR_NOMEMORY from a match, PCRE2_ERROR_HEAP_FAILED from compiling.
inline bool is_pcre2_out_of_memory(int code) {
  return code == PCRE2_ERROR_NOMEMORY || code == PCRE2_ERROR_HEAP_FAILED;
}

inline void throw_if_pcre2_out_of_memory(int code) {
  if (is_pcre2_out_of_memory(code)) throw std::bad_alloc();
}

}  // namespace wkz::bpe
