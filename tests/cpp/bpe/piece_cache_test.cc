#include "bpe/piece_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bpe/adaptive_bpe.h"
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

// A fresh cache keeps what it is offered. Once most sampled lookups miss (as
// on random text) a piece is kept only when offered again; once enough hit,
// first offers are kept again. Hashes with clear top bits are sampled.
TEST(PieceCache, AdmitsFirstOffersWhileLookupsHit) {
  PieceCache cache;
  const Rank id = 9;
  std::vector<Rank> out;
  EXPECT_TRUE(cache.keeps_first_offers());
  cache.insert("kept", 1, &id, 1);
  EXPECT_TRUE(cache.find("kept", 1, out));

  for (uint64_t h = 100; h < 100 + PieceCache::kSampleWindow; ++h) EXPECT_FALSE(cache.find("absent", h, out));
  EXPECT_FALSE(cache.keeps_first_offers());
  const uint64_t later = 2 | uint64_t{5} << 20;  // another "met lately" bit than "kept"
  cache.insert("later", later, &id, 1);
  EXPECT_FALSE(cache.find("later", later, out));
  cache.insert("later", later, &id, 1);
  EXPECT_TRUE(cache.find("later", later, out));

  for (uint32_t i = 0; i < PieceCache::kSampleWindow; ++i) EXPECT_TRUE(cache.find("later", later, out));
  EXPECT_TRUE(cache.keeps_first_offers());
  // A lookup whose hash is not sampled leaves the policy alone.
  EXPECT_FALSE(cache.find("absent", ~uint64_t{0}, out));
  EXPECT_EQ(out, std::vector<Rank>(2 + PieceCache::kSampleWindow, id));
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
      // Three rounds in a row share a piece, so that a thread running alone
      // (one core, long time slices) also reads back what it wrote.
      const int i = ((round / 3) * 31 + seed * 17) % kPieces;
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

// Six threads encode text with far more distinct pieces than the cache has
// slots (so pieces are evicted and met again), each from a different part
// onwards; every piece must get exactly the ids of the whole-piece lookup
// or merge on its own, with no cache involved.
TEST(PieceCache, ConcurrentEncodingUnderEvictionMatchesUncachedMerge) {
  const CoreBPE& core = testing::o200k_core();
  const RankMap& ranks = core.rank_map();
  static constexpr std::string_view kSyllables[] = {"qu", "zx", "ar", "\xC3\xABl", "\xD1\x88\xD0\xBA", "\xE8\xAA\x9E",
                                                    "ob", "ny", "tt", "\xCE\xBB\xCE\xB1", "ei", "gr", "'s", "7"};
  std::mt19937 rng(5);
  std::string text;
  for (int w = 0; w < 60000; ++w) {
    text += w % 7 ? " " : "\n";
    const int n = 2 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) text += kSyllables[rng() % std::size(kSyllables)];
  }
  std::vector<Rank> expected;
  ASSERT_TRUE(for_each_scanned_piece(core.split_scanner(), text, [&](size_t s, size_t e) {
    const std::string_view piece(text.data() + s, e - s);
    if (Rank r = ranks.get(piece); r != kNoRank) expected.push_back(r);
    else ASSERT_TRUE(adaptive_bpe_encode(piece, ranks, expected));
  }));
  // Cut points on line starts, so that every part splits as the whole does.
  std::vector<size_t> cuts{0};
  for (size_t at = text.find('\n', text.size() / 6); at != std::string::npos && cuts.size() < 6;
       at = text.find('\n', at + text.size() / 6)) {
    cuts.push_back(at);
  }
  cuts.push_back(text.size());
  std::vector<std::vector<Rank>> part_ids;
  {
    // The ids of each part, from the same uncached pieces.
    size_t k = 0;
    for (size_t p = 0; p + 1 < cuts.size(); ++p) {
      std::vector<Rank> ids;
      for_each_scanned_piece(core.split_scanner(), std::string_view(text).substr(cuts[p], cuts[p + 1] - cuts[p]),
                             [&](size_t s, size_t e) {
                               const std::string_view piece(text.data() + cuts[p] + s, e - s);
                               if (Rank r = ranks.get(piece); r != kNoRank) ids.push_back(r);
                               else adaptive_bpe_encode(piece, ranks, ids);
                             });
      k += ids.size();
      part_ids.push_back(std::move(ids));
    }
    ASSERT_EQ(k, expected.size());
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < part_ids.size(); ++i) {
        const size_t p = (t + i) % part_ids.size();
        const auto ids = core.encode_ordinary(std::string_view(text).substr(cuts[p], cuts[p + 1] - cuts[p]));
        if (!ids || *ids != part_ids[p]) wrong.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(*core.encode_ordinary(text), expected);
}

}  // namespace
}  // namespace wkz::bpe
