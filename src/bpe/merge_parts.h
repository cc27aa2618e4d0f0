// Shared machinery of the classic and adaptive merges: the part list of the
// linear strategy and the heap phase that replaces it for long pieces. Both
// merge, at every step, the adjacent pair with the lowest rank, leftmost among
// equal ranks. Internal to the bpe layer.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include <immintrin.h>

#include "bpe/bitfield.h"
#include "bpe/char_atoms.h"
#include "bpe/periodic_merge.h"
#include "bpe/rank_map.h"

namespace wkz::bpe::merge_detail {

struct Part {
  size_t start;
  Rank rank;  // rank of this part joined with the next one
};

struct HeapEntry {
  Rank rank;
  size_t pos;
  // std::push_heap builds a max-heap; invert for smallest (rank, pos) first.
  bool operator<(const HeapEntry& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
};

// Working storage reused across pieces on one thread, so merging a piece
// allocates only when a piece is longer than any seen before.
struct Scratch {
  std::vector<Part> parts;
  std::vector<Rank> rank_at;
  std::vector<HeapEntry> heap;
  std::vector<uint64_t> tournament;
  BitField starts;
};
Scratch& thread_scratch();

template <class Src>
inline Rank rank_between(const Src& src, std::string_view piece, size_t a, size_t b) {
  if (b - a == 2) return src.pair(static_cast<uint8_t>(piece[a]), static_cast<uint8_t>(piece[a + 1]));
  return src.get(piece.substr(a, b - a));
}

// The linear strategy for short pieces on fixed arrays, no allocation. Slot s
// stands for the part starting at byte s while that part exists: its token id,
// the rank of its join with the next part (kNoRank once merged away) and links
// to its neighbours. A merge unlinks a slot instead of shifting the tail, and
// the ids come out of the merge, so emitting looks nothing up.
//
// The lowest rank is a reduction over every slot in fixed chunks, which the
// compiler vectorises. Ranks below kPackedRankLimit (every real vocabulary's)
// are kept as rank << 7 | slot: the lowest key is the lowest rank at its
// leftmost slot, so the reduction names the slot too, and the search for it
// (a loop of unpredictable length, one branch miss per merge) goes away.
// A larger rank sends the piece through the plain form.
inline constexpr size_t kSmallPiece = 128;
inline constexpr Rank kPackedRankLimit = (Rank{1} << 25) - 1;

enum class SmallMerge { kDone, kMissingRank, kRankTooLarge };

// The lowest of `width` keys (a multiple of 16, at most kSmallPiece), 64-byte
// aligned. Built for the processor at hand: without SSE4.1 an unsigned
// 32-bit minimum takes five instructions per four lanes, with AVX2 one per
// eight, and on a long run of ideographs this reduction is most of the
// merge. Short pieces keep the inline loop, which costs less than the call.
Rank lowest_key(const Rank* key, size_t width);

// The parts a merge starts from: the piece's single bytes...
struct ByteParts {
  size_t count(std::string_view piece) const { return piece.size(); }
  size_t start(size_t slot) const { return slot; }
  template <class Src>
  Rank id(const Src& src, std::string_view piece, size_t slot) const {
    return src.byte(static_cast<uint8_t>(piece[slot]));
  }
  template <class Src>
  Rank first_pair(const Src& src, std::string_view piece, size_t slot) const {
    return src.pair(static_cast<uint8_t>(piece[slot]), static_cast<uint8_t>(piece[slot + 1]));
  }
};

// ... or given parts (whole characters and bytes, see char_atoms.h): `starts` holds
// n + 1 offsets, the last one the piece's length; slot n stands for the end
// in both.
struct GivenParts {
  const uint16_t* starts;
  const Rank* ids;
  size_t n;
  const CharAtoms* atoms;
  size_t count(std::string_view) const { return n; }
  size_t start(size_t slot) const { return starts[slot]; }
  template <class Src>
  Rank id(const Src&, std::string_view, size_t slot) const {
    return ids[slot];
  }
  template <class Src>
  Rank first_pair(const Src& src, std::string_view piece, size_t slot) const {
    const size_t a = starts[slot], b = starts[slot + 2];
    if (b - a > 2 && !atoms->pair_may_be_token(ids[slot], ids[slot + 1])) return kNoRank;
    return rank_between(src, piece, a, b);
  }
};

// The key of a slot whose pair has rank `r` in the packed form: rank << 7 |
// slot. No rank gives kNoRank; so does a rank too large to pack, which sets
// `too_large` (the piece then goes through the plain form).
inline Rank packed_key(Rank r, size_t slot, bool& too_large) {
  if (r >= kPackedRankLimit) {
    too_large |= r != kNoRank;
    return kNoRank;
  }
  return (r << 7) | static_cast<Rank>(slot);
}

// Slots 0 .. count - 1 linked each to its neighbours.
inline void link_slots(size_t count, uint8_t* next, uint8_t* prev) {
  for (size_t i = 0; i < count; ++i) {
    next[i] = static_cast<uint8_t>(i + 1);
    prev[i] = static_cast<uint8_t>(i - 1);
  }
}

// Each of the first n slots its part's id.
template <class Src, class Parts>
void slot_ids(std::string_view piece, const Src& src, const Parts& parts, size_t n, Rank* id) {
  for (size_t i = 0; i < n; ++i) id[i] = parts.id(src, piece, i);
}

// Appends the ids of the slots still linked from slot 0; kMissingRank, with
// nothing appended, when one of them has no rank.
inline SmallMerge emit_slot_ids(const Rank* id, const uint8_t* next, size_t n, std::vector<Rank>& out) {
  const size_t mark = out.size();
  for (size_t s = 0; s < n; s = next[s]) {
    if (id[s] == kNoRank) {
      out.resize(mark);
      return SmallMerge::kMissingRank;
    }
    out.push_back(id[s]);
  }
  return SmallMerge::kDone;
}

template <bool kPacked, class Src, class Parts = ByteParts>
SmallMerge merge_slots(std::string_view piece, const Src& src, std::vector<Rank>& out, const Parts& parts = {}) {
  static_assert(kSmallPiece <= 128, "a slot must fit in 7 bits");
  const size_t n = parts.count(piece);  // 2 .. kSmallPiece
  // The reduction runs over whole chunks of 16 slots; slots past the piece
  // hold kNoRank.
  constexpr size_t kChunk = 16;
  const size_t width = (n + kChunk - 1) / kChunk * kChunk;
  alignas(64) Rank key[kSmallPiece];
  Rank id[kSmallPiece];
  uint8_t next[kSmallPiece];
  uint8_t prev[kSmallPiece];
  bool too_large = false;
  auto make_key = [&](Rank r, size_t slot) -> Rank {
    if constexpr (!kPacked) {
      return r;
    } else {
      return packed_key(r, slot, too_large);
    }
  };
  for (size_t i = 0; i + 1 < n; ++i) key[i] = make_key(parts.first_pair(src, piece, i), i);
  if (too_large) return SmallMerge::kRankTooLarge;
  for (size_t i = n - 1; i < width; ++i) key[i] = kNoRank;
  slot_ids(piece, src, parts, n, id);
  link_slots(n, next, prev);
  while (true) {
    Rank low = kNoRank;
    if (width > 2 * kChunk) {
      low = lowest_key(key, width);
    } else {
      for (size_t c = 0; c < width; c += kChunk) {
        for (size_t j = 0; j < kChunk; ++j) low = std::min(low, key[c + j]);
      }
    }
    if (low == kNoRank) break;
    size_t i = 0;
    Rank best = low;
    if constexpr (kPacked) {
      i = low & 127;
      best = low >> 7;
    } else {
      while (key[i] != best) ++i;
    }
    const size_t gone = next[i];
    const size_t after = next[gone];  // n when the merged part ends the piece
    id[i] = best;
    key[gone] = kNoRank;
    next[i] = static_cast<uint8_t>(after);
    if (after < n) {
      // after < n <= kSmallPiece; the mask only tells the compiler so.
      prev[after % kSmallPiece] = static_cast<uint8_t>(i);
      key[i] = make_key(rank_between(src, piece, parts.start(i), parts.start(next[after % kSmallPiece])), i);
    } else {
      key[i] = kNoRank;
    }
    if (i > 0) {
      key[prev[i]] = make_key(rank_between(src, piece, parts.start(prev[i]), parts.start(after)), prev[i]);
    }
    if (too_large) return SmallMerge::kRankTooLarge;
  }
  return emit_slot_ids(id, next, n, out);
}

// merge_slots<true> for a piece of at most 16 or 32 parts, its keys kept
// in two or four AVX2 registers of eight: the lowest is a few vector
// minimums and shuffles, and a changed key goes into its lane by a blend,
// where the array form, built for the baseline processor, found the lowest
// by a chain of compare-and-moves over keys it had just stored one of. The
// rank lookups are compiled into it (flatten): 3-5% fewer cycles a merge.
// Built for BMI2 as well, whose shifts by a register (the filter's bits,
// the packing of keys) need no count register: merged first sightings of
// prose 3% faster. Same keys, same order of merges, same ids.
bool have_avx2_bmi2();

template <size_t kVectors>
struct KeyLanes {
  __m256i v[kVectors];

