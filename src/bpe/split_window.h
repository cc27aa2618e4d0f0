// The classification of 64-byte windows of text for the split scanners
// (bpe/split_scanner.cc): bytes compared by value into bit masks of classes
// (ASCII, the Latin-1 letters, the letters of uniform three-byte blocks), and
// the other non-ASCII characters classified one at a time into the same
// masks, each by the rules of the scanner.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "bpe/split_scanner.h"

namespace wkz::bpe::split_window {

using C = SplitClasses;

// Sixteen bytes of text classified by value into bit masks (bit k for byte
// k): one compare per range of values, all sixteen bytes at once.
struct Block16 {
  static constexpr int kWidth = 16;
#if defined(__SSE2__)
  __m128i x;
  explicit Block16(const uint8_t* b) : x(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b))) {}
  // Bytes in [lo, hi]: b - lo < hi - lo + 1 unsigned, as a signed compare
  // once 0x80 is added.
  uint32_t range(uint8_t lo, uint8_t hi) const {
    const __m128i shifted = _mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(0x80 - lo)));
    return static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(hi - lo + 1 - 128)))));
  }
  uint32_t eq(uint8_t c) const {
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(c)))));
  }
  uint32_t high() const { return static_cast<uint32_t>(_mm_movemask_epi8(x)); }
#else
  uint8_t x[16];
  explicit Block16(const uint8_t* b) { std::memcpy(x, b, 16); }
  template <class P>
  uint32_t mask(P p) const {
    uint32_t m = 0;
    for (int k = 0; k < 16; ++k) m |= uint32_t{p(x[k])} << k;
    return m;
  }
  uint32_t range(uint8_t lo, uint8_t hi) const { return mask([=](uint8_t b) { return b >= lo && b <= hi; }); }
  uint32_t eq(uint8_t c) const { return mask([=](uint8_t b) { return b == c; }); }
  uint32_t high() const { return mask([](uint8_t b) { return b >= 0x80; }); }
#endif
};

// Sixty-four bytes of text classified into the 64-bit masks that decide
// the common pieces (bit k for byte k).
struct Window64 {
  uint64_t upper, lower, digit, white, brk, space, high, apostrophe, slash;
};

template <class Block>
[[gnu::always_inline]] inline Window64 classify_window(const uint8_t* s) {
  constexpr int kWidth = Block::kWidth;
  Window64 w{};
  for (int k = 0; k < 64 / kWidth; ++k) {
    const Block b(s + kWidth * k);
    const int shift = kWidth * k;
    w.upper |= uint64_t{b.range('A', 'Z')} << shift;
    w.lower |= uint64_t{b.range('a', 'z')} << shift;
    w.digit |= uint64_t{b.range('0', '9')} << shift;
    const auto sp = b.eq(' ');  // 32 or 64 bits, as the block is wide
    w.space |= uint64_t{sp} << shift;
    w.white |= uint64_t{b.range('\t', '\r') | sp} << shift;
    w.brk |= uint64_t{b.eq('\n') | b.eq('\r')} << shift;
    w.high |= uint64_t{b.high()} << shift;
    w.apostrophe |= uint64_t{b.eq('\'')} << shift;
    w.slash |= uint64_t{b.eq('/')} << shift;
  }
  return w;
}

// The two-byte letters U+00C0..U+00FF (lead byte C3), but for U+00D7 and
// U+00F7, which are symbols: upper case up to U+00DE, lower case from U+00DF.
// Both bytes of such a letter take its case, so that the rules for ASCII
// letters hold for them; a lead whose next byte is no such continuation (or
// lies past the window) stays unknown, as does every other non-ASCII byte.
template <class Block>
[[gnu::always_inline]] inline void classify_latin1_letters(const uint8_t* s, Window64& w) {
  constexpr int kWidth = Block::kWidth;
  uint64_t lead = 0, upper_tail = 0, lower_tail = 0;
  for (int k = 0; k < 64 / kWidth; ++k) {
    const Block b(s + kWidth * k);
    const int shift = kWidth * k;
    lead |= uint64_t{b.eq(0xC3)} << shift;
    upper_tail |= uint64_t{b.range(0x80, 0x9E) & ~b.eq(0x97)} << shift;
    lower_tail |= uint64_t{b.range(0x9F, 0xBF) & ~b.eq(0xB7)} << shift;
  }
  const uint64_t upper_lead = lead & (upper_tail >> 1);
  const uint64_t lower_lead = lead & (lower_tail >> 1);
  const uint64_t upper = upper_lead | (upper_lead << 1);
  const uint64_t lower = lower_lead | (lower_lead << 1);
  w.upper |= upper;
  w.lower |= lower;
  w.high &= ~(upper | lower);
}

