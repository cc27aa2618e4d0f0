/*
 * Writes the failed size to stderr, then aborts without returning.
 */
#include "core/alloc/allocation_failure.h"

#include <cstdio>
#include <cstdlib>

namespace wkz {

void allocation_failure(size_t bytes) {
  std::fprintf(stderr, "memory allocation of %zu bytes failed\n", bytes);
  std::abort();
}

}  // namespace wkz