  [[gnu::target("avx2"), gnu::always_inline]] void load(const Rank* key) {
    for (size_t r = 0; r < kVectors; ++r) v[r] = _mm256_load_si256(reinterpret_cast<const __m256i*>(key + 8 * r));
  }
  [[gnu::target("avx2"), gnu::always_inline]] void set(size_t slot, Rank value) {
    const __m256i at = _mm256_set1_epi32(static_cast<int>(slot));
    const __m256i put = _mm256_set1_epi32(static_cast<int>(value));
    for (size_t r = 0; r < kVectors; ++r) {
      const int b = static_cast<int>(8 * r);
      const __m256i lanes = _mm256_setr_epi32(b, b + 1, b + 2, b + 3, b + 4, b + 5, b + 6, b + 7);
      v[r] = _mm256_blendv_epi8(v[r], put, _mm256_cmpeq_epi32(lanes, at));
    }
  }
  [[gnu::target("avx2"), gnu::always_inline]] Rank lowest() const {
    __m256i m = v[0];
    for (size_t r = 1; r < kVectors; ++r) m = _mm256_min_epu32(m, v[r]);
    m = _mm256_min_epu32(m, _mm256_permute2x128_si256(m, m, 1));
    m = _mm256_min_epu32(m, _mm256_shuffle_epi32(m, 0x4E));
    m = _mm256_min_epu32(m, _mm256_shuffle_epi32(m, 0xB1));
    return static_cast<Rank>(_mm256_cvtsi256_si32(m));
  }
};

template <size_t kVectors, class Src, class Parts>
[[gnu::target("avx2,bmi,bmi2"), gnu::flatten]] SmallMerge merge_slots_in_registers(std::string_view piece,
                                                                                   const Src& src,
                                                                                   std::vector<Rank>& out,
                                                                                   const Parts& parts) {
  constexpr size_t kParts = 8 * kVectors;
  const size_t n = parts.count(piece);
  if (n > kParts) __builtin_unreachable();  // merge_slots_packed sees to it
  alignas(32) Rank id[kParts];
  uint8_t next[kParts];
  uint8_t prev[kParts];
  bool too_large = false;
  auto make_key = [&](Rank r, size_t slot) { return packed_key(r, slot, too_large); };
  // The key lanes start as kNoRank and the ids are moved in with masked
  // vector loads: filled and copied by loops of the piece's length, they
  // became string instructions whose start-up cost was a twentieth of a
  // merge of a few characters.
  alignas(32) Rank key[kParts];
  const __m256i none = _mm256_set1_epi32(-1);
  for (size_t r = 0; r < kVectors; ++r) _mm256_store_si256(reinterpret_cast<__m256i*>(key + 8 * r), none);
  for (size_t i = 0; i + 1 < n; ++i) key[i] = make_key(parts.first_pair(src, piece, i), i);
  if (too_large) return SmallMerge::kRankTooLarge;
  link_slots(kParts, next, prev);
  if constexpr (std::is_same_v<Parts, GivenParts>) {
    for (size_t r = 0; r < kVectors && 8 * r < n; ++r) {
      const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
      const __m256i in_piece = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n - 8 * r)), lane);
      const __m256i v = _mm256_maskload_epi32(reinterpret_cast<const int*>(parts.ids + 8 * r), in_piece);
      _mm256_store_si256(reinterpret_cast<__m256i*>(id + 8 * r), v);
    }
  } else {
    slot_ids(piece, src, parts, n, id);
  }
  // Strings merged from single bytes are looked up in a copy of the piece
  // from which eight bytes may be read anywhere (RankMap::get_padded), with
  // no branch on their length up to seven bytes and the packed table's keys
  // compared four at a time (merged pieces of prose and code 1.03-1.05x;
  // from whole characters, Qwen3 multilingual 0.93x).
  alignas(32) char padded[kParts + 8];
  auto between = [&](size_t a, size_t b) __attribute__((target("avx2,bmi,bmi2"), always_inline)) -> Rank {
    if constexpr (std::is_same_v<Parts, ByteParts>) {
      if (b - a == 2) return src.pair(static_cast<uint8_t>(piece[a]), static_cast<uint8_t>(piece[a + 1]));
      return src.get_padded(padded + a, b - a);
    } else {
      return rank_between(src, piece, a, b);
    }
  };
  if constexpr (std::is_same_v<Parts, ByteParts>) {
    __builtin_memcpy(padded, piece.data(), n);
    __builtin_memset(padded + n, 0, 8);  // masked off by every read, but never left unset
  }
  KeyLanes<kVectors> keys;
  keys.load(key);
  // Each merge removes a part: n - 1 at most.
  for (size_t merges = 0; merges + 1 < n; ++merges) {
    const Rank low = keys.lowest();
    if (low == kNoRank) break;
    // Slots below n <= kParts; the masks only tell the compiler so.
    const size_t i = (low & 127) % kParts;
    const size_t gone = next[i] % kParts;
    const size_t after = next[gone];  // n when the merged part ends the piece
    id[i] = low >> 7;
    keys.set(gone, kNoRank);
    next[i] = static_cast<uint8_t>(after);
    Rank right = kNoRank;
    if (after < n) {
      prev[after % kParts] = static_cast<uint8_t>(i);
      right = make_key(between(parts.start(i), parts.start(next[after % kParts])), i);
    }
    keys.set(i, right);
    if (i > 0) keys.set(prev[i], make_key(between(parts.start(prev[i]), parts.start(after)), prev[i]));
    if (too_large) return SmallMerge::kRankTooLarge;
  }
  return emit_slot_ids(id, next, n, out);
}

