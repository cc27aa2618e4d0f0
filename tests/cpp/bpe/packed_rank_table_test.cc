#include "bpe/packed_rank_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace wkz::bpe {
namespace {

// Tables from one key to a few thousand: in the small ones most lines are
// full, keys spill into the next line and wrap around the end. Every stored
// key is found with its rank, every other key is not, and a key given twice
// keeps its last rank.
TEST(PackedRankTable, FindsExactlyTheKeysItWasBuiltFrom) {
  std::mt19937_64 rng(3);
  for (size_t count : {0, 1, 4, 5, 6, 11, 40, 333, 5000}) {
    std::map<uint64_t, uint32_t> oracle;
    std::vector<std::pair<uint64_t, uint32_t>> entries;
    while (oracle.size() < count) {
      const uint64_t key = (rng() | 1) & 0x07FFFFFFFFFFFFFFull;
      const auto rank = static_cast<uint32_t>(rng() % 1000000);
      oracle[key] = rank;
      entries.emplace_back(key, rank);
    }
    if (!entries.empty()) {
      entries.emplace_back(entries.front().first, 7);  // the same key again, a new rank
      oracle[entries.front().first] = 7;
    }
    const PackedRankTable table(entries);
    EXPECT_EQ(table.size(), oracle.size());
    for (const auto& [key, rank] : oracle) ASSERT_EQ(table.find(key), rank) << count;
    for (int i = 0; i < 20000; ++i) {
      const uint64_t key = rng() | 1;
      const auto it = oracle.find(key);
      ASSERT_EQ(table.find(key), it == oracle.end() ? PackedRankTable::kNoRank : it->second) << count;
      table.prefetch(key);
    }
  }
}

}  // namespace
}  // namespace wkz::bpe
