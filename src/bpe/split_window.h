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
    const uint32_t sp = b.eq(' ');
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
