#include "media/torch/libtorch_failure.h"

#include <cstdio>
#include <new>

namespace wkz::torch_stable {
namespace {

// Pieces of the texts libtorch gives when an allocation fails. Its CPU
// allocator words a refused block as "[enforce fail at alloc_cpu.cpp:N] err ==
// 0. DefaultCPUAllocator: can't allocate memory: you tried to allocate N bytes.
// Error code 12 (Cannot allocate memory)" (older releases: "not enough
// memory"); the MKL FFT as "MKL FFT error: Intel oneMKL DFTI ERROR: Not enough
// memory to allocate ...".
constexpr std::string_view kOutOfMemoryPieces[] = {
    "DefaultCPUAllocator: can't allocate memory",
    "DefaultCPUAllocator: not enough memory",
    "DFTI ERROR: Not enough memory",
    "Could not allocate memory for Tensor SizesAndStrides",
    "Could not allocate memory to change Tensor SizesAndStrides",
};

// Piece by piece under the stream's lock, allocating nothing: memory may be
// exhausted.
void write_exception_text(std::string_view func, std::string_view text) {
  const std::string_view pieces[] = {"wkz_renderers: libtorch exception in ", func, ": ", text, "\n"};
  flockfile(stderr);
  for (std::string_view piece : pieces) fwrite_unlocked(piece.data(), 1, piece.size(), stderr);
  fflush_unlocked(stderr);
  funlockfile(stderr);
}

}  // namespace

bool is_out_of_memory_text(std::string_view text) {
  // What the entry points keep for a std::bad_alloc: its what().
  if (text == "std::bad_alloc") return true;
  for (std::string_view piece : kOutOfMemoryPieces) {
    if (text.find(piece) != std::string_view::npos) return true;
  }
  return false;
}

TorchError libtorch_failure(const char* func, AOTITorchError code) {
  const StableAbiTable& t = table();
  if (t.exception_text) {
    const char* text = t.exception_text();
    std::string_view what = text ? std::string_view(text) : std::string_view();
    if (is_out_of_memory_text(what)) throw std::bad_alloc();
    write_exception_text(func, what);
  }
  return TorchError::call(func, code);
}

}  // namespace wkz::torch_stable
