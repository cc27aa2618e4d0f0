// Runs of one unit of bytes over and over (spaces, no-break spaces), found
// eight bytes at a time: the split scanner's whitespace pieces and the rank
// map's runs of spaces.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace wkz::bpe {

// Eight bytes of a run of spaces (U+0020) as a load reads them.
inline constexpr uint64_t kEightSpaces = 0x2020202020202020ULL;

// The end of the run at i of one unit of `unit` bytes over and over,
// eight bytes at a time; `eight` is eight bytes of such a run as a load
// reads them.
inline size_t unit_run_end(const uint8_t* s, size_t i, size_t n, uint64_t eight, size_t unit) {
  while (i + 8 <= n) {
    uint64_t x;
    std::memcpy(&x, s + i, 8);
    if (const uint64_t differ = x ^ eight) return i + ((std::countr_zero(differ) >> 3) & ~(unit - 1));
    i += 8;
  }
  while (i + unit <= n && std::memcmp(s + i, &eight, unit) == 0) i += unit;
  return i;
}

}  // namespace wkz::bpe