#if defined(__x86_64__)
// Thirty-two bytes classified as Block16 does, for the AVX2 build of the
// window loop.
struct Block32 {
  static constexpr int kWidth = 32;
  __m256i x;
  [[gnu::target("avx2")]] explicit Block32(const uint8_t* b)
      : x(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b))) {}
  [[gnu::target("avx2")]] uint32_t range(uint8_t lo, uint8_t hi) const {
    const __m256i shifted = _mm256_add_epi8(x, _mm256_set1_epi8(static_cast<char>(0x80 - lo)));
    return static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(hi - lo + 1 - 128)), shifted)));
  }
  [[gnu::target("avx2")]] uint32_t eq(uint8_t c) const {
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, _mm256_set1_epi8(static_cast<char>(c)))));
  }
  [[gnu::target("avx2")]] uint32_t high() const { return static_cast<uint32_t>(_mm256_movemask_epi8(x)); }
};

// Sixty-four bytes classified as Block16 does, with AVX-512BW: each range
// or value is one compare of the whole window into a mask register.
struct Block64 {
  static constexpr int kWidth = 64;
  __m512i x;
  [[gnu::target("avx512f,avx512bw")]] explicit Block64(const uint8_t* b) : x(_mm512_loadu_si512(b)) {}
  [[gnu::target("avx512f,avx512bw")]] uint64_t range(uint8_t lo, uint8_t hi) const {
    return _mm512_cmple_epu8_mask(_mm512_sub_epi8(x, _mm512_set1_epi8(static_cast<char>(lo))),
                                  _mm512_set1_epi8(static_cast<char>(hi - lo)));
  }
  [[gnu::target("avx512f,avx512bw")]] uint64_t eq(uint8_t c) const {
    return _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8(static_cast<char>(c)));
  }
  [[gnu::target("avx512f,avx512bw")]] uint64_t high() const { return _mm512_movepi8_mask(x); }
};

// Bit k set where byte k of the 32 from p starts a three-byte character in a
// block the rows mark: bit g of rows[lead & 0x0F] for the block of 512 code
// points whose bits 11..9 are g (bytes p + 32 and p + 33 are read too).
// Three loads shifted by one byte put each character's three bytes in one
// lane, and two byte shuffles look up its row and its block's bit.
[[gnu::target("avx2")]] inline uint32_t marked_char_lanes(const uint8_t* p, const uint8_t* rows) {
  const __m256i row_table = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows)));
  const __m256i bit_table = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                             1, 2, 4, 8, 16, 32, 64, -128, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i low_nibble = _mm256_set1_epi8(0x0F), high_nibble = _mm256_set1_epi8(static_cast<char>(0xF0));
  const __m256i top_two = _mm256_set1_epi8(static_cast<char>(0xC0)), cont = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i three_byte = _mm256_set1_epi8(static_cast<char>(0xE0)), seven = _mm256_set1_epi8(7);
  const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
  const __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2));
  const __m256i lead = _mm256_cmpeq_epi8(_mm256_and_si256(v0, high_nibble), three_byte);
  const __m256i conts = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(v1, top_two), cont),
                                         _mm256_cmpeq_epi8(_mm256_and_si256(v2, top_two), cont));
  const __m256i row = _mm256_shuffle_epi8(row_table, _mm256_and_si256(v0, low_nibble));
  const __m256i bit = _mm256_shuffle_epi8(bit_table, _mm256_and_si256(_mm256_srli_epi16(v1, 3), seven));
  const __m256i hit = _mm256_cmpeq_epi8(_mm256_and_si256(row, bit), bit);
  const __m256i ok = _mm256_and_si256(_mm256_and_si256(lead, conts), hit);
  return static_cast<uint32_t>(_mm256_movemask_epi8(ok));
}
#endif

