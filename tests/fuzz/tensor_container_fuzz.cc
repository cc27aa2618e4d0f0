// libFuzzer target for the tensor container reader, run against the real
// libtorch of the project's virtual environment. Every input must give a
// Status or a tensor; a tensor must survive write -> read -> write with the
// same bytes.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>

#include "media/tensor/container.h"
#include "media/torch/stable_abi.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::filesystem::path lib_dir = std::filesystem::path(WKZ_SOURCE_DIR) / ".venv" / "lib";
  for (const auto& entry : std::filesystem::directory_iterator(lib_dir)) {
    auto candidate = entry.path() / "site-packages" / "torch" / "lib" / "libtorch_cpu.so";
    if (std::filesystem::exists(candidate) && dlopen(candidate.c_str(), RTLD_NOW | RTLD_GLOBAL)) break;
  }
  auto bound = wkz::torch_stable::init();
  if (!bound) {
    std::fprintf(stderr, "%s\n", bound.error().to_string().c_str());
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto tensor = wkz::media::tensor_from_container_bytes(std::span<const uint8_t>(data, size));
  if (!tensor) {
    if (tensor.error().canonical() != wkz::CanonicalCode::kInvalidArgument) std::abort();
    return 0;
  }
  auto written = wkz::media::tensor_to_container_bytes(*tensor);
  if (!written) std::abort();  // every dtype the reader makes can be written
  auto again = wkz::media::tensor_from_container_bytes(*written);
  if (!again) std::abort();
  auto rewritten = wkz::media::tensor_to_container_bytes(*again);
  if (!rewritten || *rewritten != *written) std::abort();
  return 0;
}
