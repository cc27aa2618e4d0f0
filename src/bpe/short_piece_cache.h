// ShortPieceCache: the ids of short pieces met lately, tokens or not, so that
// the common piece costs one probe of one line and a copy of its ids, with no
// branch on its length or on whether it is a token.
//
// 2^16 slots of 32 bytes (2 MiB per core, allocated at build, never grown,
// on one huge page where the kernel allows), one piece each: its bytes (up
// to 15) and length as a 16-byte key, and up to three ids, or four when the
// last three are below 2^21 (three of them then share eight bytes), or five
// when all are below 2^19 (sharing all twelve). Short words of scripts a
// vocabulary holds few tokens of (Cyrillic, Thai, CJK in some vocabularies)
// often take four: on the multilingual catalogues as many short pieces take
// four ids as take three, and every one of them used to be merged again
// whenever the piece cache had not kept it. Greek words take five to eight
// in Qwen3 (a token a letter): of a part encoded twice in a row, 729 of the
// 897 pieces the second pass missed had five or more ids, and half of
// those have five (held since: unseen Qwen3 multilingual parts 1.012x, the
// other corpora level). Against 2^15
// slots on small pages, on unseen text with the processor's caches flushed
// between parts: prose and code 8-10% faster, random text 4% slower (its
// pieces seldom come back, and a larger table spreads their writes).
//
// The slots go two to a set, one cache line: a piece's key picks its set, a
// probe reads both slots, and a new piece replaces the slot of its set
// written longer ago (the two take turns). With one slot per key, pieces
// that came back had often been pushed out by another of the same slot: on
// the one-core bench's corpora, one after another, an eighth (prose) to a
// quarter (code) of the misses were no first sighting; two slots a set
// leave a fifth to a half of those (unseen parts after the peers: Qwen3
// prose 1.015x, code 1.025x, multilingual 1.014x, CJK 1.006x).
//
// The cache only remembers what the encoder computed for exactly these
// bytes, so it never changes a result. Text mostly repeats a few thousand
// short pieces, which then stay in the processor's caches, where the rank
// tables and the piece cache they stand for are many times larger.
//
// Any number of threads read and fill it at once without a lock: a slot's
// sequence word is odd while a writer writes it (a second writer backs off),
// and a reader uses what it copied only when that word was even and the same
// before and after the copy. Every access is atomic, so a torn slot is never
// used.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "bpe/rank_map.h"
#include "core/huge_pages.h"

namespace wkz::bpe {

class ShortPieceCache {
 public:
  static constexpr size_t kMaxPiece = 15;
  static constexpr size_t kMaxIds = 5;
  static constexpr unsigned kSetBits = 15;
  static constexpr size_t kSets = size_t{1} << kSetBits;
  static constexpr size_t kBytes = kSets * 64;

  // A piece's bytes, zero after its end, and its length in the top byte.
  // `hi` is never zero for a piece the cache can hold, and zero for any
  // other (empty, longer than kMaxPiece, or with fewer than 16 bytes
  // readable from its start), which no slot matches.
  // No member initializers: a batch's array of keys is written before it is
  // read, and zeroing it cost 1-2% of encoding prose. Key{} is all zero.
  struct Key {
    uint64_t lo, hi;
  };

  ShortPieceCache() : sets_(kSets) {}
  ShortPieceCache(const ShortPieceCache&) = delete;
  ShortPieceCache& operator=(const ShortPieceCache&) = delete;

  // `readable`: the bytes that may be read from `p` on (the piece and
  // whatever text follows it). The key takes two eight-byte loads and masks
  // off what follows the piece.
  static Key key(const char* p, size_t n, size_t readable) {
    if (n - 1 >= kMaxPiece || readable < 16) return {};
    uint64_t lo, hi, keep_lo, keep_hi;
    __builtin_memcpy(&lo, p, 8);
    __builtin_memcpy(&hi, p + 8, 8);
    __builtin_memcpy(&keep_lo, kKeep + 16 - n, 8);
    __builtin_memcpy(&keep_hi, kKeep + 24 - n, 8);
    return {lo & keep_lo, (hi & keep_hi) | uint64_t{n} << 56};
  }
  static size_t set_of(Key k) {
    return static_cast<size_t>(((k.lo ^ std::rotl(k.hi, 31)) * 0x9E3779B97F4A7C15ull) >> (64 - kSetBits));
  }
  void prefetch(size_t set) const { __builtin_prefetch(&sets_[set]); }

  // Whether a slot can hold these ids.
  static bool holds(const Rank* ids, size_t count) {
    if (count == 0 || count > kMaxIds) return false;
    if (count < kFourIds) return true;
    if (count == kFourIds) return (ids[1] | ids[2] | ids[3]) < kPackedIdLimit;
    return (ids[0] | ids[1] | ids[2] | ids[3] | ids[4]) < kFiveIdLimit;
  }

