#include "bpe/piece_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bpe/core_bpe.h"
#include "test_vocab.h"

namespace wkz::bpe {
namespace {

std::vector<Rank> cached(const PieceCache& cache, std::string_view piece) {
  std::vector<Rank> out{7};  // found ids are appended after what is there
  if (!cache.find(piece, StringHash{}(piece), out)) return {};
  return std::vector<Rank>(out.begin() + 1, out.end());
}

// A piece is kept from its second offer on.
void offer_twice(const PieceCache& cache, std::string_view piece, uint64_t hash, const std::vector<Rank>& ids) {
  cache.insert(piece, hash, ids.data(), ids.size());
  cache.insert(piece, hash, ids.data(), ids.size());
}

TEST(PieceCache, KeepsAPieceThatComesBack) {
  PieceCache cache;
  const std::vector<Rank> ids{5, 6};
  cache.insert("once", StringHash{}("once"), ids.data(), ids.size());
  EXPECT_TRUE(cached(cache, "once").empty());
  cache.insert("once", StringHash{}("once"), ids.data(), ids.size());
  EXPECT_EQ(cached(cache, "once"), ids);
}

TEST(PieceCache, RemembersWhatFitsAndOnlyThat) {
  PieceCache cache;
  struct Case {
    std::string piece;
    std::vector<Rank> ids;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"abc", {1, 2}, true},
      {std::string("a\0c", 3), {3}, true},       // NUL bytes are piece bytes
      {"abcd", {4, 5, 6, 7}, true},             // a longer piece with a shared prefix is another piece
      {std::string(44, 'x'), {1, 2, 3}, true},  // 44 bytes and three ids: 56 bytes
      {std::string(44, 'y'), {1, 2, 3, 4}, false},
      {std::string(52, 'z'), {9}, true},
      {"wide", std::vector<Rank>(13, 0xFFFFFFF0u), true},
      {"wider", std::vector<Rank>(14, 1), false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(PieceCache::fits(c.piece.size()));
    offer_twice(cache, c.piece, StringHash{}(c.piece), c.ids);
  }
  for (const Case& c : cases) EXPECT_EQ(cached(cache, c.piece), c.kept ? c.ids : std::vector<Rank>{}) << c.piece;
  for (std::string_view absent : {std::string_view("ab"), std::string_view("abce"), std::string_view("a\0d", 3)}) {
    EXPECT_TRUE(cached(cache, absent).empty()) << absent;
  }
  EXPECT_FALSE(PieceCache::fits(0));
  EXPECT_FALSE(PieceCache::fits(PieceCache::kMaxPiece + 1));
}

// A slot taken by a new piece forgets the old one; the old one is then a miss,
// never the new piece's ids.
TEST(PieceCache, ASlotHoldsTheLatestPiece) {
  PieceCache cache;
  const uint64_t hash = 12345;
  offer_twice(cache, "first", hash, {1});
  offer_twice(cache, "second", hash, {2, 2});
  std::vector<Rank> out;
  EXPECT_FALSE(cache.find("first", hash, out));
  EXPECT_TRUE(cache.find("second", hash, out));
  EXPECT_EQ(out, (std::vector<Rank>{2, 2}));
}

// Threads filling and reading the same few slots: a reader gets either a miss
// or exactly the ids written for its piece, never a mix of two writes.
TEST(PieceCache, ConcurrentWritersNeverTearASlot) {
  PieceCache cache;
  constexpr int kPieces = 8;
  std::vector<std::string> pieces;
  for (int i = 0; i < kPieces; ++i) pieces.push_back("piece number " + std::to_string(i * 7919));
  auto ids_for = [](int i) { return std::vector<Rank>(1 + i % 9, static_cast<Rank>(i * 1000 + i % 9)); };
  std::atomic<int> torn{0}, hits{0};
  auto work = [&](int seed) {
    std::vector<Rank> out;
    for (int round = 0; round < 200000; ++round) {
      const int i = (round * 31 + seed * 17) % kPieces;
      const uint64_t hash = i % 2;  // two slots for all pieces: constant replacement
      if ((round + seed) % 3 == 0) {
        const auto ids = ids_for(i);
        cache.insert(pieces[i], hash, ids.data(), ids.size());
      } else {
        out.clear();
        if (cache.find(pieces[i], hash, out)) {
          hits.fetch_add(1, std::memory_order_relaxed);
          if (out != ids_for(i)) torn.fetch_add(1, std::memory_order_relaxed);
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) threads.emplace_back(work, t);
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(hits.load(), 0);
}

// Through a core: encoding a text again, when its pieces come from the cache,
// gives the same ids as the first time and as a core that never saw the text.
TEST(PieceCache, CachedPiecesEncodeAsMerged) {
  const CoreBPE& core = testing::o200k_core();
  const std::string text =
      "Grüße aus Köln, naïve façades, Προσοχή, внимание, 注意事项 unbelievably "
      "antidisestablishmentarianism supercalifragilisticexpialidocious.\n";
  const auto first = core.encode_ordinary(text);
  ASSERT_TRUE(first.has_value());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*core.encode_ordinary(text), *first);
  auto fresh = CoreBPE::create(testing::load_o200k_ranks(), {}, kO200kPattern);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(*(*fresh)->encode_ordinary(text + text), [&] {
    std::vector<Rank> twice = *first;
    twice.insert(twice.end(), first->begin(), first->end());
    return twice;
  }());
}

}  // namespace
}  // namespace wkz::bpe
