#include "bpe/packed_rank_table.h"

namespace wkz::bpe {

PackedRankTable::PackedRankTable(const std::vector<std::pair<uint64_t, Rank>>& entries) {
  if (entries.empty()) return;
  // Three quarters full on average: few lines overflow into the next.
  size_t lines = entries.size() * 4 / (kKeysPerLine * 3) + 1;
  // From a megabyte on, whole 2 MiB pages (table memory puts the block on
  // huge pages only where it spans them whole): the nearest count of pages,
  // one more where that would fill the table past 85%. Keys go in by rank,
  // so the tokens met most often keep their home lines either way. Read at
  // random after other work has run on the core, a table on small pages
  // walks the page tables on most lookups.
  constexpr size_t kLinesPerPage = kHugePageMinBytes / sizeof(Line);
  if (lines >= kLinesPerPage / 2) {
    size_t pages = (lines + kLinesPerPage / 2) / kLinesPerPage;
    if (pages == 0 || entries.size() * 100 > pages * kLinesPerPage * kKeysPerLine * 85) ++pages;
    lines = pages * kLinesPerPage;
  }
  lines_.resize(lines);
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