// How windows take a well-formed non-ASCII character of given flags, by the
// rules: as letters of a case, as a digit, as punctuation, or not at all
// (the general path decides).
enum WindowClass : uint8_t {
  kWindowUnknown = 0,
  kWindowUpper = 1,
  kWindowLower = 2,
  kWindowShared = 4,  // with kWindowLower: an upper-case letter right after it is undecided
  kWindowMark = 8,    // with kWindowShared, where the byte before it allows (see classify_non_ascii)
  kWindowDigit = 16,
  kWindowPunct = 32,
  kWindowWhite = 64,  // a blank as a tab is: neither a space nor a line break
};
template <SplitRules R>
constexpr std::array<uint8_t, 256> make_window_classes() {
  std::array<uint8_t, 256> out{};
  for (int f = 0; f < 256; ++f) {
    uint8_t cls;
    // Han, where it has runs of its own, is the general path's.
    if (f & C::kWhite) cls = kWindowWhite;
    else if (R.han_runs && (f & C::kHan)) cls = kWindowUnknown;
    else if (f & C::kNumber) cls = kWindowDigit;
    else if (f & C::kMark) {
      // Cased words: a mark is a lead and punctuation as well as a letter
      // (see classify_non_ascii). Letter runs: a letter, or punctuation.
      if constexpr (R.words == WordShape::kCased) cls = kWindowLower | kWindowShared | kWindowMark;
      else cls = R.marks_in_words ? kWindowLower : kWindowPunct;
    } else if (f & C::kUpperOnly) cls = R.words == WordShape::kCased ? kWindowUpper : kWindowLower;
    else if (f & C::kLowerOnly) cls = kWindowLower;
    else if (f & C::kShared) cls = R.words == WordShape::kCased ? kWindowLower | kWindowShared : kWindowLower;
    else cls = kWindowPunct;
    out[f] = cls;
  }
  return out;
}
template <SplitRules R>
constexpr std::array<uint8_t, 256> kWindowClasses = make_window_classes<R>();

// What a window learns from its non-ASCII characters beyond the class masks.
struct WindowExtra {
  uint64_t shared = 0;  // bytes of letters (and marks) that are both upper and lower class
  uint64_t cont = 0;    // the bytes after the first of the characters classified here
  int tail = 64;        // where a character starts that goes on past the window
  int slow = 0;         // characters of three or four bytes classified one at a time
};

#if defined(__x86_64__)
// Rows of 64 window classes, one per two-byte lead or per three-byte lead
// and second byte, looked up by a character's last byte for thirty-two
// lanes at once: bits 0-3 of that byte pick a byte of a 16-byte quarter of
// the row, bits 4 and 5 the quarter (blendv reads each byte's top bit).
struct ClassRow {
  __m256i quarter[4];
  [[gnu::target("avx2")]] explicit ClassRow(const uint8_t* row) {
    for (int q = 0; q < 4; ++q) {
      quarter[q] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16 * q)));
    }
  }
  [[gnu::target("avx2")]] __m256i classes(__m256i last) const {
    const __m256i index = _mm256_and_si256(last, _mm256_set1_epi8(0x0F));
    const __m256i bit4 = _mm256_slli_epi16(last, 3), bit5 = _mm256_slli_epi16(last, 2);
    const __m256i low =
        _mm256_blendv_epi8(_mm256_shuffle_epi8(quarter[0], index), _mm256_shuffle_epi8(quarter[1], index), bit4);
    const __m256i high =
        _mm256_blendv_epi8(_mm256_shuffle_epi8(quarter[2], index), _mm256_shuffle_epi8(quarter[3], index), bit4);
    return _mm256_blendv_epi8(low, high, bit5);
  }
};

// What classify_rows_wide found, to be added to the window's masks. Plain
// words that come back by value: were the window's own masks handed over
// by reference, they would stay in memory all through the caller
// (window_run), which cannot inline this AVX2 code.
struct RowClasses {
  uint64_t upper = 0, lower = 0, shared = 0, digit = 0, white = 0;
  uint64_t cont = 0;   // as WindowExtra::cont
  uint64_t bytes = 0;  // every byte of the characters classified
};