template <class Src, class Parts>
SmallMerge merge_slots_packed(std::string_view piece, const Src& src, std::vector<Rank>& out, const Parts& parts) {
  const size_t n = parts.count(piece);
  if (n <= 32 && have_avx2_bmi2()) {
    return n <= 16 ? merge_slots_in_registers<2>(piece, src, out, parts)
                   : merge_slots_in_registers<4>(piece, src, out, parts);
  }
  return merge_slots<true>(piece, src, out, parts);
}

// Appends the ids of the parts; false (nothing appended) when a part has no
// rank.
template <class Src, class Parts = ByteParts>
bool merge_small(std::string_view piece, const Src& src, std::vector<Rank>& out, const Parts& parts = {}) {
  SmallMerge result = merge_slots_packed(piece, src, out, parts);
  if (result == SmallMerge::kRankTooLarge) result = merge_slots<false>(piece, src, out, parts);
  return result == SmallMerge::kDone;
}

// The paths every lowest-rank-first merge shares before its own long-piece
// merge: a single byte, a piece of at most kSmallPiece bytes, and a long piece
// repeating one short unit. Returns the result when one of them settled the
// piece (false: a part has no rank), or nothing when the caller must merge it.
template <class Src>
std::optional<bool> merge_short_or_periodic(std::string_view piece, const Src& src, std::vector<Rank>& out) {
  if (piece.empty()) return true;
  if (piece.size() == 1) {
    const Rank r = src.get(piece);
    if (r == kNoRank) return false;
    out.push_back(r);
    return true;
  }
  if (piece.size() <= kSmallPiece) return merge_small(piece, src, out);
  const PeriodicResult periodic = merge_periodic(piece, src, out);
  if (periodic == PeriodicResult::kGaveUp) return std::nullopt;
  return periodic == PeriodicResult::kDone;
}

