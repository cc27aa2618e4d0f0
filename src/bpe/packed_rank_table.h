// PackedRankTable: ranks of the tokens of three to seven bytes, keyed by the
// bytes packed into one nonzero integer (RankMap's packing). Five keys and
// their ranks share one 64-byte line, and a key lives in the line its hash
// names (or, when that line is full, in the next one with room), so a lookup
// nearly always reads a single line, and that line can be asked for ahead of
// the lookup (prefetch).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/huge_pages.h"

namespace wkz::bpe {

class PackedRankTable {
 public:
  using Rank = uint32_t;
  static constexpr Rank kNoRank = 0xFFFFFFFFu;

  PackedRankTable() = default;
  // Builds from (key, rank) pairs; keys nonzero. A key given twice keeps the
  // last rank.
  explicit PackedRankTable(const std::vector<std::pair<uint64_t, Rank>>& entries);

  Rank find(uint64_t key) const {
    if (lines_.empty()) return kNoRank;
    const Line* line = home(key);
    while (true) {
      // All five compared at once: where a match sits is random, and a loop
      // stopping at it would mispredict its exit on most lookups.
      uint32_t match = 0;
      for (size_t j = 0; j < kKeysPerLine; ++j) match |= static_cast<uint32_t>(line->keys[j] == key) << j;
      if (match != 0) return line->ranks[std::countr_zero(match)];
      // Slots fill in order: a line with a free slot ends the probe.
      if (line->keys[kKeysPerLine - 1] == 0) return kNoRank;
      line = lines_.data() + after(static_cast<size_t>(line - lines_.data()));
    }
  }

  // Asks for the line a lookup of `key` reads first.
  void prefetch(uint64_t key) const {
    if (!lines_.empty()) __builtin_prefetch(home(key));
  }

  size_t size() const { return size_; }

 private:
  static constexpr size_t kKeysPerLine = 5;
  struct alignas(64) Line {
    uint64_t keys[kKeysPerLine] = {};  // 0: free
    Rank ranks[kKeysPerLine] = {};
    uint32_t unused = 0;
  };
  static_assert(sizeof(Line) == 64);

  // The hash's high bits scaled to the line count (no power of two needed).
  size_t index(uint64_t key) const {
    const uint64_t h = key * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>((static_cast<__uint128_t>(h ^ (h >> 29)) * lines_.size()) >> 64);
  }
  const Line* home(uint64_t key) const { return lines_.data() + index(key); }
  // The line a probe goes on to from line i, wrapping around the end.
  size_t after(size_t i) const { return i + 1 == lines_.size() ? 0 : i + 1; }

  std::vector<Line, TableAllocator<Line>> lines_;
  size_t size_ = 0;
};

}  // namespace wkz::bpe
