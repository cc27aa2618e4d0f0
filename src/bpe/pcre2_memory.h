// PCRE2 reports running out of memory as a null result (a context, match data
// or compiled pattern it could not allocate) or an error code; the module's
// allocation failures are all std::bad_alloc, so these are turned into it at
// the call. Other errors keep their own handling.
#pragma once

#include <new>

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

// `made`, or std::bad_alloc when PCRE2 could not allocate it.
template <class T>
T* pcre2_made(T* made) {
  if (made == nullptr) throw std::bad_alloc();
  return made;
}

}  // namespace wkz::bpe