// The RowClasses of a window whose characters of two bytes lead at `two`
// and of three at `three`, those in `looked_up` with their class bits
// (bit j of each lead's class in class_bit[j]); `settled` as for
// classify_rows_wide.
template <bool kCasedMarks>
inline RowClasses rows_from_classes(uint64_t two, uint64_t three, uint64_t looked_up, const uint64_t* class_bit,
                                    uint64_t settled) {
  RowClasses out;
  static_assert(kWindowUpper == 1 && kWindowLower == 2 && kWindowShared == 4 && kWindowMark == 8 &&
                kWindowDigit == 16 && kWindowWhite == 64);
  uint64_t known = 0;
  for (int j = 0; j < 7; ++j) known |= class_bit[j];
  known &= looked_up;
  // The bytes of the characters that lead at these bits: leads of two-byte
  // characters are never next to each other, nor those of three-byte ones
  // less than three apart, so the products carry nothing.
  auto bytes_of = [&](uint64_t leads) { return (leads & two) * 3 | (leads & three) * 7; };
  auto take = [&](uint64_t leads) {
    const uint64_t bytes = bytes_of(leads);
    out.upper |= bytes_of(leads & class_bit[0]);
    out.lower |= bytes_of(leads & class_bit[1]);
    out.shared |= bytes_of(leads & class_bit[2]);
    out.digit |= bytes_of(leads & class_bit[4]);
    out.white |= bytes_of(leads & class_bit[6]);
    out.cont |= bytes & ~leads;
    out.bytes |= bytes;
  };
  const uint64_t marks = kCasedMarks ? known & class_bit[3] : 0;
  take(known & ~marks);
  // Marks after what lets them go on as letters, and marks after those.
  uint64_t pending = marks;
  for (int round = 0; round < 3 && pending != 0; ++round) {
    const uint64_t ready = pending & (((settled | out.upper | out.lower | out.digit | out.white) << 1) | 1);
    if (ready == 0) break;
    take(ready);
    pending &= ~ready;
  }
  return out;
}

// The window classes of the well-formed two- and three-byte characters
// whose lead byte is in `allowed` (the bytes not classified yet) and whose
// bytes all lie in the window, found for the whole window at once where
// the one-at-a-time loop below takes a character at a time: per distinct
// lead (and second byte, for three bytes), its row of `two_byte` (by code
// point, below U+0800) or of `three_byte` (by code point; no class below
// U+0800 nor for surrogates), at most kMaxRows rows of each; a script's
// letters lie in one to four rows (Cyrillic, Greek, Arabic, Hebrew, Thai,
// Devanagari). Characters of no known class and those of further rows stay
// in w.high for that loop, and so do marks where their class depends on
// what precedes them: under cased words, a mark right after a letter,
// digit or white space (or at the window's start) goes on as a shared
// letter, as that loop decides, and any other is left to it; `settled`
// holds the bytes classified as letters, digits or white space before.
// Reads 66 bytes from s.
template <bool kCasedMarks>
[[gnu::target("avx2")]] inline RowClasses classify_rows_wide(const uint8_t* s, uint64_t allowed, uint64_t settled,
                                                            const uint8_t* two_byte, const uint8_t* three_byte) {
  constexpr int kMaxRows = 4;
  RowClasses out;
  __m256i v0[2], v1[2], v2[2];
  uint64_t two = 0, three = 0;
  for (int h = 0; h < 2; ++h) {
    const Block32 b0(s + 32 * h), b1(s + 32 * h + 1), b2(s + 32 * h + 2);
    v0[h] = b0.x;
    v1[h] = b1.x;
    v2[h] = b2.x;
    const uint32_t cont1 = b1.range(0x80, 0xBF);
    two |= uint64_t{b0.range(0xC2, 0xDF) & cont1} << (32 * h);
    three |= uint64_t{b0.range(0xE0, 0xEF) & cont1 & b2.range(0x80, 0xBF)} << (32 * h);
  }
  // Leads whose characters go on past the window are the loop's.
  two &= allowed & ~(uint64_t{1} << 63);
  three &= allowed & ~(uint64_t{3} << 62);
  if ((two | three) == 0) return out;
  __m256i cls[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
  uint64_t looked_up = 0;
  for (int r = 0; r < kMaxRows && (two & ~looked_up) != 0; ++r) {
    const int k = std::countr_zero(two & ~looked_up);
    const ClassRow row(two_byte + size_t{s[k] & 0x1Fu} * 64);
    const __m256i lead = _mm256_set1_epi8(static_cast<char>(s[k]));
    for (int h = 0; h < 2; ++h) {
      const __m256i match = _mm256_cmpeq_epi8(v0[h], lead);
      cls[h] = _mm256_blendv_epi8(cls[h], row.classes(v1[h]), match);
      looked_up |= two & (uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(match))} << (32 * h));
    }
  }
  for (int r = 0; r < kMaxRows && (three & ~looked_up) != 0; ++r) {
    const int k = std::countr_zero(three & ~looked_up);
    const ClassRow row(three_byte + (size_t{s[k] & 0x0Fu} << 12 | size_t{s[k + 1] & 0x3Fu} << 6));
    const __m256i lead = _mm256_set1_epi8(static_cast<char>(s[k]));
    const __m256i second = _mm256_set1_epi8(static_cast<char>(s[k + 1]));
    for (int h = 0; h < 2; ++h) {
      const __m256i match = _mm256_and_si256(_mm256_cmpeq_epi8(v0[h], lead), _mm256_cmpeq_epi8(v1[h], second));
      cls[h] = _mm256_blendv_epi8(cls[h], row.classes(v2[h]), match);
      looked_up |= three & (uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(match))} << (32 * h));
    }
  }
  // Bit j of every lane's class as a mask of the window's bytes.
  uint64_t class_bit[7];
  for (int j = 0; j < 7; ++j) {
    class_bit[j] = 0;
    for (int h = 0; h < 2; ++h) {
      const __m256i top = _mm256_slli_epi16(cls[h], 7 - j);
      class_bit[j] |= uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(top))} << (32 * h);
    }
  }
  return rows_from_classes<kCasedMarks>(two, three, looked_up, class_bit, settled);
}

