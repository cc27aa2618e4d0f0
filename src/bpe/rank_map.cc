#include "bpe/rank_map.h"

#include <algorithm>


namespace wkz::bpe {

RankMap::RankMap()
    : two_(new Rank[65536]), three_(new Rank[65536]), filter_(new uint64_t[size_t{1} << (kFilterBits - 6)]) {
  std::fill_n(one_, 256, kNoRank);
  std::fill_n(two_.get(), 65536, kNoRank);
  std::fill_n(three_.get(), 65536, kNoRank);
  std::fill_n(filter_.get(), size_t{1} << (kFilterBits - 6), uint64_t{0});
}

void RankMap::insert(std::string_view bytes, Rank rank, std::vector<std::pair<uint64_t, Rank>>& packed) {
  if (!bytes.empty() && bytes.size() <= kMaxPacked) {
    // Every short token is in the packed table, for get_piece; get() keeps
    // its direct tables for the lengths they index.
    const size_t bit = filter_index(pack(bytes));
    filter_[bit >> 6] |= uint64_t{1} << (bit & 63);
    packed.emplace_back(pack(bytes), rank);
    one_two_count_ += bytes.size() <= 2;
  }
  if (bytes.empty()) {
    empty_ = rank;
  } else if (bytes.size() == 1) {
    one_[static_cast<uint8_t>(bytes[0])] = rank;
  } else if (bytes.size() == 2) {
    two_[(size_t{static_cast<uint8_t>(bytes[0])} << 8) | static_cast<uint8_t>(bytes[1])] = rank;
  } else if (bytes.size() == 3 && char3_index(bytes) != kNotChar3) {
    three_[char3_index(bytes)] = rank;
  } else {
    if (bytes.size() > kMaxPacked) {
      const size_t bit = filter_index(filter_key(bytes));
      filter_[bit >> 6] |= uint64_t{1} << (bit & 63);
      rest_.insert_or_assign(std::string(bytes), rank);
    }
  }
}

std::string RankMap::debug_string() const { return "RankMap(rest=" + std::to_string(rest_size()) + ")"; }

}  // namespace wkz::bpe
