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

// A fresh cache keeps what it is offered. Once most sampled lookups of a
// length class miss (as on random text) a piece of that class is kept only
// when offered again, while the other class still keeps first offers. A
// sampled piece (one whose hash has clear top bits) is kept on its first
// offer all the same, so that its lookups tell what first offers would
// give: once enough of them hit, first offers are kept again. Lookups of
// pieces that are not sampled leave the policy alone.
TEST(PieceCache, AdmitsFirstOffersWhileSampledLookupsOfTheLengthHit) {
  struct Case {
    std::string piece, sampled_piece, absent, other_class;
  };
  const std::vector<Case> cases = {
      {"later", "probe", "absent", std::string(PieceCache::kShortPiece + 1, 'o')},
      {std::string(PieceCache::kShortPiece + 1, 'l'), std::string(PieceCache::kShortPiece + 3, 'p'),
       std::string(PieceCache::kShortPiece + 2, 'a'), std::string(PieceCache::kShortPiece, 's')},
  };
  // Each hash its own line and "met lately" bit; `unsampled` sets a top bit.
  auto hash = [](uint64_t line, uint64_t bit) { return line | bit << 20; };
  const uint64_t unsampled = uint64_t{1} << 63;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.piece);
    PieceCache cache;
    const Rank id = 9;
    std::vector<Rank> out;
    EXPECT_TRUE(cache.keeps_first_offers(c.piece.size()));
    EXPECT_TRUE(cache.keeps_first_offers(c.other_class.size()));
    cache.insert("kept", unsampled | hash(1, 1), &id, 1);
    EXPECT_TRUE(cache.find("kept", unsampled | hash(1, 1), out));

    for (uint64_t h = 100; h < 100 + PieceCache::kSampleWindow; ++h) EXPECT_FALSE(cache.find(c.absent, h, out));
    EXPECT_FALSE(cache.keeps_first_offers(c.piece.size()));
    EXPECT_TRUE(cache.keeps_first_offers(c.other_class.size()));
    const uint64_t later = unsampled | hash(2, 5);
    cache.insert(c.piece, later, &id, 1);
    EXPECT_FALSE(cache.find(c.piece, later, out));
    cache.insert(c.piece, later, &id, 1);
    EXPECT_TRUE(cache.find(c.piece, later, out));
    const uint64_t sampled = hash(4, 7);
    cache.insert(c.sampled_piece, sampled, &id, 1);
    const uint64_t other = unsampled | hash(3, 6);
    cache.insert(c.other_class, other, &id, 1);
    EXPECT_TRUE(cache.find(c.other_class, other, out));

    // Lookups of pieces that are not sampled, hits or misses, change nothing.
    for (uint32_t i = 0; i < PieceCache::kSampleWindow; ++i) EXPECT_TRUE(cache.find(c.piece, later, out));
    EXPECT_FALSE(cache.keeps_first_offers(c.piece.size()));
    for (uint32_t i = 0; i < PieceCache::kSampleWindow; ++i) EXPECT_TRUE(cache.find(c.sampled_piece, sampled, out));
    EXPECT_TRUE(cache.keeps_first_offers(c.piece.size()));
    for (uint32_t i = 0; i < PieceCache::kSampleWindow; ++i) EXPECT_FALSE(cache.find(c.absent, unsampled | i, out));
    EXPECT_TRUE(cache.keeps_first_offers(c.piece.size()));
    EXPECT_EQ(out, std::vector<Rank>(3 + 2 * PieceCache::kSampleWindow, id));
  }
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
      {std::string(44, 'x'), {1, 2, 3, 4}, true},  // 44 bytes and four ids of three bytes: 56 bytes
      {std::string(44, 'y'), {1, 2, 3, 4, 5}, false},
      {std::string(PieceCache::kMaxPiece, 'z'), {9}, true},
      {"wide", std::vector<Rank>(17, 0xFFFFFFu), true},  // the largest id that fits three bytes
      {"wide2", std::vector<Rank>(18, 1), false},
      {"huge", {1, 0x1000000u}, false},  // an id of more than three bytes
      {"ids", {0x010203u, 0x0A0B0Cu, 0u, 0xFF00FFu}, true},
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

// Pieces of one hash share a line. Each step offers pieces (twice, so that
// the admission policy plays no part) or looks some up, which marks them as
// found; then every piece named is checked: a piece the line lost is a miss,
// never another piece's ids.
TEST(PieceCache, ALineKeepsFoundPiecesAndDropsTheOldestOthers) {
  auto piece = [](int i) { return std::string{'p', static_cast<char>('0' + i)}; };
  auto ids = [](int i) { return std::vector<Rank>{static_cast<Rank>(100 + i), static_cast<Rank>(200 + i)}; };
  struct Step {
    std::vector<int> offer, look_up, present, absent;
  };
  const std::vector<Step> steps = {
      {{0, 1, 2, 3}, {}, {}, {}},          // four pieces fill the entries
      {{3}, {1}, {}, {}},                  // one already held is not added again; p1 is found
      {{4}, {}, {1, 2, 3, 4}, {0}},        // the oldest piece not found goes, not p1
      {{5}, {2, 5}, {}, {1}},              // every piece was found: the oldest goes, the others lose their marks
      {{6}, {}, {2, 4, 5, 6}, {3}},        // so p3, found only before, goes rather than p2, found again
      {{7, 8}, {}, {5, 6, 7, 8}, {2, 4}},  // all found: p7 clears the marks, then p8 finds none
  };
  PieceCache cache;
  const uint64_t hash = 77;
  std::vector<Rank> out;
  for (size_t s = 0; s < steps.size(); ++s) {
    SCOPED_TRACE(s);
    for (int i : steps[s].offer) offer_twice(cache, piece(i), hash, ids(i));
    for (int i : steps[s].look_up) EXPECT_TRUE(cache.find(piece(i), hash, out)) << piece(i);
    for (int i : steps[s].present) {
      out.clear();
      EXPECT_TRUE(cache.find(piece(i), hash, out)) << piece(i);
      EXPECT_EQ(out, ids(i)) << piece(i);
    }
    for (int i : steps[s].absent) EXPECT_FALSE(cache.find(piece(i), hash, out)) << piece(i);
  }
}

