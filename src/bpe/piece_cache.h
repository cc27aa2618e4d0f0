// PieceCache: the ids of recently encoded pieces, so that a word met again
// costs one probe instead of a rank lookup and a merge. It only remembers
// what the encoder computed for exactly these bytes, so it never changes a
// result.
//
// A fixed table of 2^14 lines of one 64-byte cache line each, and 16 KiB of
// bits that tell pieces met lately: 1 MiB + 16 KiB per core, allocated once
// at build and never grown. A piece's hash picks its line; a line holds up
// to four pieces packed one after another in 56 data bytes (a piece's bytes,
// then three bytes per id), so that the short pieces most text is made of
// share a line instead of taking one each. A piece and its ids must fit the
// 56 bytes and every id must be below 2^24; anything else is simply not
// cached.
//
// Replacement: a line that has no room for a new piece drops its oldest
// pieces that were not found since they came in; pieces that were found are
// kept, and only when every piece in the line was found does the oldest go
// (the others then have to be found again to stay protected). A piece met
// once thus seldom pushes out one that is met again and again.
//
// Any number of threads read and fill the table at once without a lock: each
// line carries a head word that a writer makes odd while it writes (a second
// writer backs off) and gives a new sequence number afterwards; a reader
// copies the line and keeps the copy only when the head was even and, but for
// the found marks, unchanged around the copy. A found mark is set by a
// compare-and-swap on the head from the value the reader checked, so it can
// only mark the piece it found. Every access is atomic, so a torn line is
// never used.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "bpe/rank_map.h"
#include "core/table_arena.h"
#include "core/warm_lines.h"

namespace wkz::bpe {

class PieceCache {
 public:
  static constexpr size_t kLineBits = 14;
  static constexpr size_t kLines = size_t{1} << kLineBits;
  static constexpr size_t kDataBytes = 56;
  static constexpr size_t kEntries = 4;      // pieces per line at most
  static constexpr size_t kIdBytes = 3;      // ids are stored in three bytes
  static constexpr size_t kMaxPiece = kDataBytes - kIdBytes;  // with room for one id
  static constexpr size_t kBytes = kLines * 64 + (size_t{1} << 17) / 8;
  // Admission sampling (see sample): one lookup in 2^kSampleBits, windows of
  // kSampleWindow sampled lookups, separately for pieces of at most
  // kShortPiece bytes and for longer ones.
  static constexpr unsigned kSampleBits = 5;
  static constexpr uint32_t kSampleWindow = 64;
  static constexpr size_t kShortPiece = 12;

  // The table in room of `arena` where it has kBytes left, else in an arena
  // of its own.
  explicit PieceCache(std::shared_ptr<TableArena> arena = nullptr);
  PieceCache(const PieceCache&) = delete;
  PieceCache& operator=(const PieceCache&) = delete;

  // Whether a piece of this size may be cached at all.
  static bool fits(size_t piece_size) { return piece_size != 0 && piece_size <= kMaxPiece; }

  // Appends the piece's ids and returns true when the cache holds the piece.
  // `hash` is StringHash of the piece.
  bool find(std::string_view piece, uint64_t hash, std::vector<Rank>& out) const {
    const bool hit = probe(piece, hash, out);
    if (sampled(hash)) [[unlikely]] sample(piece.size(), hit);
    return hit;
  }

  // Asks for the memory find() reads for a piece of this hash, so that the
  // probes of several pieces overlap.
  void prefetch(uint64_t hash) const {
    __builtin_prefetch(&seen_[seen_bit(hash) / 64]);
    prefetch_line(hash);
  }

  // Asks for the line alone (the seen bits are swept in before a long text).
  void prefetch_line(uint64_t hash) const { __builtin_prefetch(&lines_[index(hash)]); }
  // Reads the seen bits through (warm_lines): every missed piece that fits
  // tests one of them, at random.
  void warm() const { warm_lines(seen_, kSeenBits / 8); }

  // Remembers the ids of a piece (fits(piece.size()) holds); does nothing
  // when they take too much room, when the line already holds the piece or
  // when another thread is writing the line. Where pieces of its length
  // seldom come back, a piece is only kept when it is offered a second time,
  // unless its lookups are sampled (see sample).
  void insert(std::string_view piece, uint64_t hash, const Rank* ids, size_t count) const;

  // Whether a piece of this size is kept when first offered: the last
  // sampled window of pieces of its length class hit often enough.
  bool keeps_first_offers(size_t piece_size) const {
    return policy_[piece_size > kShortPiece].admit_first.load(std::memory_order_relaxed);
  }

 private:
  // Head word of a line: bit 0 odd while written, bits 1-15 a sequence
  // number, then one 12-bit field per entry from bit 16: the piece length
  // (6 bits, 0 for no entry), the id count (5 bits) and the found mark. The
  // entries lie in field order in the data bytes, oldest first.
  static constexpr unsigned kFieldShift = 16;
  static constexpr unsigned kFieldBits = 12;
  static constexpr uint64_t kFoundMark = uint64_t{1} << 11;
  static constexpr uint64_t kFoundMarks = (kFoundMark << kFieldShift) | (kFoundMark << (kFieldShift + kFieldBits)) |
                                          (kFoundMark << (kFieldShift + 2 * kFieldBits)) |
                                          (kFoundMark << (kFieldShift + 3 * kFieldBits));
  static uint32_t field(uint64_t head, size_t entry) {
    return static_cast<uint32_t>(head >> (kFieldShift + kFieldBits * entry)) & 0xFFF;
  }
  static size_t field_length(uint32_t f) { return f & 63; }
  static size_t field_count(uint32_t f) { return (f >> 6) & 31; }
  // Whether an entry has this length: the line is only copied when one has.
  static bool holds_length(uint64_t head, size_t length) {
    bool any = false;
    for (size_t e = 0; e < kEntries; ++e) any |= field_length(field(head, e)) == length;
    return any;
  }

