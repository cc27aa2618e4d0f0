// PackedRankTable: ranks of tokens keyed by their bytes packed into integers
// (RankMap's packing): one nonzero word for three to seven bytes, five keys
// and their ranks to a 64-byte line; WidePackedRankTable: two words (the
// first eight bytes, then the rest with the length) for eight to fifteen
// bytes, three to a line. A key lives in the line its hash names (or, when
// that line is full, in the next one with room), so a lookup nearly always
// reads a single line, and that line can be asked for ahead of the lookup
// (prefetch).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/huge_pages.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace wkz::bpe {

// Two words of a wide key; `hi` is never zero in a stored key.
struct WideKey {
  uint64_t lo = 0;
  uint64_t hi = 0;
  bool operator==(const WideKey&) const = default;
};

template <class Key, size_t kKeysPerLine>
class BasicPackedRankTable {
 public:
  using Rank = uint32_t;
  using key_type = Key;
  static constexpr Rank kNoRank = 0xFFFFFFFFu;

  BasicPackedRankTable() = default;
  // Builds from (key, rank) pairs; keys nonzero. A key given twice keeps the
  // last rank.
  explicit BasicPackedRankTable(const std::vector<std::pair<Key, Rank>>& entries);

  Rank find(Key key) const {
    if (lines_.empty()) return kNoRank;
    const Line* line = home(key);
    while (true) {
      // All keys compared at once: where a match sits is random, and a loop
      // stopping at it would mispredict its exit on most lookups.
      uint32_t match = 0;
      for (size_t j = 0; j < kKeysPerLine; ++j) match |= static_cast<uint32_t>(line->keys[j] == key) << j;
      if (match != 0) return line->ranks[std::countr_zero(match)];
      // Slots fill in order: a line with a free slot ends the probe.
      if (line->keys[kKeysPerLine - 1] == Key{}) return kNoRank;
      line = lines_.data() + after(static_cast<size_t>(line - lines_.data()));
    }
  }

#if defined(__x86_64__)
  // find() for code built for AVX2 (the merges): the first four keys of a
  // line compared in one instruction.
  [[gnu::target("avx2"), gnu::always_inline]] Rank find_avx2(Key key) const
    requires(std::is_same_v<Key, uint64_t> && kKeysPerLine == 5)
  {
    if (lines_.empty()) return kNoRank;
    const Line* line = home(key);
    const __m256i wanted = _mm256_set1_epi64x(static_cast<long long>(key));
    while (true) {
      const __m256i four = _mm256_load_si256(reinterpret_cast<const __m256i*>(line->keys));
      const __m256d equal = _mm256_castsi256_pd(_mm256_cmpeq_epi64(four, wanted));
      const auto match =
          static_cast<uint32_t>(_mm256_movemask_pd(equal)) | static_cast<uint32_t>(line->keys[4] == key) << 4;
      if (match != 0) return line->ranks[std::countr_zero(match)];
      if (line->keys[kKeysPerLine - 1] == Key{}) return kNoRank;
      line = lines_.data() + after(static_cast<size_t>(line - lines_.data()));
    }
  }
#endif

  // Asks for the line a lookup of `key` reads first.
  void prefetch(Key key) const {
    if (!lines_.empty()) __builtin_prefetch(home(key));
  }

  size_t size() const { return size_; }

 private:
  struct alignas(64) Line {
    Key keys[kKeysPerLine] = {};  // zero: free
    Rank ranks[kKeysPerLine] = {};
  };
  static_assert(sizeof(Line) == 64);

  static uint64_t hash(uint64_t key) { return key * 0x9E3779B97F4A7C15ull; }
  static uint64_t hash(WideKey key) { return (key.lo ^ std::rotl(key.hi, 29)) * 0x9E3779B97F4A7C15ull; }
  // The hash's high bits scaled to the line count (no power of two needed).
  size_t index(Key key) const {
    const uint64_t h = hash(key);
    return static_cast<size_t>((static_cast<__uint128_t>(h ^ (h >> 29)) * lines_.size()) >> 64);
  }
  const Line* home(Key key) const { return lines_.data() + index(key); }
  // The line a probe goes on to from line i, wrapping around the end.
  size_t after(size_t i) const { return i + 1 == lines_.size() ? 0 : i + 1; }

  std::vector<Line, TableAllocator<Line>> lines_;
  size_t size_ = 0;
};

using PackedRankTable = BasicPackedRankTable<uint64_t, 5>;
using WidePackedRankTable = BasicPackedRankTable<WideKey, 3>;

extern template class BasicPackedRankTable<uint64_t, 5>;
extern template class BasicPackedRankTable<WideKey, 3>;

}  // namespace wkz::bpe
