#include "python/tokenizers/str_utf8.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#include <tmmintrin.h>
#endif

#include "core/utf8.h"
#include "python/bind/convert.h"
#include "tokenizers/nfc.h"

namespace wkz::py {
namespace {

constexpr size_t kFailed = ~size_t{0};

#if defined(__SSE2__)
// Whether v & mask is all zero.
inline bool all_clear(__m128i v, __m128i mask) {
  return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, mask), _mm_setzero_si128())) == 0xFFFF;
}
#endif

// Copies one block of code units (16 of one byte, 8 of two) from `in` to
// `out` as bytes when the block is whole and all ASCII, and returns its
// length; 0 otherwise.
template <class Unit>
size_t copy_ascii_block(const Unit* in, size_t n, char* out) {
#if defined(__SSE2__)
  if constexpr (sizeof(Unit) == 1) {
    if (n < 16) return 0;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    if (_mm_movemask_epi8(v) != 0) return 0;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
    return 16;
  } else if constexpr (sizeof(Unit) == 2) {
    if (n < 8) return 0;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    if (!all_clear(v, _mm_set1_epi16(static_cast<int16_t>(0xFF80)))) return 0;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(v, v));
    return 8;
  }
#endif
  (void)in;
  (void)n;
  (void)out;
  return 0;
}

#if defined(__SSE2__)
// Eight UCS-4 units as UCS-2 into `narrow`, when none is above U+FFFF.
inline bool narrow_block(const uint32_t* in, uint16_t* narrow) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4));
  if (!all_clear(_mm_or_si128(lo, hi), _mm_set1_epi32(static_cast<int32_t>(0xFFFF0000)))) return false;
  // Signed packing: units shifted into the signed 16-bit range and back.
  const __m128i bias32 = _mm_set1_epi32(0x8000);
  const __m128i packed = _mm_packs_epi32(_mm_sub_epi32(lo, bias32), _mm_sub_epi32(hi, bias32));
  const __m128i units = _mm_add_epi16(packed, _mm_set1_epi16(static_cast<int16_t>(0x8000)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(narrow), units);
  return true;
}
#endif

#if defined(__x86_64__)
// UCS-2 blocks of eight code units written as UTF-8 with byte shuffles
// (SSSE3): words of Cyrillic, Greek or Arabic between spaces, runs of CJK
// with their punctuation, which the one-unit loop below writes at a few
// nanoseconds a unit. A block holding a surrogate goes to that loop.
bool have_ssse3() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}

struct BlockShuffles {
  // By which of eight units are ASCII (all others of two bytes): the
  // shuffle keeping the first byte of an ASCII unit's pair and both bytes of
  // the others.
  alignas(16) uint8_t two[256][16];
  // By the lengths less one of four units (two bits each): the shuffle
  // keeping the first 1-3 bytes of each unit's four, and their count.
  alignas(16) uint8_t mixed[256][16];
  uint8_t mixed_length[256];
  // Four bits spread to the low bit of four two-bit fields.
  uint8_t spread[16];
  BlockShuffles() {
    for (int ascii = 0; ascii < 256; ++ascii) {
      int k = 0;
      for (int unit = 0; unit < 8; ++unit) {
        two[ascii][k++] = static_cast<uint8_t>(2 * unit);
        if (!(ascii >> unit & 1)) two[ascii][k++] = static_cast<uint8_t>(2 * unit + 1);
      }
      while (k < 16) two[ascii][k++] = 0x80;
    }
    for (int code = 0; code < 256; ++code) {
      int k = 0;
      for (int unit = 0; unit < 4; ++unit) {
        const int length = std::min(3, (code >> (2 * unit) & 3) + 1);
        for (int b = 0; b < length; ++b) mixed[code][k++] = static_cast<uint8_t>(4 * unit + b);
      }
      mixed_length[code] = static_cast<uint8_t>(k);
      while (k < 16) mixed[code][k++] = 0x80;
    }
    for (int bits = 0; bits < 16; ++bits) {
      spread[bits] = static_cast<uint8_t>((bits & 1) | (bits & 2) << 1 | (bits & 4) << 2 | (bits & 8) << 3);
    }
  }
};
const BlockShuffles& block_shuffles() {
  static const BlockShuffles shuffles;
  return shuffles;
}

