// Reading a table through before a run of random lookups into it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wkz {

// Reads one byte of every 64-byte line of [data, data + bytes), so that the
// lines are in the processor's caches for the lookups that follow. A sweep
// streams them in at memory bandwidth; lookups that find them missing wait
// on most of them one after another.
inline void warm_lines(const void* data, size_t bytes) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint64_t sum = 0;
  for (size_t i = 0; i < bytes; i += 64) sum += p[i];
  // Keeps the loads, whose sum nothing uses.
  asm volatile("" : : "r"(sum));
}

}  // namespace wkz