// Fills the part list (n + 1 entries) and returns the index of the smallest
// pair rank, leftmost among equals, or npos when no pair has a rank.
template <class Src>
size_t init_parts(std::string_view piece, const Src& src, std::vector<Part>& parts) {
  const size_t n = piece.size();
  parts.clear();
  parts.reserve(n + 1);
  Rank best = kNoRank;
  size_t best_i = static_cast<size_t>(-1);
  for (size_t i = 0; i + 1 < n; ++i) {
    Rank r = src.pair(static_cast<uint8_t>(piece[i]), static_cast<uint8_t>(piece[i + 1]));
    if (r < best) {
      best = r;
      best_i = i;
    }
    parts.push_back({i, r});
  }
  parts.push_back({n - 1, kNoRank});
  parts.push_back({n, kNoRank});
  return best_i;
}

// Merges part i with part i + 1 and returns the new smallest index (or npos).
template <class Src>
size_t merge_linear(std::string_view piece, const Src& src, std::vector<Part>& parts, size_t i) {
  auto rank3 = [&](size_t j) -> Rank {
    if (j + 3 < parts.size()) return rank_between(src, piece, parts[j].start, parts[j + 3].start);
    return kNoRank;
  };
  if (i > 0) parts[i - 1].rank = rank3(i - 1);
  parts[i].rank = rank3(i);
  parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(i) + 1);
  Rank best = kNoRank;
  size_t best_i = static_cast<size_t>(-1);
  for (size_t j = 0; j + 1 < parts.size(); ++j) {
    if (parts[j].rank < best) {
      best = parts[j].rank;
      best_i = j;
    }
  }
  return best_i;
}