// Writes the eight units at `in` to `out` (room for 28 bytes) and returns
// the byte count, or 0 (nothing written) where the block holds a surrogate.
[[gnu::target("ssse3")]] size_t ucs2_block(const uint16_t* in, char* out) {
  const BlockShuffles& shuffles = block_shuffles();
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i zero = _mm_setzero_si128();
  const __m128i top5 = _mm_and_si128(v, _mm_set1_epi16(static_cast<int16_t>(0xF800)));
  const __m128i below_800 = _mm_cmpeq_epi16(top5, zero);
  const __m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(v, _mm_set1_epi16(static_cast<int16_t>(0xFF80))), zero);
  const __m128i low6 = _mm_set1_epi16(0x3F), continuation = _mm_set1_epi16(0x80);
  const unsigned ascii_units = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(ascii, zero)));
  if (_mm_movemask_epi8(below_800) == 0xFFFF) {
    // Each unit as the 16-bit word of its two-byte form (lead byte first),
    // ASCII units as themselves; the shuffle drops the ASCII units' second
    // bytes.
    const __m128i lead = _mm_or_si128(_mm_srli_epi16(v, 6), _mm_set1_epi16(0xC0));
    const __m128i trail = _mm_slli_epi16(_mm_or_si128(_mm_and_si128(v, low6), continuation), 8);
    const __m128i words = _mm_or_si128(_mm_and_si128(ascii, v), _mm_andnot_si128(ascii, _mm_or_si128(lead, trail)));
    const __m128i shuffle = _mm_load_si128(reinterpret_cast<const __m128i*>(shuffles.two[ascii_units]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(words, shuffle));
    return 16 - static_cast<size_t>(std::popcount(ascii_units));
  }
  if (_mm_movemask_epi8(_mm_cmpeq_epi16(top5, _mm_set1_epi16(static_cast<int16_t>(0xD800)))) != 0) return 0;
  // Every unit as four bytes (its one to three, then padding), from a word
  // of its first two bytes and one of its third; a shuffle per four units
  // keeps the bytes of each unit's length.
  const __m128i three = _mm_andnot_si128(below_800, _mm_set1_epi16(-1));
  const __m128i two_lead = _mm_or_si128(_mm_srli_epi16(v, 6), _mm_set1_epi16(0xC0));
  const __m128i three_lead = _mm_or_si128(_mm_srli_epi16(v, 12), _mm_set1_epi16(0xE0));
  const __m128i lead = _mm_or_si128(
      _mm_and_si128(ascii, v),
      _mm_andnot_si128(ascii, _mm_or_si128(_mm_and_si128(three, three_lead), _mm_andnot_si128(three, two_lead))));
  const __m128i last = _mm_or_si128(_mm_and_si128(v, low6), continuation);
  const __m128i middle = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(v, 6), low6), continuation);
  const __m128i second = _mm_or_si128(_mm_and_si128(three, middle), _mm_andnot_si128(three, last));
  const __m128i first_two = _mm_or_si128(lead, _mm_slli_epi16(second, 8));
  const unsigned longer = ~ascii_units & 0xFF;
  const unsigned threes = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(three, zero)));
  const unsigned low = shuffles.spread[longer & 15] + shuffles.spread[threes & 15];
  const unsigned high = shuffles.spread[longer >> 4] + shuffles.spread[threes >> 4];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_shuffle_epi8(_mm_unpacklo_epi16(first_two, last),
                                    _mm_load_si128(reinterpret_cast<const __m128i*>(shuffles.mixed[low]))));
  const size_t low_length = shuffles.mixed_length[low];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + low_length),
                   _mm_shuffle_epi8(_mm_unpackhi_epi16(first_two, last),
                                    _mm_load_si128(reinterpret_cast<const __m128i*>(shuffles.mixed[high]))));
  return low_length + shuffles.mixed_length[high];
}

