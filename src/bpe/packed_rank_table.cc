#include "bpe/packed_rank_table.h"

namespace wkz::bpe {

PackedRankTable::PackedRankTable(const std::vector<std::pair<uint64_t, Rank>>& entries) {
  if (entries.empty()) return;
  // Three quarters full on average: few lines overflow into the next.
  lines_.resize(entries.size() * 4 / (kKeysPerLine * 3) + 1);
  for (const auto& [key, rank] : entries) {
    for (size_t i = index(key);; i = after(i)) {
      Line& line = lines_[i];
      size_t j = 0;
      while (j < kKeysPerLine && line.keys[j] != 0 && line.keys[j] != key) ++j;
      if (j < kKeysPerLine) {
        size_ += line.keys[j] == 0;
        line.keys[j] = key;
        line.ranks[j] = rank;
        break;
      }
    }
  }
}

}  // namespace wkz::bpe