  struct alignas(64) Line {
    std::atomic<uint64_t> words[8];  // head, then 56 data bytes
  };
  // The data bytes as a reader copied them.
  struct Copy {
    uint64_t words[7];
    const char* bytes() const { return reinterpret_cast<const char*>(words); }
  };

  bool probe(std::string_view piece, uint64_t hash, std::vector<Rank>& out) const {
    // A piece not met lately is not looked for: on text whose pieces seldom
    // come back, the probes would miss the processor's caches for nothing.
    if (!seen_lately(hash)) return false;
    Line& line = lines_[index(hash)];
    uint64_t head = line.words[0].load(std::memory_order_acquire);
    if ((head & 1) || !holds_length(head, piece.size())) return false;
    Copy copy;
    for (size_t w = 0; w < 7; ++w) copy.words[w] = line.words[1 + w].load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if ((line.words[0].load(std::memory_order_relaxed) ^ head) & ~kFoundMarks) return false;
    size_t offset = 0;
    for (size_t e = 0; e < kEntries; ++e) {
      const uint32_t f = field(head, e);
      const size_t length = field_length(f);
      if (length == 0) break;
      const size_t count = field_count(f);
      if (length == piece.size() && equal_bytes(copy.bytes() + offset, piece.data(), length)) {
        const char* id_bytes = copy.bytes() + offset + length;
        const size_t mark = out.size();
        out.resize(mark + count);
        for (size_t i = 0; i < count; ++i) out[mark + i] = load_id(id_bytes + kIdBytes * i);
        if (!(f & kFoundMark)) {
          // Fails harmlessly when the line changed since it was checked.
          line.words[0].compare_exchange_strong(head, head | (kFoundMark << (kFieldShift + kFieldBits * e)),
                                                std::memory_order_relaxed);
        }
        return true;
      }
      offset += length + kIdBytes * count;
    }
    return false;
  }

  static size_t index(uint64_t hash) { return hash & (kLines - 1); }
  // An id in three bytes, low byte first.
  static Rank load_id(const char* p) {
    const auto* b = reinterpret_cast<const uint8_t*>(p);
    return Rank{b[0]} | Rank{b[1]} << 8 | Rank{b[2]} << 16;
  }
  static void store_id(char* p, Rank id) {
    for (size_t k = 0; k < kIdBytes; ++k) p[k] = static_cast<char>(id >> (8 * k));
  }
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

  // One bit per hash of a piece offered lately: a piece is only looked for
  // when its bit is set and, where pieces of its length seldom come back
  // (see sample), only written to a line when it comes back. The bits are
  // all cleared once a quarter of them are set, so that they keep telling
  // recent pieces.
  // Concurrent updates may lose a bit or a count, which only delays a
  // piece's admission or the clearing.
  static constexpr size_t kSeenBits = size_t{1} << 17;
  static size_t seen_bit(uint64_t hash) { return (hash >> 20) & (kSeenBits - 1); }  // the line takes the low bits
  bool seen_lately(uint64_t hash) const {
    const size_t bit = seen_bit(hash);
    return (seen_[bit / 64].load(std::memory_order_relaxed) >> (bit % 64)) & 1;
  }
  bool first_sighting(uint64_t hash) const;

  // Admission: a piece met for the first time costs a line write (a line
  // fetched for writing) that pays only if the piece comes back. How often
  // pieces come back depends on their length (on text in scripts without
  // spaces or on random text, long pieces hardly ever do, short ones often
  // enough), so short and long pieces are judged apart. One piece in
  // 2^kSampleBits (those whose hash has its top kSampleBits bits clear) is
  // always kept on its first offer, and its lookups are counted in its
  // class; after each window of kSampleWindow counted lookups of a class,
  // its pieces are kept on their first offer when at least a quarter of the
  // window's lookups hit, else only on their second. The sampled pieces thus
  // tell what keeping first offers would give whichever way the class is
  // kept: counting lookups of pieces kept only from their second offer, the
  // policy stayed with second offers on text where first offers pay
  // (multilingual catalogues, whose long words come back a few times each:
  // their sampled hit rates under first offers 30-57% a part, under second
  // offers 8-49%; CJK 5-14%, random text none). Counts may be lost between
  // threads, which only shifts a window; the policy never changes a result.
  static bool sampled(uint64_t hash) { return (hash >> (64 - kSampleBits)) == 0; }
  void sample(size_t piece_size, bool hit) const;
  struct alignas(64) Policy {
    std::atomic<uint32_t> lookups{0}, hits{0};
    std::atomic<bool> admit_first{true};
  };
  mutable Policy policy_[2];  // pieces of at most kShortPiece bytes, longer ones

  std::shared_ptr<TableArena> arena_;  // holds lines_ and seen_
  Line* lines_;
  std::atomic<uint64_t>* seen_;
  mutable std::atomic<size_t> seen_count_{0};
};

}  // namespace wkz::bpe
