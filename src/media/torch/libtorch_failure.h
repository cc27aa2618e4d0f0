// What a failed libtorch entry point tells. The stable entry points catch every
// C++ exception and answer a failure code, so the exception's type is lost. A
// libtorch that exports kExceptionTextSymbol (2.13 on) keeps the exception's
// text for the calling thread and writes nothing; the text is the only way to
// tell an allocation that failed from any other fault. An older libtorch tells
// nothing.
#pragma once

#include <string_view>

#include "media/torch/stable_abi.h"
#include "media/torch/torch_error.h"

namespace wkz::torch_stable {

// Whether an exception text of libtorch's says that memory could not be had:
// its CPU allocator refusing a block, a std::bad_alloc thrown inside libtorch,
// the FFT library out of work memory, a tensor's sizes that could not be stored.
bool is_out_of_memory_text(std::string_view text);

// The failure of the entry point `func`, which answered `code`; call it once
// whatever the call made has been released. When libtorch tells the exception's
// text and the text is an allocation failure, throws std::bad_alloc. Otherwise
// writes "wkz_renderers: libtorch exception in <func>: <text>" to standard
// error, where the error's own text sends the reader, and returns
// TorchError::call(func, code).
TorchError libtorch_failure(const char* func, AOTITorchError code);

}  // namespace wkz::torch_stable
