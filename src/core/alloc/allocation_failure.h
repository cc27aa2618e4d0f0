#pragma once

#include <cstddef>

namespace wkz {

// A null block from the hook is fatal for the module's containers: prints
// "memory allocation of N bytes failed" to stderr and aborts. Never retries.
[[noreturn]] void allocation_failure(size_t bytes);

}  // namespace wkz