// A line also runs out of bytes before entries: a piece that does not fit
// beside the others pushes out the oldest pieces not found, else the oldest.
// The big and the medium piece fill a line together; all three do not fit.
TEST(PieceCache, ALineDropsPiecesToMakeRoomInBytes) {
  const std::string big(30, 'b'), small = "sm", medium(14, 'm');
  const std::vector<Rank> big_ids{1, 2}, small_ids{3}, medium_ids{4, 5};  // 36, 5 and 20 bytes
  struct Case {
    const char* name;
    bool big_first;
    std::vector<const std::string*> found;
    bool big_kept, small_kept;
  };
  const std::vector<Case> cases = {
      {"none found", true, {}, false, true},
      {"both found", true, {&big, &small}, false, true},
      {"the older found", true, {&big}, true, false},
      {"the newer found", false, {&big}, true, false},
      {"the older of two found", false, {&small}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PieceCache cache;
    const uint64_t hash = 4242;
    if (c.big_first) offer_twice(cache, big, hash, big_ids);
    offer_twice(cache, small, hash, small_ids);
    if (!c.big_first) offer_twice(cache, big, hash, big_ids);
    std::vector<Rank> out;
    for (const std::string* p : c.found) EXPECT_TRUE(cache.find(*p, hash, out));
    offer_twice(cache, medium, hash, medium_ids);
    auto held = [&](const std::string& piece) {
      std::vector<Rank> ids;
      cache.find(piece, hash, ids);
      return ids;
    };
    EXPECT_EQ(held(medium), medium_ids);
    EXPECT_EQ(held(big), c.big_kept ? big_ids : std::vector<Rank>{});
    EXPECT_EQ(held(small), c.small_kept ? small_ids : std::vector<Rank>{});
  }
}

// Random pieces on four lines, offered and looked up in random order, against
// a map of what each piece's ids are: a hit always gives exactly those ids,
// and a piece offered twice is found right after.
TEST(PieceCache, HitsAlwaysGiveThePieceOwnIds) {
  PieceCache cache;
  std::mt19937 rng(11);
  std::vector<std::string> pieces;
  std::vector<std::vector<Rank>> piece_ids;
  for (int i = 0; i < 40; ++i) {
    std::string p;
    const size_t length = 1 + rng() % 30;
    for (size_t k = 0; k < length; ++k) p += static_cast<char>('a' + rng() % 3);  // many shared prefixes
    p += std::to_string(i);
    std::vector<Rank> ids(1 + rng() % 8);
    for (Rank& id : ids) id = rng() % 0x1000000;
    pieces.push_back(std::move(p));
    piece_ids.push_back(std::move(ids));
  }
  auto hash_of = [](const std::string& p) { return (StringHash{}(p) & ~uint64_t{0xFFFF}) | (StringHash{}(p) & 3); };
  int wrong = 0, hits = 0, lost = 0;
  std::vector<Rank> out;
  for (int step = 0; step < 20000; ++step) {
    const size_t i = rng() % pieces.size();
    const uint64_t hash = hash_of(pieces[i]);
    if (rng() % 3 == 0) {
      offer_twice(cache, pieces[i], hash, piece_ids[i]);
      out.clear();
      const bool fits = pieces[i].size() + 3 * piece_ids[i].size() <= 56;
      if (cache.find(pieces[i], hash, out) != fits) ++lost;
    } else {
      out.clear();
      if (!cache.find(pieces[i], hash, out)) continue;
      ++hits;
      if (out != piece_ids[i]) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(lost, 0);
  EXPECT_GT(hits, 1000);
}

// Threads filling and reading the same two lines with pieces of different
// lengths, so that a piece's bytes and ids move within its line as others
// come and go: a reader gets either a miss or exactly the ids written for its
// piece, never a mix of two writes.
TEST(PieceCache, ConcurrentWritersNeverTearALine) {
  PieceCache cache;
  constexpr int kPieces = 8;
  std::vector<std::string> pieces;
  for (int i = 0; i < kPieces; ++i) pieces.push_back(std::string(1 + i * 5 % 17, static_cast<char>('a' + i)) + std::to_string(i * 7919));
  auto ids_for = [](int i) {
    std::vector<Rank> ids(1 + i % 9);
    for (size_t k = 0; k < ids.size(); ++k) ids[k] = static_cast<Rank>(i * 1000 + k);
    return ids;
  };
  std::atomic<int> torn{0}, hits{0};
  auto work = [&](int seed) {
    std::vector<Rank> out;
    for (int round = 0; round < 200000; ++round) {
      // Three rounds in a row share a piece, so that a thread running alone
      // (one core, long time slices) also reads back what it wrote.
      const int i = ((round / 3) * 31 + seed * 17) % kPieces;
      const uint64_t hash = i % 2;  // two lines for all pieces: constant replacement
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

// Six threads encode text with far more distinct pieces than the cache's
// lines can hold (words of four to seven syllables: two or so to a line; so
// pieces are evicted and met again), each from a different part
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
    const int n = 4 + static_cast<int>(rng() % 4);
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