// classify_rows_wide for processors with AVX-512 VBMI: the whole window in
// one register, a row's 64 classes looked up for all 64 lanes by one byte
// permute (the last byte's low six bits are its index), where the AVX2 form
// takes two halves of four shuffles and three blends; a match is one
// compare into a mask register, and each class bit one test. The scan of
// 250 KB of message catalogues (warm, best of three runs): Russian 516 ->
// 590 MB/s, Thai 478 -> 524, Greek 540 -> 595, Hindi 562 -> 639.
bool have_avx512_vbmi();

// The permutes start from a vector GCC's headers leave undefined on purpose
// (_mm512_undefined_*); GCC 12 reports it, once inlined, as "may be used
// uninitialized": a false positive of the compiler's own headers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
template <bool kCasedMarks>
[[gnu::target("avx512f,avx512bw,avx512vbmi,bmi,bmi2")]] inline RowClasses classify_rows_vbmi(
    const uint8_t* s, uint64_t allowed, uint64_t settled, const uint8_t* two_byte, const uint8_t* three_byte) {
  constexpr int kMaxRows = 4;
  const Block64 b0(s), b1(s + 1), b2(s + 2);
  const uint64_t cont1 = b1.range(0x80, 0xBF);
  // Leads whose characters go on past the window are the loop's.
  const uint64_t two = b0.range(0xC2, 0xDF) & cont1 & allowed & ~(uint64_t{1} << 63);
  const uint64_t three = b0.range(0xE0, 0xEF) & cont1 & b2.range(0x80, 0xBF) & allowed & ~(uint64_t{3} << 62);
  if ((two | three) == 0) return {};
  __m512i cls = _mm512_setzero_si512();
  uint64_t looked_up = 0;
  for (int r = 0; r < kMaxRows && (two & ~looked_up) != 0; ++r) {
    const int k = std::countr_zero(two & ~looked_up);
    const __m512i row = _mm512_loadu_si512(two_byte + size_t{s[k] & 0x1Fu} * 64);
    const __mmask64 match = b0.eq(s[k]) & two;
    cls = _mm512_mask_mov_epi8(cls, match, _mm512_permutexvar_epi8(b1.x, row));
    looked_up |= match;
  }
  for (int r = 0; r < kMaxRows && (three & ~looked_up) != 0; ++r) {
    const int k = std::countr_zero(three & ~looked_up);
    const __m512i row = _mm512_loadu_si512(three_byte + (size_t{s[k] & 0x0Fu} << 12 | size_t{s[k + 1] & 0x3Fu} << 6));
    const __mmask64 match = b0.eq(s[k]) & b1.eq(s[k + 1]) & three;
    cls = _mm512_mask_mov_epi8(cls, match, _mm512_permutexvar_epi8(b2.x, row));
    looked_up |= match;
  }
  uint64_t class_bit[7];
  for (int j = 0; j < 7; ++j) class_bit[j] = _mm512_test_epi8_mask(cls, _mm512_set1_epi8(static_cast<char>(1 << j)));
  return rows_from_classes<kCasedMarks>(two, three, looked_up, class_bit, settled);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

// The well-formed characters that start on a byte of `w.high` and end inside
// the window, classified one at a time by their flags (see WindowClass);
// their bytes leave w.high. `leads` holds the window's bytes C2..F4;
// `two_byte` the window classes of U+0000..U+07FF under the rules, `bmp` the
// flags of U+0000..U+FFFF, and astral(cp) gives those of the code points
// above.
// A mark under cased words goes on with a word where a letter is before it,
// and starts one (as a shared letter would, lead or not) at a piece start or
// after a digit or white space (a space or tab before it is then the lead),
// or after a punctuation character that starts a piece (its lead); after one
// that does not, the mark goes on with that punctuation run.
template <SplitRules R, class Astral>
[[gnu::always_inline]] inline void classify_non_ascii(const uint8_t* s, Window64& w, uint64_t leads,
                                                      const uint8_t* two_byte, const uint8_t* bmp, Astral&& astral,
                                                      WindowExtra& extra) {
  leads &= w.high;
  while (leads) {
    const int k = std::countr_zero(leads);
    leads &= leads - 1;
    const uint8_t c = s[k];
    uint8_t cls;
    uint64_t bytes;
    if (c < 0xE0) [[likely]] {
      if (k > 62) {
        extra.tail = k;
        break;
      }
      const uint8_t b1 = s[k + 1] ^ 0x80;
      if (b1 >= 0x40) continue;
      cls = two_byte[((c & 0x1Fu) << 6) | b1];
      bytes = uint64_t{3} << k;
    } else if (c < 0xF0) {
      if (k > 61) {
        extra.tail = k;
        break;
      }
      const uint8_t b1 = s[k + 1] ^ 0x80, b2 = s[k + 2] ^ 0x80;
      if ((b1 | b2) >= 0x40) continue;
      const char32_t cp = (char32_t{c & 0x0Fu} << 12) | (char32_t{b1} << 6) | b2;
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) continue;
      cls = kWindowClasses<R>[bmp[cp]];
      bytes = uint64_t{7} << k;
      ++extra.slow;
    } else {
      if (k > 60) {
        extra.tail = k;
        break;
      }
      const uint8_t b1 = s[k + 1] ^ 0x80, b2 = s[k + 2] ^ 0x80, b3 = s[k + 3] ^ 0x80;
      if ((b1 | b2 | b3) >= 0x40) continue;
      const char32_t cp = (char32_t{c & 0x07u} << 18) | (char32_t{b1} << 12) | (char32_t{b2} << 6) | b3;
      if (cp < 0x10000 || cp > 0x10FFFF) continue;
      cls = kWindowClasses<R>[astral(cp)];
      bytes = uint64_t{15} << k;
    }
    if (cls == kWindowUnknown) continue;
    if ((cls & kWindowMark) && k > 0 && !(((w.upper | w.lower | w.digit | w.white) >> (k - 1)) & 1)) {
      // Punctuation (or an unknown byte) before the mark: whether that
      // punctuation character starts a piece, which the byte before it tells.
      if (w.high >> (k - 1) & 1) continue;
      int q = k - 1;
      while (extra.cont >> q & 1) --q;
      if (q > 0) {
        const uint64_t before = uint64_t{1} << (q - 1);
        if (w.high & before) continue;
        const bool run_goes_on = (w.space & before) || !((w.upper | w.lower | w.digit | w.white) & before);
        // A slash may belong to the line breaks before it rather than to a run.
        if (R.slash_after_punct && s[q - 1] == '/') continue;
        if (run_goes_on) cls = kWindowPunct;
      }
    }
    if (cls & kWindowUpper) w.upper |= bytes;
    if (cls & kWindowLower) w.lower |= bytes;
    if (cls & kWindowShared) extra.shared |= bytes;
    if (cls & kWindowDigit) w.digit |= bytes;
    if (cls & kWindowWhite) w.white |= bytes;
    extra.cont |= bytes & (bytes << 1);
    w.high &= ~bytes;
  }
}

}  // namespace wkz::bpe::split_window