// Ranges of code points that leave any text in NFC (quick check "yes",
// combining class 0): a block of eight units within them needs no look at
// the NFC table. Kept only where the table agrees on every code point. The
// first tier holds Latin and the CJK blocks; the second, asked only where
// the first misses, the letters of other alphabets and abugidas (Greek and
// Cyrillic, Armenian, Hebrew, Arabic, Devanagari, Thai, Vietnamese) and the
// general punctuation (dashes, quotation marks) they are written with.
struct PlainRanges {
  static constexpr uint16_t kRanges[][2] = {
      {0x0000, 0x02FF}, {0x3000, 0x3029}, {0x3041, 0x3096}, {0x30A1, 0x30FA}, {0x4E00, 0x9FFF},
      {0xAC00, 0xD7A3}, {0xFF01, 0xFF5E},
      // second tier
      {0x0000, 0x02FF}, {0x0388, 0x0482}, {0x0488, 0x0590}, {0x05C8, 0x060F}, {0x061B, 0x064A},
      {0x0671, 0x06D5}, {0x0900, 0x093B}, {0x0E01, 0x0E37}, {0x1E00, 0x1F70}, {0x2002, 0x20CF}};
  static constexpr int kFirstTier = 7;
  static_assert(std::size(kRanges) == kFirstTier + 10);
  // Per tier, the ranges the table confirmed, as vectors of their first
  // code point and span.
  __m128i first[2][std::size(kRanges)];
  __m128i span[2][std::size(kRanges)];
  int count[2] = {0, 0};
  // For the 32-unit blocks, which take every range at once: whether the
  // first range (Latin, up to U+02FF) is confirmed, and the other confirmed
  // ranges, each once (the two tiers share the first).
  bool below_300 = false;
  __m128i other_first[std::size(kRanges)];
  __m128i other_span[std::size(kRanges)];
  int other_count = 0;
  explicit PlainRanges(const uint8_t* yes_class) {
    for (int r = 0; r < static_cast<int>(std::size(kRanges)); ++r) {
      bool plain = true;
      for (uint32_t c = kRanges[r][0]; c <= kRanges[r][1]; ++c) plain = plain && yes_class[c] == 0;
      if (!plain) continue;
      const int tier = r < kFirstTier ? 0 : 1;
      first[tier][count[tier]] = _mm_set1_epi16(static_cast<int16_t>(kRanges[r][0]));
      span[tier][count[tier]] = _mm_set1_epi16(static_cast<int16_t>(kRanges[r][1] - kRanges[r][0]));
      ++count[tier];
      if (kRanges[r][0] == 0 && kRanges[r][1] == 0x02FF) {
        below_300 = true;
      } else {
        other_first[other_count] = first[tier][count[tier] - 1];
        other_span[other_count] = span[tier][count[tier] - 1];
        ++other_count;
      }
    }
  }
  // Whether every unit of `v` is in a range of the tier.
  bool holds(__m128i v, int tier) const {
    __m128i inside = _mm_setzero_si128();
    for (int r = 0; r < count[tier]; ++r) {
      const __m128i offset = _mm_sub_epi16(v, first[tier][r]);
      inside = _mm_or_si128(inside, _mm_cmpeq_epi16(_mm_subs_epu16(offset, span[tier][r]), _mm_setzero_si128()));
    }
    return _mm_movemask_epi8(inside) == 0xFFFF;
  }
};
const PlainRanges& plain_ranges(const uint8_t* yes_class) {
  static const PlainRanges ranges(yes_class);
  return ranges;
}

// Whether all eight units at `in` are in the plain ranges.
bool plain_block(const uint16_t* in, const PlainRanges& ranges) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  return ranges.holds(v, 0) || ranges.holds(v, 1);
}
#endif

// Blocks of 32 UCS-2 units with AVX-512 (byte compression, VBMI2), a fourth
// of the steps of the eight-unit blocks above: on multilingual text, with
// the caches cold from other work, the transcoding and its NFC check took
// 6.8% of a Qwen3 encode that way and take 4.4% this way.
bool have_avx512_blocks() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2");
  return has;
}

