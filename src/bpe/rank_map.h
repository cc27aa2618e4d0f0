// RankMap: rank lookup by token bytes. One- and two-byte strings, the bulk of
// all lookups during merging, index two fixed tables; every other length goes
// to a hash map that is skipped entirely when empty.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/unordered/unordered_flat_map.hpp>

namespace wkz::bpe {

using Rank = uint32_t;
// The no-token mark: never a rank, compares above every real rank.
inline constexpr Rank kNoRank = 0xFFFFFFFFu;

// Transparent string hash so maps keyed by std::string accept string_view.
struct StringHash {
  using is_transparent = void;
  using is_avalanching = void;
  size_t operator()(std::string_view s) const noexcept;
};

// Ordinary tokens: bytes -> rank.
using ByteRanks = boost::unordered_flat_map<std::string, Rank, StringHash, std::equal_to<>>;

class RankMap {
 public:
  RankMap();
  RankMap(RankMap&&) noexcept = default;
  RankMap& operator=(RankMap&&) noexcept = default;

  // Builds from any range of (bytes, rank) pairs.
  template <class Map>
  static RankMap from_encoder(const Map& encoder) {
    RankMap map;
    for (const auto& [bytes, rank] : encoder) map.insert(bytes, rank);
    return map;
  }

  // kNoRank when the bytes are no token.
  Rank get(std::string_view bytes) const {
    if (bytes.size() == 1) return one_[static_cast<uint8_t>(bytes[0])];
    if (bytes.size() == 2) return pair(static_cast<uint8_t>(bytes[0]), static_cast<uint8_t>(bytes[1]));
    if (rest_.empty()) return kNoRank;
    auto it = rest_.find(bytes);
    return it == rest_.end() ? kNoRank : it->second;
  }
  std::optional<Rank> find(std::string_view bytes) const {
    Rank r = get(bytes);
    if (r == kNoRank) return std::nullopt;
    return r;
  }
  Rank byte(uint8_t b) const { return one_[b]; }
  Rank pair(uint8_t b0, uint8_t b1) const { return two_[(size_t{b0} << 8) | b1]; }

  size_t rest_size() const { return rest_.size(); }
  // "RankMap(rest=N)"
  std::string debug_string() const;

 private:
  void insert(std::string_view bytes, Rank rank);

  Rank one_[256];
  std::unique_ptr<Rank[]> two_;  // 65,536 entries, index b0 * 256 + b1
  boost::unordered_flat_map<std::string, Rank, StringHash, std::equal_to<>> rest_;
};

}  // namespace wkz::bpe
