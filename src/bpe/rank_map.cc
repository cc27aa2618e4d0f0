#include "bpe/rank_map.h"

#include <algorithm>

#include <cstring>

namespace wkz::bpe {

namespace {
inline uint64_t mix(uint64_t a, uint64_t b) {
  __uint128_t r = static_cast<__uint128_t>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}
}  // namespace

// Multiply-fold over 8-byte words: token strings are short, and the flat maps
// want every output bit to depend on every input bit (is_avalanching).
size_t StringHash::operator()(std::string_view s) const noexcept {
  constexpr uint64_t k0 = 0xa0761d6478bd642fULL, k1 = 0xe7037ed1a0b428dbULL;
  const char* p = s.data();
  size_t n = s.size();
  uint64_t h = k0 ^ (n * k1);
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = mix(h ^ w, k1);
    p += 8;
    n -= 8;
  }
  uint64_t w = 0;
  std::memcpy(&w, p, n);
  return mix(h ^ w ^ (uint64_t{n} << 56), k0 ^ k1);
}

RankMap::RankMap() : two_(new Rank[65536]) {
  std::fill_n(one_, 256, kNoRank);
  std::fill_n(two_.get(), 65536, kNoRank);
}

void RankMap::insert(std::string_view bytes, Rank rank) {
  if (bytes.size() == 1) {
    one_[static_cast<uint8_t>(bytes[0])] = rank;
  } else if (bytes.size() == 2) {
    two_[(size_t{static_cast<uint8_t>(bytes[0])} << 8) | static_cast<uint8_t>(bytes[1])] = rank;
  } else {
    rest_.insert_or_assign(std::string(bytes), rank);
  }
}

std::string RankMap::debug_string() const { return "RankMap(rest=" + std::to_string(rest_.size()) + ")"; }

}  // namespace wkz::bpe