// GCC's AVX-512 intrinsics start some results from a vector left undefined on
// purpose (_mm512_undefined_*, a self-initialised variable), and GCC 12 then
// reports it at every inlined use as "may be used uninitialized": a false
// positive of the compiler's own headers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// The UCS-2 units from `in` up to the first one above U+007F, 64 at a time
// while at least 64 remain, narrowed into `out`; returns how many. Text that
// is ASCII but for a quotation mark here and there (English prose) is UCS-2
// for the sake of those few, and goes here a run of hundreds of units per
// call where the blocks below take 32 per call.
[[gnu::target("avx512f,avx512bw")]] inline size_t ucs2_ascii_run(const uint16_t* in, size_t n, char* out) {
  const __m512i high = _mm512_set1_epi16(static_cast<int16_t>(0xFF80));
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m512i a = _mm512_loadu_si512(in + i);
    const __m512i b = _mm512_loadu_si512(in + i + 32);
    if (_mm512_test_epi16_mask(_mm512_or_si512(a, b), high) != 0) break;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm512_cvtepi16_epi8(a));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 32), _mm512_cvtepi16_epi8(b));
  }
  return i;
}

// Latin-1 text (a str of one-byte units) 32 units at a time while at least
// 32 remain, each block widened to 16-bit lanes that hold a unit's UTF-8
// (the unit itself, or its lead byte and its continuation byte) and packed
// by byte compression; returns the units taken. Taken one at a time, every
// unit above U+007F was a call and a branch on its length: half a megabyte
// of U+00A0 encoded in 2.6-2.7 ms (Qwen3, o200k) and takes 2.1 this way.
[[gnu::target("avx512f,avx512bw,avx512vbmi2,bmi2")]] inline size_t latin1_blocks(const uint8_t* in, size_t n,
                                                                             char*& out) {
  const __m512i low6 = _mm512_set1_epi16(0x3F), continuation = _mm512_set1_epi16(0x80);
  size_t i = 0;
  for (; n - i >= 32; i += 32) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const auto high = static_cast<uint32_t>(_mm256_movemask_epi8(bytes));
    if (high == 0) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
      out += 32;
      continue;
    }
    const __m512i c = _mm512_cvtepu8_epi16(bytes);
    const __m512i lead =
        _mm512_mask_blend_epi16(high, c, _mm512_or_si512(_mm512_srli_epi16(c, 6), _mm512_set1_epi16(0xC0)));
    const __m512i trail = _mm512_or_si512(_mm512_and_si512(c, low6), continuation);
    const __m512i both = _mm512_or_si512(lead, _mm512_slli_epi16(trail, 8));
    // Every lane's low byte, and its high byte where the unit takes two.
    const __mmask64 kept = 0x5555555555555555ull | _pdep_u64(high, 0xAAAAAAAAAAAAAAAAull);
    _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(kept, both));
    out += 32 + std::popcount(high);
  }
  return i;
}

// What a 32-unit block tells the NFC check: by unit, the units of two bytes
// or more and of three, and (with a table of plain ranges) those in none.
struct WideBlock {
  uint32_t from_two = 0;
  uint32_t from_three = 0;
  uint32_t outside = 0;
};

// What the NFC check of one 32-unit block tells the next: the range that
// last completed a block (tried first), and whether the last block had units
// in no range.
struct RangeHint {
  int range = 0;
  bool incomplete = false;
};