  // Copies the ids of a slot of the set to `dst` (room for kMaxIds needed,
  // whether the piece is there or not) and returns how many of them are the
  // piece's: 0 when the set does not hold it.
  size_t find(size_t set, Key k, Rank* dst) const {
    // The slot whose key is the piece's, else the first: which one only
    // decides what is read; the read below checks the key and the sequence.
    const Slot* both = sets_[set].slots;
    const bool second = ((load(both[1].lo) ^ k.lo) | (load(both[1].hi) ^ k.hi)) == 0;
    const Slot& s = both[second];
    const uint32_t before = s.seq.load(std::memory_order_acquire);
    const uint64_t lo = load(s.lo), hi = load(s.hi);
    dst[0] = load(s.id0);
    const uint64_t rest = load(s.id12);
    __builtin_memcpy(dst + 1, &rest, 8);
    std::atomic_thread_fence(std::memory_order_acquire);
    const uint32_t after = s.seq.load(std::memory_order_relaxed);
    const bool hit = ((lo ^ k.lo) | (hi ^ k.hi)) == 0 && before == after && (before & 1) == 0;
    const size_t count = hit ? (before >> 1) & 7 : 0;
    if (count >= kFourIds) [[unlikely]] unpack_ids(count, rest, dst);
    return count;
  }

  // Remembers the ids of the piece with key `k` in a slot of its set, the
  // one written longer ago, unless the key is none, a slot cannot hold the
  // ids (holds), or another thread is writing that slot.
  void insert(size_t set, Key k, const Rank* ids, size_t count) const {
    if (k.hi == 0 || !holds(ids, count)) return;
    // Every write advances its slot's version by one, so the sum of the two
    // versions changes parity with each write to the set: the slots take
    // turns. Two threads writing at once may pick the same slot, which only
    // costs a turn.
    Slot* both = sets_[set].slots;
    const uint32_t versions = (both[0].seq.load(std::memory_order_relaxed) >> 4) +
                              (both[1].seq.load(std::memory_order_relaxed) >> 4);
    Slot& s = both[versions & 1];
    uint32_t seq = s.seq.load(std::memory_order_relaxed);
    if ((seq & 1) != 0 || !s.seq.compare_exchange_strong(seq, seq | 1, std::memory_order_acquire)) return;
    std::atomic_thread_fence(std::memory_order_release);
    Rank first = ids[0];
    uint64_t rest;
    if (count == kFourIds) {
      rest = ids[1] | uint64_t{ids[2]} << kPackedIdBits | uint64_t{ids[3]} << (2 * kPackedIdBits);
    } else if (count == kMaxIds) {
      unsigned __int128 all = 0;
      for (size_t i = 0; i < kMaxIds; ++i) all |= static_cast<unsigned __int128>(ids[i]) << (kFiveIdBits * i);
      first = static_cast<Rank>(all);
      rest = static_cast<uint64_t>(all >> 32);
    } else {
      Rank three[3] = {};
      for (size_t i = 0; i < count; ++i) three[i] = ids[i];
      __builtin_memcpy(&rest, three + 1, 8);
    }
    store(s.lo, k.lo);
    store(s.hi, k.hi);
    store(s.id0, first);
    store(s.id12, rest);
    // A new version (the bits above the count), even, with the count.
    s.seq.store(((seq >> 4) + 1) << 4 | static_cast<uint32_t>(count) << 1, std::memory_order_release);
  }

 private:
  // The four or five ids of a slot from its packed form (dst[0] holding id0
  // as read, `rest` id12). Out of the probe's loop: most hits take three ids
  // or fewer.
  [[gnu::cold, gnu::noinline]] static void unpack_ids(size_t count, uint64_t rest, Rank* dst) {
    if (count == kFourIds) {
      for (size_t i = 0; i < 3; ++i) dst[1 + i] = static_cast<Rank>(rest >> (kPackedIdBits * i)) & (kPackedIdLimit - 1);
      return;
    }
    const unsigned __int128 all = static_cast<unsigned __int128>(rest) << 32 | dst[0];
    for (size_t i = 0; i < kMaxIds; ++i) dst[i] = static_cast<Rank>(all >> (kFiveIdBits * i)) & (kFiveIdLimit - 1);
  }

  // Of four ids, the last three share id12, 21 bits each; five share id0
  // and id12, 19 bits each.
  static constexpr size_t kFourIds = 4;
  static constexpr unsigned kPackedIdBits = 21;
  static constexpr Rank kPackedIdLimit = Rank{1} << kPackedIdBits;
  static constexpr unsigned kFiveIdBits = 19;
  static constexpr Rank kFiveIdLimit = Rank{1} << kFiveIdBits;
  static_assert(kMaxIds * kFiveIdBits <= 96);
  // seq: bit 0 set while written, bits 1-3 the count of ids, the rest a
  // version that every write advances.
  struct alignas(32) Slot {
    uint64_t lo = 0, hi = 0;
    std::atomic<uint32_t> seq{0};
    Rank id0 = 0;
    uint64_t id12 = 0;  // the second and third id, or the second to fourth packed
  };
  static_assert(sizeof(Slot) == 32);
  struct alignas(64) Set {
    Slot slots[2];
  };

  template <class T>
  static T load(const T& v) {
    return std::atomic_ref<T>(const_cast<T&>(v)).load(std::memory_order_relaxed);
  }
  template <class T>
  static void store(T& v, T x) {
    std::atomic_ref<T>(v).store(x, std::memory_order_relaxed);
  }

  // 16 bytes kept, then 16 dropped: kKeep + 16 - n starts n kept bytes.
  alignas(32) static constexpr uint8_t kKeep[32] = {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
                                                    255, 255, 255, 255, 255, 0,   0,   0,   0,   0,   0,
                                                    0,   0,   0,   0,   0,   0,   0,   0,   0,   0};
  mutable std::vector<Set, TableAllocator<Set>> sets_;  // filled from const encoding
};

}  // namespace wkz::bpe
