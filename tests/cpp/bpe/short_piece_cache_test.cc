#include "bpe/short_piece_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace wkz::bpe {
namespace {

using Key = ShortPieceCache::Key;

// The key of `piece` read from a text where `after` follows it.
Key key_in(const std::string& piece, const std::string& after) {
  const std::string text = piece + after;
  return ShortPieceCache::key(text.data(), piece.size(), text.size());
}

bool same(Key a, Key b) { return a.lo == b.lo && a.hi == b.hi; }

// A key is the piece's bytes and length and nothing else: what follows the
// piece never enters it, a trailing NUL or a length apart makes another key,
// and a piece the cache cannot hold (empty, over 15 bytes, or too near the
// end of its text to read 16 bytes) gets the key no slot matches.
TEST(ShortPieceCache, KeysAreThePieceBytesAndLengthAlone) {
  const std::string pad(16, 'z');
  const std::string fifteen = "abcdefghijklmno";
  EXPECT_TRUE(same(key_in(" the", pad), key_in(" the", std::string(16, '\xFF'))));
  EXPECT_TRUE(same(key_in(fifteen, pad), key_in(fifteen, std::string(16, '\0'))));
  EXPECT_FALSE(same(key_in("ab", pad), key_in(std::string("ab\0", 3), pad)));
  EXPECT_FALSE(same(key_in(std::string("\0", 1), pad), key_in(std::string("\0\0", 2), pad)));
  EXPECT_FALSE(same(key_in("abcdefgh", pad), key_in("abcdefghi", pad)));
  struct NoKey {
    std::string piece;
    std::string after;
  };
  for (const NoKey& c : {NoKey{"", pad}, NoKey{fifteen + "p", pad}, NoKey{"abc", "0123456789ab"}}) {
    EXPECT_EQ(key_in(c.piece, c.after).hi, 0u) << c.piece;
  }
  EXPECT_NE(key_in("abc", "0123456789abc").hi, 0u);  // exactly 16 readable
}

// Pieces and their ids on few slots, offered and looked up in random order:
// a hit gives exactly the piece's ids; a piece just offered is found when a
// slot holds its ids (up to three of any value, four whose last three are
// below 2^21, five all below 2^19, the largest such ids included); six ids,
// four or five with a larger one, or a piece with no key, are never found.
TEST(ShortPieceCache, HitsGiveThePieceOwnIds) {
  ShortPieceCache cache;
  std::mt19937 rng(3);
  const std::string pad(16, '.');
  std::vector<std::string> pieces;
  std::vector<std::vector<Rank>> ids;
  const Rank kLargestOfFour = (Rank{1} << 21) - 1;
  const Rank kLargestOfFive = (Rank{1} << 19) - 1;
  for (int i = 0; i < 30; ++i) {
    pieces.push_back(std::to_string(i).append(rng() % 14, static_cast<char>('a' + i % 26)));
    // Lists of one to six ids; of the four- and five-id lists, every other
    // one has an id past what they pack.
    std::vector<Rank> list(1 + i % 6);
    const Rank largest = list.size() == 5 ? kLargestOfFive : kLargestOfFour;
    for (Rank& id : list) id = rng() % 2 ? largest - rng() % 2 : static_cast<Rank>(rng() % 300000) % largest;
    if (list.size() <= 4) list[0] = static_cast<Rank>(rng());  // the first id is kept whole
    // (the first one, then the third, among the five-id lists)
    if (list.size() >= 4 && (i / 6) % 2 == 1) {
      list[list.size() == 5 ? i % 5 : 3] = largest + 1 + static_cast<Rank>(rng() % 1000);
    }
    ids.push_back(list);
  }
  int wrong = 0, hits = 0, lost = 0;
  for (int step = 0; step < 20000; ++step) {
    const size_t i = rng() % pieces.size();
    const Key k = key_in(pieces[i], pad);
    const size_t set = ShortPieceCache::set_of(k) % 2;  // two sets (four slots) for all
    Rank got[ShortPieceCache::kMaxIds];
    if (rng() % 3 == 0) {
      cache.insert(set, k, ids[i].data(), ids[i].size());
      if ((cache.find(set, k, got) != 0) != ShortPieceCache::holds(ids[i].data(), ids[i].size())) ++lost;
    } else if (const size_t n = cache.find(set, k, got); n != 0) {
      ++hits;
      if (std::vector<Rank>(got, got + n) != ids[i]) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(lost, 0);
  EXPECT_GT(hits, 1000);
  Rank got[ShortPieceCache::kMaxIds];
  const Rank one = 5;
  cache.insert(0, Key{}, &one, 1);
  EXPECT_EQ(cache.find(0, Key{}, got), 0u);
}

// A set keeps the last two pieces written to it: each new one replaces the
// older of the two, whichever of them was found since.
TEST(ShortPieceCache, ASetKeepsItsLastTwoPieces) {
  ShortPieceCache cache;
  const std::string pad(16, '.');
  const std::vector<std::string> pieces = {"alpha", "beta", "gamma", "delta", "epsilon"};
  auto held = [&](size_t i) {
    Rank got[ShortPieceCache::kMaxIds];
    const size_t n = cache.find(7, key_in(pieces[i], pad), got);
    return n == 1 && got[0] == static_cast<Rank>(100 + i);
  };
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Rank id = static_cast<Rank>(100 + i);
    cache.insert(7, key_in(pieces[i], pad), &id, 1);
    for (size_t j = 0; j <= i; ++j) EXPECT_EQ(held(j), j + 2 > i) << "after " << pieces[i] << ": " << pieces[j];
    EXPECT_TRUE(held(i > 0 ? i - 1 : 0));  // found: stays the older, goes next
  }
}

// Threads fill and read one slot with pieces whose ids differ in every
// position: a reader gets a miss or exactly the ids written for its piece,
// never a mix of two writes.
TEST(ShortPieceCache, ConcurrentWritersNeverTearASlot) {
  ShortPieceCache cache;
  constexpr int kPieces = 6;
  const std::string pad(16, '#');
  std::vector<Key> keys;
  for (int i = 0; i < kPieces; ++i) keys.push_back(key_in(std::string(1 + i * 2, static_cast<char>('k' + i)), pad));
  // One to five ids, each with bits set in every field of the packed forms.
  auto ids_for = [](int i) {
    return std::vector<Rank>(1 + i % 5, static_cast<Rank>(0x00040201u + 0x1010u * static_cast<Rank>(i)));
  };
  std::atomic<int> torn{0}, hits{0};
  auto work = [&](int seed) {
    for (int round = 0; round < 200000; ++round) {
      const int i = ((round / 3) * 7 + seed * 5) % kPieces;
      if ((round + seed) % 3 == 0) {
        const auto ids = ids_for(i);
        cache.insert(0, keys[i], ids.data(), ids.size());
      } else {
        Rank got[ShortPieceCache::kMaxIds];
        if (const size_t n = cache.find(0, keys[i], got); n != 0) {
          hits.fetch_add(1, std::memory_order_relaxed);
          if (std::vector<Rank>(got, got + n) != ids_for(i)) torn.fetch_add(1, std::memory_order_relaxed);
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

}  // namespace
}  // namespace wkz::bpe