// Writes the 32 units at `in` to `out` (room for 112 bytes) and returns the
// byte count, or 0 (nothing written) where the block holds a surrogate.
[[gnu::target("avx512f,avx512bw,avx512vbmi2")]] inline size_t ucs2_block32(const uint16_t* in, char* out,
                                                                   const PlainRanges* ranges, WideBlock& block,
                                                                   RangeHint& hint) {
  const __m512i v = _mm512_loadu_si512(in);
  const __m512i top5 = _mm512_and_si512(v, _mm512_set1_epi16(static_cast<int16_t>(0xF800)));
  const __mmask32 surrogate = _mm512_cmpeq_epi16_mask(top5, _mm512_set1_epi16(static_cast<int16_t>(0xD800)));
  if (surrogate != 0) return 0;
  block.from_two = _mm512_cmpge_epu16_mask(v, _mm512_set1_epi16(0x80));
  if (block.from_two == 0) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm512_cvtepi16_epi8(v));
    block.from_three = block.outside = 0;
    return 32;
  }
  block.from_three = _mm512_cmpge_epu16_mask(v, _mm512_set1_epi16(0x800));
  if (ranges != nullptr) {
    // Per unit, in a confirmed range (each range was checked plain on its
    // own, so a block may mix them). A block of Latin text alone, most
    // blocks of text in Latin scripts that is UCS-2 for a few quotation
    // marks or dashes, takes one compare instead of every range.
    // Text of one script keeps to one range (with Latin): the range that
    // completed the block before is asked first, then the others until the
    // block is complete. Where the block before was left incomplete (Thai,
    // whose marks are in no range), every range is asked without a test
    // between them. Warm, 250 KB of text: the multilingual catalogues
    // 103 -> 88 us, CJK 95 -> 59, Russian 108 -> 51, Thai 103 -> 105.
    __mmask32 inside = ranges->below_300 ? _mm512_cmplt_epu16_mask(v, _mm512_set1_epi16(0x300)) : 0;
    auto in_range = [&](int r) __attribute__((target("avx512f,avx512bw"), always_inline)) {
      const __m512i offset = _mm512_sub_epi16(v, _mm512_broadcastw_epi16(ranges->other_first[r]));
      return _mm512_cmple_epu16_mask(offset, _mm512_broadcastw_epi16(ranges->other_span[r]));
    };
    if (inside != 0xFFFFFFFFu && ranges->other_count != 0) {
      inside |= in_range(hint.range);
      if (inside != 0xFFFFFFFFu && hint.incomplete) {
        for (int r = 0; r < ranges->other_count; ++r) inside |= in_range(r);
      } else {
        for (int r = 0; r < ranges->other_count && inside != 0xFFFFFFFFu; ++r) {
          inside |= in_range(r);
          if (inside == 0xFFFFFFFFu) hint.range = r;
        }
      }
      hint.incomplete = inside != 0xFFFFFFFFu;
    }
    block.outside = ~inside;
  }
  // Each half as 16 lanes of 32 bits holding the unit's UTF-8 bytes from
  // the low end; the bytes of its length are kept and packed together.
  const __m512i low6 = _mm512_set1_epi32(0x3F), continuation = _mm512_set1_epi32(0x80);
  size_t written = 0;
  for (int half = 0; half < 2; ++half) {
    const __m512i c = _mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(v, half));
    const auto two = static_cast<__mmask16>(block.from_two >> (16 * half));
    const auto three = static_cast<__mmask16>(block.from_three >> (16 * half));
    const __m512i last = _mm512_or_si512(_mm512_and_si512(c, low6), continuation);
    const __m512i middle = _mm512_or_si512(_mm512_and_si512(_mm512_srli_epi32(c, 6), low6), continuation);
    const __m512i two_bytes = _mm512_or_si512(_mm512_or_si512(_mm512_srli_epi32(c, 6), _mm512_set1_epi32(0xC0)),
                                              _mm512_slli_epi32(last, 8));
    const __m512i three_bytes =
        _mm512_or_si512(_mm512_or_si512(_mm512_srli_epi32(c, 12), _mm512_set1_epi32(0xE0)),
                        _mm512_or_si512(_mm512_slli_epi32(middle, 8), _mm512_slli_epi32(last, 16)));
    const __m512i bytes = _mm512_mask_blend_epi32(three, _mm512_mask_blend_epi32(two, c, two_bytes), three_bytes);
    const __m512i keep = _mm512_mask_blend_epi32(
        three, _mm512_mask_blend_epi32(two, _mm512_set1_epi32(0xFF), _mm512_set1_epi32(0xFFFF)),
        _mm512_set1_epi32(0xFFFFFF));
    const __mmask64 kept = _mm512_test_epi8_mask(keep, keep);
    _mm512_storeu_si512(out + written, _mm512_maskz_compress_epi8(kept, bytes));
    written += static_cast<size_t>(std::popcount(static_cast<uint64_t>(kept)));
  }
  return written;
}

