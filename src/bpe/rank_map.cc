/*
 * Fills the rank tables: the constructor lays out empty direct tables, and insert files each token
 * by length, where get() will look for it. Strings of one to fifteen bytes also gather in the
 * caller's vectors, which from_encoder sorts and builds into tables once every token is in.
 */
#include "bpe/rank_map.h"

#include <algorithm>


namespace wkz::bpe {

RankMap::RankMap(std::shared_ptr<TableArena> arena) : arena_(std::move(arena)) {
  arena_ = TableArena::with_room(std::move(arena_), kDirectTableBytes);
  two_ = static_cast<Rank*>(arena_->take(65536 * sizeof(Rank)));
  three_ = static_cast<Rank*>(arena_->take(65536 * sizeof(Rank)));
  filter_ = static_cast<uint64_t*>(arena_->take((size_t{1} << kFilterBits) / 8));  // zeroed
  // Zeroed entries would read as rank 0, so every slot starts as kNoRank.
  std::fill_n(one_, 256, kNoRank);
  std::fill_n(space_runs_, kSpaceRuns, kNoRank);
  std::fill_n(two_, 65536, kNoRank);
  std::fill_n(three_, 65536, kNoRank);
}

void RankMap::insert(std::string_view bytes, Rank rank, std::vector<std::pair<uint64_t, Rank>>& packed,
                     std::vector<std::pair<WideKey, Rank>>& wide) {
  if (!bytes.empty() && bytes.size() <= kMaxPacked) {
    // Every short token is in the packed table, for get_piece; get() keeps
    // its direct tables for the lengths they index.
    add_to_filter(pack(bytes));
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
    // E4 B8 AD gives 4 << 12 | 0x38 << 6 | 0x2D = 20013.
    three_[char3_index(bytes)] = rank;
  } else {
    if (bytes.size() > kMaxPacked) {
      // get() asks the filter first, so a token left out here would never be found.
      add_to_filter(filter_key(bytes));
      if (bytes.size() <= kMaxWide) {
        wide.emplace_back(wide_key(bytes), rank);
      } else {
        rest_.insert_or_assign(std::string(bytes), rank);
        // get() answers these runs from here without trying rest_; the copy in rest_ keeps
        // rest_size() right.
        if (bytes.size() < kSpaceRuns && is_space_run(bytes)) space_runs_[bytes.size()] = rank;
      }
    }
  }
}

std::string RankMap::debug_string() const { return "RankMap(rest=" + std::to_string(rest_size()) + ")"; }

}  // namespace wkz::bpe
