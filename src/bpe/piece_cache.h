// PieceCache: the ids of recently encoded pieces, so that a word met again
// costs one probe instead of a rank lookup and a merge. It only remembers
// what the encoder computed for exactly these bytes, so it never changes a
// result.
//
// A fixed table of 2^14 slots of one 64-byte cache line each, and 16 KiB of
// bits that tell pieces met lately: 1 MiB + 16 KiB per core,
// allocated once at build and never grown. A slot holds one piece of at
// most 52 bytes and its ids (the piece's bytes, then four bytes per id, in 56
// bytes); a piece that does not fit is simply not cached. A new piece
// replaces whatever its slot held.
//
// Any number of threads read and fill the table at once without a lock: each
// slot carries a sequence word that a writer makes odd while it writes (a
// second writer backs off) and even again afterwards; a reader copies the
// slot and keeps the copy only when the word was even and unchanged around
// the copy. Every access is atomic, so a torn slot is never used.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "bpe/rank_map.h"

namespace wkz::bpe {

class PieceCache {
 public:
  static constexpr size_t kSlotBits = 14;
  static constexpr size_t kSlots = size_t{1} << kSlotBits;
  static constexpr size_t kDataBytes = 56;
  static constexpr size_t kMaxPiece = 52;  // with room for one id
  static constexpr size_t kBytes = kSlots * 64 + (size_t{1} << 17) / 8;
  // Admission sampling (see sample): one lookup in 2^kSampleBits, windows of
  // kSampleWindow sampled lookups.
  static constexpr unsigned kSampleBits = 5;
  static constexpr uint32_t kSampleWindow = 128;

  PieceCache();
  ~PieceCache();
  PieceCache(const PieceCache&) = delete;
  PieceCache& operator=(const PieceCache&) = delete;

  // Whether a piece of this size may be cached at all.
  static bool fits(size_t piece_size) { return piece_size != 0 && piece_size <= kMaxPiece; }

  // Appends the piece's ids and returns true when the cache holds the piece.
  // `hash` is StringHash of the piece.
  bool find(std::string_view piece, uint64_t hash, std::vector<Rank>& out) const {
    const bool hit = probe(piece, hash, out);
    if ((hash >> (64 - kSampleBits)) == 0) [[unlikely]] sample(hit);
    return hit;
  }

  // Asks for the memory find() reads for a piece of this hash, so that the
  // probes of several pieces overlap.
  void prefetch(uint64_t hash) const {
    __builtin_prefetch(&seen_[seen_bit(hash) / 64]);
    __builtin_prefetch(&slots_[index(hash)]);
  }

  // Remembers the ids of a piece (fits(piece.size()) holds); does nothing
  // when they take too much room or another thread is writing the slot. On
  // text whose pieces seldom come back, a piece is only kept when it is
  // offered a second time (see sample).
  void insert(std::string_view piece, uint64_t hash, const Rank* ids, size_t count) const;

  // Whether a piece is kept when first offered: the last sampled window's
  // hit rate was high enough.
  bool keeps_first_offers() const { return policy_.admit_first.load(std::memory_order_relaxed); }

 private:
  bool probe(std::string_view piece, uint64_t hash, std::vector<Rank>& out) const {
    // A piece not met lately is not looked for: on text whose pieces seldom
    // come back, the probes would miss the processor's caches for nothing.
    if (!seen_lately(hash)) return false;
    const Slot& slot = slots_[index(hash)];
    const uint64_t head = slot.words[0].load(std::memory_order_acquire);
    const uint64_t expected = head_fields(piece.size(), 0, hash);
    // Same length and tag, any id count, an even sequence number.
    if ((head & kFieldMaskNoCount) != expected || (head & 1)) return false;
    const size_t count = (head >> kCountShift) & 0xFF;
    const size_t id_offset = (piece.size() + 3) & ~size_t{3};
    const size_t used = id_offset + 4 * count;
    uint64_t copy[kDataBytes / 8];
    for (size_t w = 0; w * 8 < used; ++w) copy[w] = slot.words[1 + w].load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (slot.words[0].load(std::memory_order_relaxed) != head) return false;
    const auto* bytes = reinterpret_cast<const char*>(copy);
    if (!equal_bytes(bytes, piece.data(), piece.size())) return false;
    const size_t mark = out.size();
    out.resize(mark + count);
    __builtin_memcpy(out.data() + mark, bytes + id_offset, 4 * count);
    return true;
  }

  struct alignas(64) Slot {
    std::atomic<uint64_t> words[8];  // sequence and fields, then 56 data bytes
  };
  // Word 0: bit 0 odd while written, bits 1-15 sequence, bits 16-23 piece
  // length, bits 24-31 id count, bits 32-63 a tag from the hash.
  static constexpr unsigned kLengthShift = 16;
  static constexpr unsigned kCountShift = 24;
  static constexpr uint64_t kFieldMaskNoCount = 0xFFFFFFFF00FF0000ull;
  static uint64_t head_fields(size_t length, size_t count, uint64_t hash) {
    return (uint64_t{length} << kLengthShift) | (uint64_t{count} << kCountShift) | (hash & 0xFFFFFFFF00000000ull);
  }
  static size_t index(uint64_t hash) { return hash & (kSlots - 1); }
  static bool equal_bytes(const char* a, const char* b, size_t n) {
    using namespace hash_detail;
    if (n >= 8) {
      for (size_t i = 0; i + 8 < n; i += 8) {
        if (read8(a + i) != read8(b + i)) return false;
      }
      return read8(a + n - 8) == read8(b + n - 8);
    }
    if (n >= 4) return read4(a) == read4(b) && read4(a + n - 4) == read4(b + n - 4);
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }

  // One bit per hash of a piece offered lately: a piece is written to its
  // slot only when it comes back (a piece of random text seldom does, and
  // writing it would push out one that will). The bits are all cleared once
  // a quarter of them are set, so that they keep telling recent pieces.
  // Concurrent updates may lose a bit or a count, which only delays a
  // piece's admission or the clearing.
  static constexpr size_t kSeenBits = size_t{1} << 17;
  static size_t seen_bit(uint64_t hash) { return (hash >> 20) & (kSeenBits - 1); }  // the slot takes the low bits
  bool seen_lately(uint64_t hash) const {
    const size_t bit = seen_bit(hash);
    return (seen_[bit / 64].load(std::memory_order_relaxed) >> (bit % 64)) & 1;
  }
  bool first_sighting(uint64_t hash) const;

  // Admission: a piece met for the first time costs a slot write (a line
  // fetched for writing) that pays only if the piece comes back. One lookup
  // in 2^kSampleBits (those whose hash has its top kSampleBits bits clear) is
  // counted; after each window of kSampleWindow counted lookups, pieces are kept on their first offer
  // when at least a quarter of the window's lookups hit, else only on their
  // second (as on random text). Counts may be lost between threads, which
  // only shifts a window; the policy never changes a result.
  void sample(bool hit) const;
  struct alignas(64) Policy {
    std::atomic<uint32_t> lookups{0}, hits{0};
    std::atomic<bool> admit_first{true};
  };
  mutable Policy policy_;

  Slot* slots_;
  std::unique_ptr<std::atomic<uint64_t>[]> seen_;
  mutable std::atomic<size_t> seen_count_{0};
};

}  // namespace wkz::bpe
