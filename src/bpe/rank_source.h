// Rank sources for the merge algorithms: the same merge code runs over the
// RankMap (two-byte pairs by direct indexing) or over the plain encoder map.
#pragma once

#include <string_view>

#include "bpe/rank_map.h"

namespace wkz::bpe {

struct RankMapSource {
  const RankMap& map;
  Rank get(std::string_view bytes) const { return map.get(bytes); }
#if defined(__x86_64__)
  [[gnu::target("avx2"), gnu::always_inline]]  // as RankMap::get_padded
#endif
  Rank get_padded(const char* p, size_t n) const { return map.get_padded(p, n); }
  Rank byte(uint8_t b) const { return map.byte(b); }
  Rank pair(uint8_t b0, uint8_t b1) const { return map.pair(b0, b1); }
};

struct EncoderSource {
  const ByteRanks& map;
  Rank get(std::string_view bytes) const {
    if (map.empty()) return kNoRank;
    auto it = map.find(bytes);
    return it == map.end() ? kNoRank : it->second;
  }
  Rank get_padded(const char* p, size_t n) const { return get(std::string_view(p, n)); }
  Rank byte(uint8_t b) const {
    const char one = static_cast<char>(b);
    return get(std::string_view(&one, 1));
  }
  Rank pair(uint8_t b0, uint8_t b1) const {
    const char two[2] = {static_cast<char>(b0), static_cast<char>(b1)};
    return get(std::string_view(two, 2));
  }
};

}  // namespace wkz::bpe
