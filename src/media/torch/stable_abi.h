// Attaching to the libtorch that the `torch` package already loaded.
#pragma once

#include <expected>
#include <string>

namespace wkz::torch_stable {

// Binds libtorch's stable C entry points from the resident libtorch_cpu.so.
// Answers at once when already bound. The error is the reason text.
std::expected<void, std::string> init();

}  // namespace wkz::torch_stable