// Blocks of 32 units from `in` while at least 32 remain, in one loop built
// for AVX-512: a call into such code per block, and one for the table of
// plain ranges, cost about as much as the block's own work. UCS-2 text
// takes its runs of ASCII 64 units at a time first (ucs2_ascii_run);
// UCS-4 text takes blocks of the Basic Multilingual Plane only, narrowed to
// UCS-2 first. `after_ascii()` follows a run of ASCII and
// `after_block(block, units, written_at)` each block (its units as UCS-2),
// for the NFC check. Stops before a block holding a surrogate or, in UCS-4
// text, a unit above U+FFFF; returns the units taken.
template <class Unit, class AfterAscii, class AfterBlock>
[[gnu::target("avx512f,avx512bw,avx512vbmi2")]] size_t wide_blocks(const Unit* in, size_t n, char*& out,
                                                                  const PlainRanges* ranges, AfterAscii&& after_ascii,
                                                                  AfterBlock&& after_block) {
  static_assert(sizeof(Unit) == 2 || sizeof(Unit) == 4);
  alignas(64) uint16_t narrowed[32];
  RangeHint hint;
  size_t i = 0;
  while (n - i >= 32) {
    const uint16_t* units;
    if constexpr (sizeof(Unit) == 2) {
      if (const size_t run = ucs2_ascii_run(in + i, n - i, out); run != 0) {
        out += run;
        i += run;
        after_ascii();
        continue;
      }
      units = in + i;
    } else {
      const __m512i a = _mm512_loadu_si512(in + i);
      const __m512i b = _mm512_loadu_si512(in + i + 16);
      if (_mm512_test_epi32_mask(_mm512_or_si512(a, b), _mm512_set1_epi32(static_cast<int>(0xFFFF0000u))) != 0) break;
      _mm256_store_si256(reinterpret_cast<__m256i*>(narrowed), _mm512_cvtepi32_epi16(a));
      _mm256_store_si256(reinterpret_cast<__m256i*>(narrowed + 16), _mm512_cvtepi32_epi16(b));
      units = narrowed;
    }
    WideBlock block;
    const size_t written = ucs2_block32(units, out, ranges, block, hint);
    if (written == 0) break;
    after_block(block, units, out);
    out += written;
    i += 32;
  }
  return i;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// The UTF-8 offsets of the code points whose NFC quick check is not "yes",
// up to 4,096 (a few per paragraph of Hindi; 1,700 in 250 KB of text mixing
// random characters of ten scripts, mostly Devanagari nuktas); past that
// the text goes to the full check. With 256, such text went to the full
// check, which took a tenth of a Qwen3 encode of it.
struct NotYes {
  static constexpr uint32_t kKept = 4096;
  uint32_t count = 0;
  uint32_t offsets[kKept];
};

// Transcodes code units of one width; kFailed at a surrogate (only UCS-2 and
// UCS-4 text can hold one). Runs of ASCII go a block at a time. UCS-2 and
// UCS-4 text also take the NFC quick check against `yes_class`
// (nfc_yes_class_bmp, or null; code points above the Basic Multilingual
// Plane through nfc_stable_supplementary): `nfc` tells whether every code
// point answers "yes" (or is one of `not_yes`) and the combining classes of
// the marks never decrease, which makes the text NFC once the stretches
// around `not_yes` are.
template <class Unit>
size_t transcode(const Unit* in, size_t n, char* out, const uint8_t* yes_class, bool& nfc, NotYes& not_yes) {
  char* const start = out;
  uint32_t out_of_order = 0;
  uint32_t last_class = 0;
  // A code point that is not "yes", whose UTF-8 starts at `at`, is left to
  // the check of the stretch around it, marks next to it included.
  auto note_not_yes = [&](const char* at) {
    if (not_yes.count < NotYes::kKept) not_yes.offsets[not_yes.count] = static_cast<uint32_t>(at - start);
    ++not_yes.count;
    last_class = 0;
  };
  // The NFC quick check of a code point of the Basic Multilingual Plane
  // whose UTF-8 starts at `at`.
  auto check_nfc = [&](uint32_t c, const char* at) {
    const uint32_t cc = yes_class[c];
    if (cc == tokenizers::kNfcNotYes) [[unlikely]] {
      note_not_yes(at);
    } else {
      out_of_order |= (cc != 0) & (last_class > cc);
      last_class = cc;
    }
  };
#if defined(__x86_64__)
  // Eight UCS-2 units (of a UCS-2 text, or narrowed from UCS-4) with
  // shuffles, and their NFC quick check; false, nothing written, where they
  // hold a surrogate.
  auto ucs2_eight = [&](const uint16_t* units) {
    const size_t written = ucs2_block(units, out);
    if (written == 0) return false;
    if (yes_class != nullptr && plain_block(units, plain_ranges(yes_class))) {
      last_class = 0;
    } else if (yes_class != nullptr) {
      char* at = out;
      for (size_t k = 0; k < 8; ++k) {
        const uint32_t c = units[k];
        check_nfc(c, at);
        at += 1 + (c >= 0x80) + (c >= 0x800);
      }
    }
    out += written;
    return true;
  };
#endif
  size_t i = 0;
  while (i < n) {
#if defined(__x86_64__)
    if constexpr (sizeof(Unit) == 1) {
      // The 32 units' output and its 64-byte stores end within the buffer's
      // 2 x n + 1 bytes while 32 units remain.
      if (n - i >= 32 && have_avx512_blocks()) {
        i += latin1_blocks(in + i, n - i, out);
        continue;
      }
    }
    if constexpr (sizeof(Unit) != 1) {
      // The 32 units' output and its 64-byte stores end within the buffer's
      // 3 x n + 16 bytes while 32 units remain.
      if (n - i >= 32 && have_avx512_blocks()) {
        // Units in a plain range only end a run of marks; the others take
        // the check in order, at their own offsets.
        auto after_block = [&](const WideBlock& block, const uint16_t* units, const char* written_at) {
          if (yes_class == nullptr) return;
          int next = 0;
          for (uint32_t rest = block.outside; rest != 0; rest &= rest - 1) {
            const int k = std::countr_zero(rest);
            if (k != next) last_class = 0;
            const uint32_t before = (uint32_t{1} << k) - 1;
            const int offset = k + std::popcount(block.from_two & before) + std::popcount(block.from_three & before);
            check_nfc(units[k], written_at + offset);
            next = k + 1;
          }
          if (next != 32) last_class = 0;
        };
        const PlainRanges* ranges = yes_class != nullptr ? &plain_ranges(yes_class) : nullptr;
        const size_t taken = wide_blocks(in + i, n - i, out, ranges, [&] { last_class = 0; }, after_block);
        if (taken != 0) {
          i += taken;
          continue;
        }
      }
    }
#endif
    // Text mixing scripts changes between ASCII and the rest every few
    // characters: asking "is the next block ASCII" at every step mispredicts
    // only where a long ASCII run starts or ends, where asking "is this
    // character ASCII" would mispredict at every change.
    if (const size_t copied = copy_ascii_block(in + i, n - i, out)) {
      out += copied;
      i += copied;
      last_class = 0;
      continue;
    }
#if defined(__x86_64__)
    if constexpr (sizeof(Unit) == 2) {
      if (n - i >= 8 && have_ssse3() && ucs2_eight(in + i)) {
        i += 8;
        continue;
      }
    } else if constexpr (sizeof(Unit) == 4) {
      // Astral text is mostly units of the Basic Multilingual Plane with an
      // emoji here and there: blocks without one go the UCS-2 way.
      if (n - i >= 8 && have_ssse3()) {
        alignas(16) uint16_t narrow[8];
        if (narrow_block(in + i, narrow)) {
          if (const size_t copied = copy_ascii_block(narrow, 8, out)) {
            out += copied;
            last_class = 0;
            i += 8;
            continue;
          }
          if (ucs2_eight(narrow)) {
            i += 8;
            continue;
          }
        }
      }
    }
#endif
    const uint32_t c = in[i++];
    if constexpr (sizeof(Unit) == 2 && std::endian::native == std::endian::little) {
      // Branch-free: scripts mixing one-, two- and three-byte forms (CJK
      // with ASCII punctuation) would mispredict at every change. Four bytes
      // are always written; the buffer has room for one past the last form.
      if (c - 0xD800 < 0x800) return kFailed;
      if (yes_class != nullptr) check_nfc(c, out);
      const uint32_t two = c >= 0x80;
      const uint32_t three = c >= 0x800;
      const uint32_t one_byte = c;
      const uint32_t two_bytes = (0xC0 | (c >> 6)) | (0x80 | (c & 0x3F)) << 8;
      const uint32_t three_bytes = (0xE0 | (c >> 12)) | (0x80 | ((c >> 6) & 0x3F)) << 8 | (0x80 | (c & 0x3F)) << 16;
      const uint32_t bytes = three ? three_bytes : two ? two_bytes : one_byte;
      std::memcpy(out, &bytes, 4);
      out += 1 + two + three;
      continue;
    }
    if constexpr (sizeof(Unit) == 4) {
      // The units up to the end of a block that holds one above U+FFFF, one
      // by one, rather than asking for a block at each.
      const size_t block_end = std::min(n, i + 7);
      for (uint32_t u = c;; u = in[i++]) {
        if (u - 0xD800 < 0x800) return kFailed;
        if (yes_class != nullptr) {
          if (u < 0x10000) {
            check_nfc(u, out);
          } else if (tokenizers::nfc_stable_supplementary(u)) {
            last_class = 0;
          } else {
            note_not_yes(out);
          }
        }
        out += write_utf8(out, u);
        if (i >= block_end) break;
      }
      continue;
    }
    if (c - 0xD800 < 0x800) return kFailed;
    if constexpr (sizeof(Unit) == 2) {
      // UCS-2 comes here on big-endian hosts only; the check is owed all the
      // same, or `nfc` would vouch for units nobody looked at.
      if (yes_class != nullptr) check_nfc(c, out);
    }
    out += write_utf8(out, c);
  }
  nfc = sizeof(Unit) != 1 && yes_class != nullptr && out_of_order == 0;
  return static_cast<size_t>(out - start);
}

}  // namespace

