#include "bpe/packed_rank_table.h"

namespace wkz::bpe {

template <class Key, size_t kKeysPerLine>
BasicPackedRankTable<Key, kKeysPerLine>::BasicPackedRankTable(const std::vector<std::pair<Key, Rank>>& entries) {
  if (entries.empty()) return;
  // Three quarters full on average: few lines overflow into the next.
  size_t lines = entries.size() * 4 / (kKeysPerLine * 3) + 1;
  // Table memory lies on huge pages only where it spans them whole. A table
  // a little short of whole 2 MiB pages is grown to them (at most a quarter
  // more room): read at random after other work has run on the core, it
  // costs a page walk on most lookups on small pages. Qwen3's 1.8 MB, on
  // unseen text with the caches flushed between parts: prose 1.06x, code
  // 1.03x. Filling whole pages by shrinking instead (o200k's 2.3 MB, all
  // but its last 0.3 MB on a huge page already) made prose 3% slower. A
  // table of wide keys grows to whole pages from a megabyte on however much
  // room that adds: it takes over from a string map about twice its size
  // (Qwen3's 1.2 MB to 2 MiB: prose 1.04x against 0.99x left on small pages).
  const size_t bytes = lines * sizeof(Line);
  const size_t whole = (bytes + kHugePageMinBytes - 1) / kHugePageMinBytes * kHugePageMinBytes;
  constexpr bool kWide = sizeof(Key) > sizeof(uint64_t);
  if (bytes >= kHugePageMinBytes / 2 && (kWide || whole * 4 <= bytes * 5)) lines = whole / sizeof(Line);
  lines_.resize(lines);
  for (const auto& [key, rank] : entries) {
    for (size_t i = index(key);; i = after(i)) {
      Line& line = lines_[i];
      size_t j = 0;
      while (j < kKeysPerLine && line.keys[j] != Key{} && line.keys[j] != key) ++j;
      if (j < kKeysPerLine) {
        size_ += line.keys[j] == Key{};
        line.keys[j] = key;
        line.ranks[j] = rank;
        break;
      }
    }
  }
}

template class BasicPackedRankTable<uint64_t, 5>;
template class BasicPackedRankTable<WideKey, 3>;

}  // namespace wkz::bpe