// Binary-heap form of the heap phase, for pieces whose offsets do not fit in
// 32 bits (see merge_heap).
template <class Src>
void merge_binary_heap(std::string_view piece, const Src& src, const std::vector<Part>& parts, Scratch& s) {
  const size_t n = piece.size();
  constexpr size_t kNone = BitField::kNone;
  s.rank_at.assign(n + 1, kNoRank);
  s.starts.reset(n + 1, false);
  s.heap.clear();
  for (const Part& p : parts) {
    s.rank_at[p.start] = p.rank;
    s.starts.set(p.start);
    if (p.rank != kNoRank) s.heap.push_back({p.rank, p.start});
  }
  std::make_heap(s.heap.begin(), s.heap.end());
  auto push = [&](Rank r, size_t pos) {
    s.heap.push_back({r, pos});
    std::push_heap(s.heap.begin(), s.heap.end());
  };
  while (!s.heap.empty()) {
    std::pop_heap(s.heap.begin(), s.heap.end());
    HeapEntry top = s.heap.back();
    s.heap.pop_back();
    const size_t w = top.pos;
    if (s.rank_at[w] != top.rank) continue;  // stale
    size_t W = s.starts.next_set(w + 1);
    if (W == kNone || W > n) continue;
    size_t Y = s.starts.next_set(W + 1);
    if (w > 0) {
      size_t p = s.starts.prev_set(w - 1);
      if (p != kNone) {
        Rank nr = Y == kNone ? kNoRank : rank_between(src, piece, p, Y);
        if (nr != s.rank_at[p]) {
          s.rank_at[p] = nr;
          if (nr != kNoRank) push(nr, p);
        }
      }
    }
    size_t E = Y == kNone ? kNone : s.starts.next_set(Y + 1);
    Rank r = E == kNone ? kNoRank : rank_between(src, piece, w, E);
    s.rank_at[w] = r;
    if (r != kNoRank) push(r, w);
    s.rank_at[W] = kNoRank;
    s.starts.clear(W);
  }
}