char* Utf8Buffer::reserve(size_t size) {
  if (size > capacity) {
    data.reset(new char[size]);
    capacity = size;
  }
  return data.get();
}

bool str_utf8(PyObject* text, Utf8Buffer& buffer, std::string_view& out, bool check_nfc, bool& known_nfc) {
  known_nfc = false;
  if (!PyUnicode_Check(text)) {
    raise_cast_error(text, "str");
    return false;
  }
  Py_ssize_t size = 0;
  if (const char* held = held_utf8(text, &size)) {
    known_nfc = PyUnicode_IS_ASCII(text);
    out = std::string_view(held, static_cast<size_t>(size));
    return true;
  }
  size_t written = kFailed;
  NotYes not_yes;
  if (PyUnicode_IS_READY(text)) {
    const auto length = static_cast<size_t>(PyUnicode_GET_LENGTH(text));
    const void* data = PyUnicode_DATA(text);
    bool nfc = false;
    const uint8_t* yes_class = check_nfc ? tokenizers::nfc_yes_class_bmp() : nullptr;
    switch (PyUnicode_KIND(text)) {
      case PyUnicode_1BYTE_KIND:
        // Every code point below U+0300 leaves a text in NFC.
        written = transcode(static_cast<const Py_UCS1*>(data), length, buffer.reserve(2 * length + 1), nullptr, nfc,
                            not_yes);
        nfc = true;
        break;
      case PyUnicode_2BYTE_KIND:
        written = transcode(static_cast<const Py_UCS2*>(data), length, buffer.reserve(3 * length + 16), yes_class,
                            nfc, not_yes);
        break;
      default:
        written = transcode(static_cast<const Py_UCS4*>(data), length, buffer.reserve(4 * length + 1), yes_class,
                            nfc, not_yes);
        break;
    }
    known_nfc = nfc;
  }
  if (written != kFailed) {
    out = std::string_view(buffer.data.get(), written);
    // A few code points the quick check could not pass (a nukta in Hindi
    // text): ICU checks the stretches around them only.
    if (known_nfc && not_yes.count != 0) {
      known_nfc = not_yes.count <= NotYes::kKept &&
                  tokenizers::nfc_holds_around(out, std::span<const uint32_t>(not_yes.offsets, not_yes.count));
    }
    return true;
  }
  // A surrogate (or a legacy str): the interpreter's conversion, which raises
  // its own error for a surrogate.
  known_nfc = false;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  if (utf8 == nullptr) return false;
  out = std::string_view(utf8, static_cast<size_t>(size));
  return true;
}

}  // namespace wkz::py
