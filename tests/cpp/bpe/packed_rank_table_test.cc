#include "bpe/packed_rank_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <type_traits>
#include <vector>

namespace wkz::bpe {
namespace {

uint64_t random_key(std::mt19937_64& rng, uint64_t) { return (rng() | 1) & 0x07FFFFFFFFFFFFFFull; }
WideKey random_key(std::mt19937_64& rng, WideKey) { return {rng() & 0xFF, (rng() | 1) & 0x0F000000000000FFull}; }

#if defined(__x86_64__)
// find_avx2 inlines only into code built for AVX2.
[[gnu::target("avx2")]] uint32_t find_avx2(const PackedRankTable& table, uint64_t key) { return table.find_avx2(key); }
#endif

// What every lookup of `key` answers: find() and, on a processor with AVX2,
// find_avx2() for the narrow table.
template <class Table, class Key>
uint32_t found(const Table& table, const Key& key) {
  const uint32_t rank = table.find(key);
#if defined(__x86_64__)
  if constexpr (std::is_same_v<Table, PackedRankTable>) {
    if (__builtin_cpu_supports("avx2") && find_avx2(table, key) != rank) return 0xDEADBEEF;
  }
#endif
  return rank;
}

template <class Table>
class PackedRankTableTest : public testing::Test {};
using Tables = testing::Types<PackedRankTable, WidePackedRankTable>;
TYPED_TEST_SUITE(PackedRankTableTest, Tables);

// Tables from one key to a few thousand: in the small ones most lines are
// full, keys spill into the next line and wrap around the end. Every stored
// key is found with its rank, every other key is not, and a key given twice
// keeps its last rank, by every way of looking up. Wide keys are drawn from
// a small space, so that many share one word and differ in the other.
TYPED_TEST(PackedRankTableTest, FindsExactlyTheKeysItWasBuiltFrom) {
  using Table = TypeParam;
  using Key = typename Table::key_type;
  auto less = [](const Key& a, const Key& b) { return std::memcmp(&a, &b, sizeof(Key)) < 0; };
  std::mt19937_64 rng(3);
  for (size_t count : {0, 1, 4, 5, 6, 11, 40, 333, 5000}) {
    std::map<Key, uint32_t, decltype(less)> oracle(less);
    std::vector<std::pair<Key, uint32_t>> entries;
    while (oracle.size() < count) {
      const Key key = random_key(rng, Key{});
      const auto rank = static_cast<uint32_t>(rng() % 1000000);
      oracle[key] = rank;
      entries.emplace_back(key, rank);
    }
    if (!entries.empty()) {
      entries.emplace_back(entries.front().first, 7);  // the same key again, a new rank
      oracle[entries.front().first] = 7;
    }
    const Table table(entries);
    EXPECT_EQ(table.size(), oracle.size());
    for (const auto& [key, rank] : oracle) ASSERT_EQ(found(table, key), rank) << count;
    for (int i = 0; i < 20000; ++i) {
      const Key key = random_key(rng, Key{});
      const auto it = oracle.find(key);
      ASSERT_EQ(found(table, key), it == oracle.end() ? Table::kNoRank : it->second) << count;
      table.prefetch(key);
    }
  }
}

}  // namespace
}  // namespace wkz::bpe