// Heap phase: continues merging from the given part list and leaves the final
// part starts as the set bits of s.starts (offset n included).
//
// The lowest (rank, offset) pair is found by a tournament over blocks of 32
// offsets: a leaf holds the lowest pair of its block packed as
// rank << 32 | offset, an inner node the lower of its children. A merge changes
// the pairs at three offsets at most; their blocks are rescanned (32
// contiguous ranks) and their paths to the root replayed. A binary heap over
// every pair did the same merges with stale entries and cache misses on each
// push and pop: on a megabyte of one letter this takes a third of its time.
template <class Src>
void merge_heap(std::string_view piece, const Src& src, const std::vector<Part>& parts, Scratch& s) {
  const size_t n = piece.size();
  if (n >= kNoRank) return merge_binary_heap(piece, src, parts, s);
  constexpr size_t kNone = BitField::kNone;
  constexpr size_t kBlock = 32;
  s.rank_at.assign(n + 1, kNoRank);
  s.starts.reset(n + 1, false);
  for (const Part& p : parts) {
    s.rank_at[p.start] = p.rank;
    s.starts.set(p.start);
  }
  const Rank* rank_at = s.rank_at.data();
  // The tournament is 8-ary, its levels stored one after another from the
  // leaves up: a replay reads one 64-byte line per level, and a megabyte-long
  // piece needs six levels.
  constexpr size_t kFan = 8;
  const size_t blocks = n / kBlock + 1;
  size_t level_start[24];
  size_t level_size[24];
  size_t levels = 0, total = 0;
  for (size_t size = blocks;; size = (size + kFan - 1) / kFan) {
    level_start[levels] = total;
    level_size[levels] = size;
    total += size;
    ++levels;
    if (size == 1) break;
  }
  std::vector<uint64_t>& tree = s.tournament;
  tree.assign(total, ~uint64_t{0});
  // The lowest rank of the block (a reduction the compiler vectorises), then
  // the first offset holding it.
  auto block_low = [&](size_t b) {
    const size_t begin = b * kBlock, end = std::min(n + 1, begin + kBlock);
    Rank low = kNoRank;
    for (size_t i = begin; i < end; ++i) low = std::min(low, rank_at[i]);
    if (low == kNoRank) return ~uint64_t{0};
    size_t i = begin;
    while (rank_at[i] != low) ++i;
    return (uint64_t{low} << 32) | i;
  };
  auto node_low = [&](size_t level, size_t index) {
    const uint64_t* child = tree.data() + level_start[level - 1] + index * kFan;
    const size_t count = std::min(kFan, level_size[level - 1] - index * kFan);
    uint64_t low = ~uint64_t{0};
    for (size_t c = 0; c < count; ++c) low = std::min(low, child[c]);
    return low;
  };
  for (size_t b = 0; b < blocks; ++b) tree[b] = block_low(b);
  for (size_t level = 1; level < levels; ++level) {
    for (size_t i = 0; i < level_size[level]; ++i) tree[level_start[level] + i] = node_low(level, i);
  }
  auto replay = [&](size_t offset) {
    size_t index = offset / kBlock;
    tree[index] = block_low(index);
    for (size_t level = 1; level < levels; ++level) {
      index /= kFan;
      tree[level_start[level] + index] = node_low(level, index);
    }
  };
  const size_t root = level_start[levels - 1];
  while (true) {
    const uint64_t top = tree[root];
    if (static_cast<Rank>(top >> 32) == kNoRank) break;
    const size_t w = static_cast<size_t>(top & 0xFFFFFFFFu);
    const size_t W = s.starts.next_set(w + 1);
    if (W == kNone || W >= n) {  // no part follows: cannot hold a pair rank
      s.rank_at[w] = kNoRank;
      replay(w);
      continue;
    }
    const size_t Y = s.starts.next_set(W + 1);
    size_t p = kNone;
    if (w > 0) {
      p = s.starts.prev_set(w - 1);
      if (p != kNone) s.rank_at[p] = Y == kNone ? kNoRank : rank_between(src, piece, p, Y);
    }
    const size_t E = Y == kNone ? kNone : s.starts.next_set(Y + 1);
    s.rank_at[w] = E == kNone ? kNoRank : rank_between(src, piece, w, E);
    s.rank_at[W] = kNoRank;
    s.starts.clear(W);
    replay(w);
    if (W / kBlock != w / kBlock) replay(W);
    if (p != kNone && p / kBlock != w / kBlock && p / kBlock != W / kBlock) replay(p);
  }
}

// Appends the rank of every part; false (and nothing appended) when a part
// has no rank, which only a vocabulary lacking a single byte can cause.
template <class Src>
bool emit_parts(std::string_view piece, const Src& src, const std::vector<Part>& parts, std::vector<Rank>& out) {
  const size_t mark = out.size();
  for (size_t j = 0; j + 1 < parts.size(); ++j) {
    Rank r = src.get(piece.substr(parts[j].start, parts[j + 1].start - parts[j].start));
    if (r == kNoRank) {
      out.resize(mark);
      return false;
    }
    out.push_back(r);
  }
  return true;
}

template <class Src>
bool emit_starts(std::string_view piece, const Src& src, const BitField& starts, std::vector<Rank>& out) {
  const size_t mark = out.size();
  size_t a = 0;
  while (a < piece.size()) {
    size_t b = starts.next_set(a + 1);
    Rank r = src.get(piece.substr(a, b - a));
    if (r == kNoRank) {
      out.resize(mark);
      return false;
    }
    out.push_back(r);
    a = b;
  }
  return true;
}

}  // namespace wkz::bpe::merge_detail
