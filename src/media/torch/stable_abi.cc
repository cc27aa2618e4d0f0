#include "media/torch/stable_abi.h"

#include <dlfcn.h>

namespace wkz::torch_stable {

std::expected<void, std::string> init() {
  constexpr const char* kLibrary = "libtorch_cpu.so";
  // RTLD_NOLOAD: attach only to a copy that is already resident; never load one.
  void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_NOLOAD);
  if (!handle) {
    return std::unexpected(std::string("no resident ") + kLibrary + " found; is `torch` imported in this process?");
  }
  return {};
}

}  // namespace wkz::torch_stable
