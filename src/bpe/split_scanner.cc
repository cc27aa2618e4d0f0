#include "bpe/split_scanner.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string_view>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <boost/unordered/unordered_flat_map.hpp>

#include "bpe/split_patterns.h"
#include "bpe/split_window.h"
#include "bpe/unicode_classes.h"
#include "bpe/unit_runs.h"

namespace wkz::bpe {
namespace {

using namespace split_window;

using Flags = uint8_t;
using C = SplitClasses;
constexpr Flags kUpper = C::kUpperOnly | C::kShared;
constexpr Flags kLower = C::kLowerOnly | C::kShared;
// Marks carry kShared but are not letters: a letter is a shared character
// without the mark bit, or an upper-only or lower-only one.
inline bool is_letter(Flags f) {
  return (f & (C::kUpperOnly | C::kLowerOnly)) || ((f & C::kShared) && !(f & C::kMark));
}
inline bool is_lead(Flags f) { return !(f & (C::kLineBreak | C::kNumber)) && !is_letter(f); }

// The flags of every code point, filled range by range from the Unicode
// tables (about 1 MB, for as long as the two-level table is being built).
std::vector<Flags> all_flags() {
  std::vector<Flags> f(0x110000, 0);
  auto mark = [&](const CodeRanges& ranges, Flags bits) {
    for (const auto& [first, last] : ranges) {
      for (char32_t cp = first; cp <= last; ++cp) f[cp] |= bits;
    }
  };
  mark(ranges_of_categories(gc_bit(Gc::Lu) | gc_bit(Gc::Lt)), C::kUpperOnly);
  mark(ranges_of_categories(gc_bit(Gc::Ll)), C::kLowerOnly);
  mark(ranges_of_categories(gc_bit(Gc::Lm) | gc_bit(Gc::Lo)), C::kShared);
  mark(ranges_of_categories(gc_bit(Gc::Mn) | gc_bit(Gc::Mc) | gc_bit(Gc::Me)), C::kShared | C::kMark);
  mark(ranges_of_categories(gc_bit(Gc::Nd) | gc_bit(Gc::Nl) | gc_bit(Gc::No)), C::kNumber);
  mark(white_space_ranges(), C::kWhite);
  mark(han_ranges(), C::kHan);
  f['\r'] |= C::kLineBreak;
  f['\n'] |= C::kLineBreak;
  return f;
}

// Two-level table: block index by code point / 256, then flags by low byte.
// Identical blocks are stored once (most of the code space is unassigned).
struct FlagTable {
  std::vector<uint16_t> block_of;  // 0x1100 entries
  std::vector<Flags> blocks;       // 256 per distinct block

  FlagTable() : block_of(0x1100) {
    const std::vector<Flags> all = all_flags();
    // Built on a process's first split: most blocks hold one value
    // throughout (unassigned planes, ideographs, syllables) and are found
    // by that value; only the others are hashed (1.4-1.7 ms -> 0.5-0.7 ms).
    constexpr uint16_t kNoBlock = 0xFFFF;
    std::array<uint16_t, 256> uniform;
    uniform.fill(kNoBlock);
    boost::unordered_flat_map<std::string_view, uint16_t> seen;
    uint16_t count = 0;
    for (uint32_t hi = 0; hi < 0x1100; ++hi) {
      const std::string_view block(reinterpret_cast<const char*>(all.data()) + (size_t{hi} << 8), 256);
      bool added;
      uint16_t index;
      if (std::memcmp(block.data(), block.data() + 1, 255) == 0) {
        uint16_t& slot = uniform[static_cast<uint8_t>(block[0])];
        added = slot == kNoBlock;
        if (added) slot = count;
        index = slot;
      } else {
        const auto [it, inserted] = seen.try_emplace(block, count);
        added = inserted;
        index = it->second;
      }
      if (added) {
        ++count;
        blocks.insert(blocks.end(), block.begin(), block.end());
      }
      block_of[hi] = index;
    }
    std::copy(all.begin(), all.begin() + 0x800, two_byte.begin());
    std::copy(all.begin(), all.begin() + 0x10000, bmp.begin());
    for (uint32_t lead = 0; lead < 16; ++lead) {
      for (uint32_t g = 0; g < 8; ++g) {
        if ((lead == 0x0 && g < 4) || (lead == 0xD && g >= 4)) continue;
        const char32_t first = (lead << 12) | (g << 9);
        const Flags f = all[first];
        bool same = true;
        for (char32_t cp = first; cp < first + 512; ++cp) same = same && all[cp] == f;
        if (!same) continue;
        if (f == C::kShared) rows[kSharedRows][lead] |= static_cast<uint8_t>(1u << g);
        if (f == (C::kShared | C::kHan)) rows[kHanRows][lead] |= static_cast<uint8_t>(1u << g);
      }
      rows[kLetterRows][lead] = rows[kSharedRows][lead] | rows[kHanRows][lead];
    }
  }
  // Blocks of 512 code points reached by three-byte sequences whose flags are
  // all one value: bit g of rows[r][lead & 0x0F] for the block whose code
  // points have the bits 11..9 equal to g (the top three bits of the second
  // byte's payload). Row set kSharedRows marks the blocks of plain shared
  // letters (Lo, Lm: Hangul syllables, Yi), kHanRows those of Han letters,
  // kLetterRows both. Overlong (E0 80..9F) and surrogate (ED A0..BF) blocks
  // are never marked.
  enum { kSharedRows, kHanRows, kLetterRows };
  std::array<std::array<uint8_t, 16>, 3> rows{};
  // The flags of U+0000..U+07FF (one- and two-byte sequences) in one level.
  std::array<Flags, 0x800> two_byte{};
  // The flags of U+0000..U+FFFF (one-, two- and three-byte sequences) in one
  // level: 64 KB, of which a script's text touches a few lines.
  std::array<Flags, 0x10000> bmp{};

  Flags get(char32_t cp) const {
    if (cp >= 0x110000) return 0;
    return get_valid(cp);
  }
  Flags get_valid(char32_t cp) const { return blocks[size_t{block_of[cp >> 8]} * 256 + (cp & 0xFF)]; }
};

const FlagTable& flag_table() {
  static const FlagTable table;
  return table;
}

// ASCII classes need no table lookup: letters, digits, the six White_Space
// controls and space, line breaks; everything else is punctuation class.
// Indexed by any byte: the bytes of non-ASCII characters have no flags, so a
// run of ASCII letters stops at them without a test of its own.
constexpr std::array<Flags, 256> make_ascii_flags() {
  std::array<Flags, 256> f{};
  for (int c = 'A'; c <= 'Z'; ++c) f[c] = C::kUpperOnly;
  for (int c = 'a'; c <= 'z'; ++c) f[c] = C::kLowerOnly;
  for (int c = '0'; c <= '9'; ++c) f[c] = C::kNumber;
  for (int c : {'\t', '\n', '\v', '\f', '\r', ' '}) f[c] = C::kWhite;
  f['\r'] |= C::kLineBreak;
  f['\n'] |= C::kLineBreak;
  return f;
}
constexpr std::array<Flags, 256> kAsciiFlags = make_ascii_flags();

// The predicates that depend on the rules.
template <SplitRules R>
struct Classes {
  // Punctuation class: not whitespace, letter or number (nor mark, where marks
  // belong to the words).
  static bool punct(Flags f) {
    if constexpr (R.marks_in_words) {
      if (f & C::kMark) return false;
    }
    return !(f & (C::kWhite | C::kNumber)) && !is_letter(f);
  }
  // kLetterRuns: the class of the run.
  static bool letter(Flags f) {
    if constexpr (R.marks_in_words) return f & (C::kUpperOnly | C::kLowerOnly | C::kShared);
    return is_letter(f);
  }
  // kCased: the flags that the upper and lower runs test (none for Han where
  // Han runs come first).
  static Flags cased(Flags f) {
    if constexpr (R.han_runs) return (f & C::kHan) ? 0 : f;
    return f;
  }
};

// The end of the run of ASCII lowercase letters at i (of ASCII letters of
// either case when `fold` is 0x20 in every byte), 8 bytes at a time: a byte
// b < 0x80 is in 'a'..'z' when b + 0x1F sets its top bit and b + 0x05 does
// not. A byte >= 0x80 stops the run; the carry its sum may produce only
// touches the bytes after it, which no longer count.
inline size_t ascii_lower_run_end(const uint8_t* s, size_t i, size_t n, uint64_t fold) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kTop = 0x80 * kOnes;
  while (i + 8 <= n) {
    uint64_t x;
    std::memcpy(&x, s + i, 8);
    x |= fold;
    const uint64_t lower = (x + 0x1F * kOnes) & ~(x + 0x05 * kOnes) & ~x & kTop;
    const uint64_t stop = lower ^ kTop;
    if (stop) return i + (std::countr_zero(stop) >> 3);
    i += 8;
  }
  while (i < n && static_cast<uint8_t>((s[i] | fold) - 'a') < 26) ++i;
  return i;
}
// Runs of spaces (U+0020, kEightSpaces), and of no-break spaces (U+00A0,
// the bytes C2 A0): a run of these is a whitespace piece of its own, which
// otherwise took a decoding and a table lookup per no-break space.
constexpr uint64_t kFourNoBreakSpaces = 0xA0C2A0C2A0C2A0C2ULL;
constexpr uint64_t kLowerOnlyRun = 0;
constexpr uint64_t kEitherCaseRun = 0x2020202020202020ULL;

// The length of the run of set bits from bit k (at most 32 - k).
inline uint32_t run_from(uint32_t mask, uint32_t k) { return static_cast<uint32_t>(std::countr_one(mask >> k)); }

// The end of the run of three-byte characters from u that lie in blocks the
// rows mark (see FlagTable::rows): u when the character there is not one.
inline size_t marked_run_end_narrow(const uint8_t* s, size_t u, size_t n, const uint8_t* rows) {
  while (u + 3 <= n) {
    const uint8_t c = s[u], b1 = s[u + 1], b2 = s[u + 2];
    if ((c & 0xF0) != 0xE0 || (b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) break;
    if (!(rows[c & 0x0F] >> ((b1 >> 3) & 7) & 1)) break;
    u += 3;
  }
  return u;
}

#if defined(__x86_64__)
// As marked_run_end_narrow, eleven characters (33 bytes) at a time (see
// marked_char_lanes): the characters sit on every third lane.
[[gnu::target("avx2")]] size_t marked_run_end_wide(const uint8_t* s, size_t u, size_t n, const uint8_t* rows) {
  constexpr uint32_t kCharLanes = 0x49249249;  // lanes 0, 3, ..., 30
  while (u + 34 <= n) {
    const uint32_t stop = ~marked_char_lanes(s + u, rows) & kCharLanes;
    if (stop) return u + static_cast<size_t>(std::countr_zero(stop));
    u += 33;
  }
  return marked_run_end_narrow(s, u, n, rows);
}
#endif

// The window class of every code point below U+0800, for the rules.
template <SplitRules R>
const std::array<uint8_t, 0x800>& two_byte_window_classes() {
  static const std::array<uint8_t, 0x800> classes = [] {
    std::array<uint8_t, 0x800> out{};
    for (size_t cp = 0; cp < out.size(); ++cp) out[cp] = kWindowClasses<R>[flag_table().two_byte[cp]];
    return out;
  }();
  return classes;
}

// The window class of every code point of three UTF-8 bytes, by code point
// (none below U+0800 nor for surrogates, which no three bytes spell).
template <SplitRules R>
const std::vector<uint8_t>& three_byte_window_classes() {
  static const std::vector<uint8_t> classes = [] {
    std::vector<uint8_t> out(0x10000, kWindowUnknown);
    for (size_t cp = 0x800; cp < out.size(); ++cp) {
      if (cp < 0xD800 || cp > 0xDFFF) out[cp] = kWindowClasses<R>[flag_table().bmp[cp]];
    }
    return out;
  }();
  return classes;
}

// No ifunc or target_clones: the resolvers those need run while the library
// is relocating, before sanitizer and coverage runtimes exist.
WindowIsa pick_widest() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("bmi2")) return WindowIsa::kBaseline;
  return __builtin_cpu_supports("avx512bw") ? WindowIsa::kAvx512 : WindowIsa::kAvx2;
#else
  return WindowIsa::kBaseline;
#endif
}

}  // namespace

#if defined(__x86_64__)
namespace split_window {
bool have_avx512_vbmi() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi");
  }();
  return has;
}
}  // namespace split_window
#endif

namespace {

WindowIsa widest() {
  static const WindowIsa isa = pick_widest();
  return isa;
}

// How an ASCII byte starts a piece.
enum AsciiKind : uint8_t { kKindLetter, kKindDigit, kKindSpace, kKindTab, kKindBreak, kKindPunct, kKindHigh };
constexpr std::array<uint8_t, 256> make_ascii_kinds() {
  std::array<uint8_t, 256> k{};
  for (int c = 0; c < 256; ++c) {
    k[c] = c >= 0x80 ? kKindHigh : kKindPunct;
  }
  for (int c = 'A'; c <= 'Z'; ++c) k[c] = kKindLetter;
  for (int c = 'a'; c <= 'z'; ++c) k[c] = kKindLetter;
  for (int c = '0'; c <= '9'; ++c) k[c] = kKindDigit;
  k[' '] = kKindSpace;
  for (int c : {'\t', '\v', '\f'}) k[c] = kKindTab;
  k['\r'] = kKindBreak;
  k['\n'] = kKindBreak;
  return k;
}
constexpr std::array<uint8_t, 256> kAsciiKinds = make_ascii_kinds();

// Windows start on ASCII or on the lead byte of a well-formed sequence.
inline bool window_may_start(uint8_t b) { return b < 0x80 || (b >= 0xC2 && b <= 0xF4); }

}  // namespace

uint8_t SplitClasses::flags_of(char32_t cp) { return flag_table().get(cp); }

uint8_t SplitClasses::ascii_flags_of(uint8_t c) { return kAsciiFlags[c]; }

SplitScannerKind split_scanner_for(std::string_view pattern) {
  if (pattern == kO200kPattern) return SplitScannerKind::kO200k;
  if (pattern == kNemotronPattern) return SplitScannerKind::kNemotron;
  if (pattern == kKimiPattern) return SplitScannerKind::kKimi;
  if (pattern == kQwen3Pattern) return SplitScannerKind::kQwen3;
  if (pattern == kQwen35Pattern) return SplitScannerKind::kQwen35;
  if (pattern == kGlmPattern) return SplitScannerKind::kGlm;
  return SplitScannerKind::kNone;
}

template <SplitRules R>
WindowIsa SplitScanner<R>::widest_windows() {
  return widest();
}

template <SplitRules R>
SplitScanner<R>::SplitScanner(std::string_view text, WindowIsa windows)
    : s_(reinterpret_cast<const uint8_t*>(text.data())),
      n_(text.size()),
      table_(&flag_table()),
      windows_(std::min(windows, widest())) {
  if (three_byte_windows()) {
    const auto& rows = flag_table().rows[FlagTable::kLetterRows];
    uint32_t letter_leads = 0;
    for (uint32_t lead = 0; lead < 16; ++lead) letter_leads |= uint32_t{rows[lead] != 0} << lead;
    if (letter_leads) {
      letter_lead_first_ = static_cast<uint8_t>(0xE0 + std::countr_zero(letter_leads));
      letter_lead_last_ = static_cast<uint8_t>(0xE0 + 31 - std::countl_zero(letter_leads));
    }
  }
}

// Decodes the character at i. An ill-formed sequence is one byte of the
// punctuation class (flags 0), like U+FFFD would be, and is remembered.
template <SplitRules R>
inline typename SplitScanner<R>::Char SplitScanner<R>::char_at(size_t i) const {
  uint8_t c = s_[i];
  if (c < 0x80) return {1, kAsciiFlags[c]};
  const FlagTable& table = *static_cast<const FlagTable*>(table_);
  size_t rem = n_ - i;
  char32_t cp;
  uint32_t len;
  if (c >= 0xC2 && c <= 0xDF) {
    if (rem < 2 || (s_[i + 1] & 0xC0) != 0x80) return ill_formed_at();
    return {2, table.two_byte[((c & 0x1F) << 6) | (s_[i + 1] & 0x3F)]};
  }
  // Three-byte leads other than E0 and ED take any two continuation bytes
  // (no overlong form, no surrogate): CJK, kana, Hangul and most symbols.
  if (c >= 0xE1 && c <= 0xEF && c != 0xED && rem >= 3) {
    const uint8_t b1 = s_[i + 1] ^ 0x80, b2 = s_[i + 2] ^ 0x80;
    if ((b1 | b2) < 0x40) return {3, table.bmp[(uint32_t{c & 0x0Fu} << 12) | (uint32_t{b1} << 6) | b2]};
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (rem < 3 || (s_[i + 1] & 0xC0) != 0x80 || (s_[i + 2] & 0xC0) != 0x80) return ill_formed_at();
    cp = ((c & 0x0F) << 12) | ((s_[i + 1] & 0x3F) << 6) | (s_[i + 2] & 0x3F);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return ill_formed_at();
    return {3, table.bmp[cp]};
  } else if (c >= 0xF0 && c <= 0xF4) {
    if (rem < 4 || (s_[i + 1] & 0xC0) != 0x80 || (s_[i + 2] & 0xC0) != 0x80 || (s_[i + 3] & 0xC0) != 0x80)
      return ill_formed_at();
    cp = ((c & 0x07) << 18) | ((s_[i + 1] & 0x3F) << 12) | ((s_[i + 2] & 0x3F) << 6) | (s_[i + 3] & 0x3F);
    if (cp < 0x10000 || cp > 0x10FFFF) return ill_formed_at();
    len = 4;
  } else {
    return ill_formed_at();
  }
  return {len, table.get(cp)};
}

template <SplitRules R>
inline size_t SplitScanner<R>::uniform_run_end(size_t u, bool han) const {
  const FlagTable& table = *static_cast<const FlagTable*>(table_);
  const uint8_t* rows =
      table.rows[han ? FlagTable::kHanRows : R.han_runs ? FlagTable::kSharedRows : FlagTable::kLetterRows].data();
#if defined(__x86_64__)
  if (wide()) return marked_run_end_wide(s_, u, n_, rows);
#endif
  return marked_run_end_narrow(s_, u, n_, rows);
}

// An apostrophe at i followed by s, t, re, ve, m, ll or d, case-insensitive
// under simple case folding (which adds U+017F LONG S to s): the end of that
// contraction, or i when there is none.
template <SplitRules R>
size_t SplitScanner<R>::contraction_end(size_t i) const {
  if (i + 1 >= n_) return i;
  auto lower = [](uint8_t b) -> uint8_t { return (b >= 'A' && b <= 'Z') ? b + 32 : b; };
  uint8_t a = lower(s_[i + 1]);
  switch (a) {
    case 's':
    case 't':
    case 'm':
    case 'd': return i + 2;
    case 'r':
    case 'v': return (i + 2 < n_ && lower(s_[i + 2]) == 'e') ? i + 3 : i;
    case 'l': return (i + 2 < n_ && lower(s_[i + 2]) == 'l') ? i + 3 : i;
    case 0xC5: return (i + 2 < n_ && s_[i + 2] == 0xBF) ? i + 3 : i;  // U+017F
    default: return i;
  }
}

// `first` is the character at p. Every character is decoded once: the one
// that ends the upper run starts the lower run.
template <SplitRules R>
typename SplitScanner<R>::Word SplitScanner<R>::word(size_t p, bool with_lead, size_t& end, Char first) const {
  size_t j = p;
  Char c = first;
  if (with_lead && is_lead(c.flags)) {
    j += c.len;
    if (j >= n_) return Word::kNone;
    c = char_at(j);
  }
  // c is the character at u while u < n_.
  size_t u = j;
  size_t last_shared_end = 0;
  bool has_shared = false;
  for (;;) {
    const Flags f = Classes<R>::cased(c.flags);
    if (!(f & kUpper)) break;
    if (f & kShared) {
      has_shared = true;
      last_shared_end = u + c.len;
    }
    u += c.len;
    if (u >= n_) break;
    if (s_[u] >= 0xE0) {
      // Runs of CJK or Hangul letters, all shared, at once.
      const size_t e = uniform_run_end(u, false);
      if (e > u) {
        has_shared = true;
        last_shared_end = u = e;
        if (u >= n_) break;
      }
    }
    c = char_at(u);
  }
  size_t w = u;
  if (u < n_) {
    while (Classes<R>::cased(c.flags) & kLower) {
      w += c.len;
      if (w >= n_) break;
      if (s_[w] >= 0xE0) {
        w = uniform_run_end(w, false);
        if (w >= n_) break;
      }
      c = char_at(w);
    }
  }
  Word outcome;
  if (w > u) {
    end = w;
    outcome = Word::kLower;
  } else if (has_shared) {
    // The regex gives characters of the upper run back until a lower-class
    // one can start the lower run: the last shared character, which then is
    // the whole lower run (everything after it in the upper run is Lu/Lt).
    end = last_shared_end;
    outcome = Word::kLower;
  } else if (u > j) {
    end = u;
    outcome = Word::kUpper;
  } else {
    return Word::kNone;
  }
  if constexpr (R.contractions) {
    if (end < n_ && s_[end] == '\'') end = contraction_end(end);
  }
  return outcome;
}

// At an ASCII character p: an ASCII word (optionally led by one ASCII lead
// character) that ends on an ASCII character or the end of the text, where no
// character can be shared and the general word rule reduces to two runs; or
// no word at all, when neither p nor (after a lead) the next character is a
// letter. Undecided whenever a non-ASCII byte could change the outcome; the
// general path then decides.
template <SplitRules R>
inline typename SplitScanner<R>::AsciiWord SplitScanner<R>::ascii_word(size_t p, size_t& end) const {
  constexpr Flags kCase = kUpperOnly | kLowerOnly;
  size_t j = p;
  const Flags f0 = kAsciiFlags[s_[p]];
  if (!(f0 & kCase)) {
    if (!is_lead(f0) || p + 1 >= n_) return AsciiWord::kNoWord;
    if (s_[p + 1] >= 0x80) return AsciiWord::kUndecided;
    if (!(kAsciiFlags[s_[p + 1]] & kCase)) return AsciiWord::kNoWord;
    j = p + 1;
  }
  size_t u = j;
  while (u < n_ && (kAsciiFlags[s_[u]] & kUpperOnly)) ++u;
  const size_t w = ascii_lower_run_end(s_, u, n_, kLowerOnlyRun);
  if (w < n_ && s_[w] >= 0x80) return AsciiWord::kUndecided;
  end = w;  // w > u: lower-ending; w == u > j: upper-only
  if constexpr (R.contractions) {
    if (end < n_ && s_[end] == '\'') end = contraction_end(end);
  }
  return AsciiWord::kWord;
}

// kCased words at p (c is the character there): the piece's end, or p.
template <SplitRules R>
inline size_t SplitScanner<R>::cased_words(size_t p, Char c) const {
  size_t e1 = 0;
  Word w1 = word(p, true, e1, c);
  if (c.flags & kMark) {
    // A mark is both a lead and part of the runs. The pattern's order:
    // lower-ending with the lead, lower-ending without it, upper-only with
    // the lead, upper-only without it.
    size_t e2 = 0;
    Word w2 = word(p, false, e2, c);
    if (w1 == Word::kNone) return w2 != Word::kNone ? e2 : p;
    if (w1 == Word::kUpper && w2 == Word::kLower) return e2;
    return e1;
  }
  return w1 != Word::kNone ? e1 : p;
}

// kLetterRuns: the end of the run of letters that starts at p.
template <SplitRules R>
inline size_t SplitScanner<R>::letter_run(size_t p) const {
  size_t w = p;
  while (w < n_) {
    if (s_[w] < 0x80) {
      if (!(kAsciiFlags[s_[w]] & (kUpperOnly | kLowerOnly))) return w;
      w = ascii_lower_run_end(s_, w + 1, n_, kEitherCaseRun);
      continue;
    }
    if (s_[w] >= 0xE0) {
      const size_t e = uniform_run_end(w, false);
      if (e > w) {
        w = e;
        continue;
      }
    }
    Char d = char_at(w);
    if (!Classes<R>::letter(d.flags)) return w;
    w += d.len;
  }
  return w;
}

// kLetterRuns: a contraction, or a run of letters with its optional lead, at
// p (c is the character there): the piece's end, or p.
template <SplitRules R>
inline size_t SplitScanner<R>::letter_words(size_t p, Char c) const {
  if (s_[p] == '\'') {
    size_t e = contraction_end(p);
    if (e > p) return e;
  }
  // A lead that is also a letter (a mark, where marks are letters) gives the
  // same end with or without the lead.
  if (Classes<R>::letter(c.flags)) return letter_run(p + c.len);
  if (is_lead(c.flags) && p + c.len < n_) {
    size_t j = p + c.len;
    Char d = char_at(j);
    if (Classes<R>::letter(d.flags)) return letter_run(j + d.len);
  }
  return p;
}

// kLetterRuns at an ASCII character p: a contraction or a word, no word at
// all, or undecided when the character after a lead is not ASCII.
template <SplitRules R>
inline typename SplitScanner<R>::AsciiWord SplitScanner<R>::ascii_letter_word(size_t p, size_t& end) const {
  constexpr Flags kCase = kUpperOnly | kLowerOnly;
  const Flags f0 = kAsciiFlags[s_[p]];
  if (f0 & kCase) {
    end = letter_run(p + 1);
    return AsciiWord::kWord;
  }
  if (s_[p] == '\'') {
    end = contraction_end(p);
    if (end > p) return AsciiWord::kWord;
  }
  if (!is_lead(f0) || p + 1 >= n_) return AsciiWord::kNoWord;
  if (s_[p + 1] >= 0x80) return AsciiWord::kUndecided;
  if (!(kAsciiFlags[s_[p + 1]] & kCase)) return AsciiWord::kNoWord;
  end = letter_run(p + 2);
  return AsciiWord::kWord;
}

template <SplitRules R>
size_t SplitScanner<R>::punct_run_end(size_t r) const {
  while (r < n_) {
    Char d = char_at(r);
    if (!Classes<R>::punct(d.flags)) break;
    r += d.len;
  }
  return r;
}

template <SplitRules R>
size_t SplitScanner<R>::punct_piece_end(size_t r) const {
  r = punct_run_end(r);
  while (r < n_ && (s_[r] == '\r' || s_[r] == '\n' || (R.slash_after_punct && s_[r] == '/'))) ++r;
  return r;
}

template <SplitRules R>
size_t SplitScanner<R>::long_ascii_word_end(size_t u) const {
  while (u < n_ && (kAsciiFlags[s_[u]] & kUpperOnly)) ++u;
  return ascii_lower_run_end(s_, u, n_, kLowerOnlyRun);
}

// One block of 16 bytes from p classified into masks decides the common
// pieces with a count of trailing ones each; a run that goes past the block
// is followed byte by byte. Near the end of the text the block is a zeroed
// copy: the masks of classes leave its padding out, and the punctuation mask
// is cut to the text, so every run ends at the end of the text. Whenever a
// non-ASCII character could change the piece, the general path decides.
template <SplitRules R>
inline bool SplitScanner<R>::ascii_piece_end(size_t p, size_t& end) const {
  const uint8_t* t = s_ + p;
  const size_t left = n_ - p;
  uint32_t valid = 0xFFFF;
  alignas(16) uint8_t tail[16];
  if (left < 16) [[unlikely]] {
    std::memset(tail, 0, sizeof tail);
    std::memcpy(tail, t, left);
    t = tail;
    valid = (uint32_t{1} << left) - 1;
  }
  const Block16 b(t);
  const uint32_t upper = b.range('A', 'Z');
  const uint32_t lower = b.range('a', 'z');
  const uint32_t letters = upper | lower;
  const uint32_t high = b.high();
  const uint8_t kind = kAsciiKinds[t[0]];

  // Words: from a letter, or from a lead (space, tab, punctuation) before one.
  uint32_t j = 0;
  if (kind == kKindLetter) {
    j = 0;
  } else if constexpr (R.words == WordShape::kLetterRuns) {
    if (t[0] == '\'') {
      const size_t e = contraction_end(p);
      if (e > p) {
        end = e;
        return true;
      }
    }
  }
  if (kind != kKindLetter) {
    if (kind == kKindSpace || kind == kKindTab || kind == kKindPunct) {
      if (letters & 2) j = 1;
      else if (high & 2) return false;  // a lead before a character that may be a letter
      else j = 16;
    } else {
      j = 16;
    }
  }
  if (j < 16) {
    if constexpr (R.words == WordShape::kCased) {
      const uint32_t u = j + run_from(upper, j);
      const uint32_t w = u + run_from(lower, u);
      size_t e = p + w;
      if (w >= 16) e = u >= 16 ? long_ascii_word_end(p + 16) : ascii_lower_run_end(s_, p + 16, n_, kLowerOnlyRun);
      if (e < n_ && s_[e] >= 0x80) return false;  // a non-ASCII letter may go on with the word
      if constexpr (R.contractions) {
        if (e < n_ && s_[e] == '\'') e = contraction_end(e);
      }
      end = e;
    } else {
      const uint32_t w = j + run_from(letters, j);
      end = (w >= 16 || (high >> w & 1)) ? letter_run(p + w) : p + w;
    }
    return true;
  }

  const uint32_t digits = b.range('0', '9');
  if (kind == kKindDigit) {
    const uint32_t d = run_from(digits, 0);
    if (d >= R.max_digits) {
      end = p + R.max_digits;
    } else {
      if (high >> d & 1) return false;  // a non-ASCII number may follow
      end = p + d;
    }
    return true;
  }

  const uint32_t white = b.range('\t', '\r') | b.eq(' ');
  if (kind == kKindPunct || kind == kKindSpace) {
    const uint32_t punct = valid & ~(letters | digits | white | high);
    const uint32_t q = kind == kKindSpace ? 1 : 0;
    if (punct >> q & 1) {
      uint32_t r = q + run_from(punct, q);
      if (r >= 16 || (high >> r & 1)) {
        end = punct_piece_end(p + r);
        return true;
      }
      uint32_t breaks = b.eq('\r') | b.eq('\n');
      if constexpr (R.slash_after_punct) breaks |= b.eq('/');
      r += run_from(breaks, r);
      size_t e = p + r;
      if (r >= 16) {
        while (e < n_ && (s_[e] == '\r' || s_[e] == '\n' || (R.slash_after_punct && s_[e] == '/'))) ++e;
      }
      end = e;
      return true;
    }
    if (kind == kKindPunct) return false;  // unreachable: punctuation starts its own run
    if (high & 2) return false;
  }

  // Whitespace: \s*[\r\n]+ ends at the last line break of the run; else
  // \s+(?!\S) leaves the run's last character to the piece after it, unless
  // the run is one character or ends the text.
  const uint32_t r = run_from(white, 0);
  if (r >= 16 || (high >> r & 1)) return false;
  const uint32_t breaks = (b.eq('\r') | b.eq('\n')) & ((uint32_t{1} << r) - 1);
  if (breaks) end = p + (32 - std::countl_zero(breaks));
  else if (r >= left || r < 2) end = p + r;
  else end = p + r - 1;
  return true;
}

// Characters of two or three bytes a window needs for classify_rows_wide:
// with fewer (text of many scripts, a few characters of each) the
// one-at-a-time loop costs less than the rows (random text of many scripts:
// 12 of them scanned 8% slower than the loop alone, 16 5%; one script's
// text 25-60% faster either way).
constexpr int kMinRowChars = 16;

// Pieces from p through windows of 64 bytes, each classified at once into bit
// masks from which one mask of piece starts is computed (see window_run).
template <SplitRules R>
size_t SplitScanner<R>::window_pieces(size_t& pos, Piece* out, size_t capacity) {
#if defined(__x86_64__)
  if (windows_ == WindowIsa::kAvx512) return windows_wide512(pos, out, capacity);
  if (windows_ == WindowIsa::kAvx2) return windows_wide(pos, out, capacity);
#endif
  return windows_narrow(pos, out, capacity);
}

template <SplitRules R>
template <class Block>
inline size_t SplitScanner<R>::windows(size_t& pos, Piece* out, size_t capacity) {
  size_t count = 0;
  while (count < capacity && pos + 64 <= n_ && window_may_start(s_[pos])) {
    // Where non-ASCII text is dense, windows cost more than they decide: the
    // next stretch goes piece by piece.
    if (window_run<Block>(pos, out, count, capacity)) {
      windows_from_ = pos + kWindowPause;
      break;
    }
  }
  return count;
}

#if defined(__x86_64__)
template <SplitRules R>
size_t SplitScanner<R>::windows_wide(size_t& pos, Piece* out, size_t capacity) {
  return windows<Block32>(pos, out, capacity);
}

// Each class of a window's bytes is one compare into a mask register, where
// the AVX2 build takes two halves of a compare and a mask move each: the
// scan 6-15% faster on 250 KB of prose, code, multilingual and CJK text
// (warm), unseen parts after the peers 1.01-1.05x (o200k, Qwen3).
template <SplitRules R>
size_t SplitScanner<R>::windows_wide512(size_t& pos, Piece* out, size_t capacity) {
  return windows<Block64>(pos, out, capacity);
}
#endif

template <SplitRules R>
size_t SplitScanner<R>::windows_narrow(size_t& pos, Piece* out, size_t capacity) {
  return windows<Block16>(pos, out, capacity);
}

// The window starts at a piece start (bit 0). Among ASCII bytes, whether byte
// k starts a piece follows from the classes of the bytes just before it,
// except in whitespace runs, which the masks resolve with carries:
// - letters: after a digit or a line break; after a letter only where a
//   lower-case letter meets an upper-case one (cased words); after a space,
//   tab or punctuation byte exactly when that byte does not start a piece
//   (one that does is the lead of the word);
// - digits: where their run begins, then every max_digits;
// - punctuation: not after punctuation of the same run, nor after a space
//   (" ?punct+" takes it); line breaks (and slashes, where the rules say)
//   right after a punctuation run belong to that piece, and the byte after
//   them starts the next;
// - line breaks: after a letter or digit (otherwise they are inside a
//   whitespace piece or taken by punctuation);
// - spaces and tabs: where their whitespace run begins; right after the
//   run's last line break (\s*[\r\n]+ ends there); and the run's last byte
//   before a non-space when the stretch without line breaks before it is two
//   or more long (\s+(?!\S) leaves that byte to the next piece).
// Contractions are fixed up one apostrophe at a time. Non-ASCII characters
// that the masks can hold take the class of their bytes (letters, digits,
// punctuation; see classify_non_ascii); the bytes after a character's first
// only ever go on with it. The starts are exact up to the first byte left
// unclassified (and not into a whitespace run that reaches it, nor past the
// window); the pieces between exact starts are written out, and the piece at
// the last one goes to the next window, or through piece_end when an
// unclassified byte stopped this one. Returns whether unclassified bytes are
// dense in the window.
template <SplitRules R>
template <class Block>
inline bool SplitScanner<R>::window_run(size_t& pos, Piece* out, size_t& count_io, size_t capacity) const {
  const size_t base = pos;
  Window64 w = classify_window<Block>(s_ + base);
  WindowExtra extra;
  if (w.high) {
    classify_latin1_letters<Block>(s_ + base, w);
#if defined(__x86_64__)
    if constexpr (Block::kWidth >= 32 && !R.han_runs) {
      // Three-byte letters of uniform blocks (Han, Hangul syllables), eleven
      // at a time, as shared letters.
      uint64_t leads = 0;
      if (base + 66 <= n_) {
        for (int k = 0; k < 64 / Block::kWidth; ++k) {
          leads |= uint64_t{Block(s_ + base + Block::kWidth * k).range(letter_lead_first_, letter_lead_last_)}
                   << (Block::kWidth * k);
        }
      }
      if (leads) {
        const uint8_t* rows = static_cast<const FlagTable*>(table_)->rows[FlagTable::kLetterRows].data();
        uint64_t chars = marked_char_lanes(s_ + base, rows) | uint64_t{marked_char_lanes(s_ + base + 32, rows)} << 32;
        chars &= (uint64_t{1} << 62) - 1;  // all three bytes in the window
        const uint64_t bytes = chars | chars << 1 | chars << 2;
        w.lower |= bytes;
        w.high &= ~bytes;
        extra.shared |= bytes;
        extra.cont |= bytes & ~chars;
      }
    }
    if constexpr (Block::kWidth >= 32) {
      // Characters of two and three bytes a whole window at a time, where
      // they fill much of it (see kMinRowChars).
      uint64_t multi_byte_leads = 0;
      for (int k = 0; k < 64 / Block::kWidth; ++k) {
        multi_byte_leads |= uint64_t{Block(s_ + base + Block::kWidth * k).range(0xC2, 0xEF)} << (Block::kWidth * k);
      }
      if (std::popcount(multi_byte_leads & w.high) >= kMinRowChars && base + 66 <= n_) {
        const uint64_t settled = w.upper | w.lower | w.digit | w.white;
        constexpr bool kCased = R.words == WordShape::kCased;
        const uint8_t* two_byte = two_byte_window_classes<R>().data();
        const uint8_t* three_byte = three_byte_window_classes<R>().data();
        RowClasses rows;
        if constexpr (Block::kWidth == 64) {
          rows = have_avx512_vbmi() ? classify_rows_vbmi<kCased>(s_ + base, w.high, settled, two_byte, three_byte)
                                    : classify_rows_wide<kCased>(s_ + base, w.high, settled, two_byte, three_byte);
        } else {
          rows = classify_rows_wide<kCased>(s_ + base, w.high, settled, two_byte, three_byte);
        }
        w.upper |= rows.upper;
        w.lower |= rows.lower;
        w.digit |= rows.digit;
        w.white |= rows.white;
        w.high &= ~rows.bytes;
        extra.shared |= rows.shared;
        extra.cont |= rows.cont;
      }
    }
#endif
    if (w.high) {
      uint64_t leads = 0;
      for (int k = 0; k < 64 / Block::kWidth; ++k) {
        leads |= uint64_t{Block(s_ + base + Block::kWidth * k).range(0xC2, 0xF4)} << (Block::kWidth * k);
      }
      const FlagTable& table = *static_cast<const FlagTable*>(table_);
      classify_non_ascii<R>(s_ + base, w, leads, two_byte_window_classes<R>().data(), table.bmp.data(),
                            [&](char32_t cp) { return table.get_valid(cp); }, extra);
    }
    if constexpr (R.words == WordShape::kCased) {
      // A shared letter (or mark) right before an upper-case one may sit in
      // an upper run that goes on through both: undecided from there.
      w.high |= (extra.shared << 1) & w.upper;
    }
  }
  const uint64_t letters = w.upper | w.lower;
  const uint64_t blank = w.white & ~w.brk;  // space, \t, \v, \f
  const uint64_t punct = ~(letters | w.digit | w.white | w.high);

  // Line breaks after punctuation, and the [\r\n/] bytes that go on from
  // them: a carry from each seed runs to the end of its chain.
  uint64_t chain = w.brk;
  if constexpr (R.slash_after_punct) chain |= w.slash;
  const uint64_t seeds = w.brk & (punct << 1);
  const uint64_t taken = seeds | (((chain + seeds) ^ chain ^ seeds) & chain);
  const uint64_t free_breaks = w.brk & ~taken;
  const uint64_t run_punct = punct & ~taken;

  const uint64_t punct_starts = run_punct & ~((run_punct | w.space) << 1);
  // A letter after punctuation starts a piece unless that punctuation
  // character started one (it is then the word's lead): the start is
  // carried over the rest of its bytes.
  uint64_t started_punct = punct_starts;
  if (extra.cont) {
    for (int b = 1; b < 4; ++b) started_punct |= (started_punct << 1) & extra.cont;
  }
  uint64_t letter_after = ((punct & ~started_punct) | w.digit | w.brk) << 1;
  if constexpr (R.words == WordShape::kCased) letter_after |= w.lower << 1 & w.upper;
  uint64_t digit_starts = w.digit & ~(w.digit << 1);
  if constexpr (R.max_digits > 1) {
    // Bit k of `full`: bytes k - max_digits + 1 .. k are all digits.
    uint64_t full = w.digit;
    for (int d = 1; d < R.max_digits; ++d) full &= w.digit << d;
    for (uint64_t group = digit_starts; (group = (group << R.max_digits) & full) != 0;) digit_starts |= group;
  } else {
    digit_starts = w.digit & ~extra.cont;
  }
  if (R.max_digits > 1 && (w.digit & extra.cont)) [[unlikely]] {
    // Digits of several bytes: every max_digits-th character of a run.
    const uint64_t run_starts = w.digit & ~(w.digit << 1);
    digit_starts = 0;
    int in_run = 0;
    for (uint64_t chars = w.digit & ~extra.cont; chars; chars &= chars - 1) {
      const uint64_t bit = chars & (~chars + 1);
      if (bit & run_starts) in_run = 0;
      if (in_run++ % R.max_digits == 0) digit_starts |= bit;
    }
  }
  // Blank runs right after a free line break: a start unless a line break
  // ends the run (then the whole stretch up to it is one piece).
  const uint64_t after_break = blank & (free_breaks << 1);
  uint64_t blank_starts =
      blank & (~((blank | free_breaks) << 1) | after_break | ((blank << 1) & ~(w.white >> 1)));
  if (uint64_t on_cont = blank_starts & extra.cont) [[unlikely]] {
    // The last blank of a run is a character: its start moves to its first byte.
    blank_starts &= ~extra.cont;
    while (on_cont) {
      on_cont >>= 1;
      blank_starts |= on_cont & ~extra.cont;
      on_cont &= extra.cont;
    }
  }
  uint64_t starts = (letters & letter_after) | digit_starts | (w.brk & ((letters | w.digit) << 1)) | blank_starts |
                    punct_starts | 1;
  if (uint64_t broken = ((blank + after_break) & ~blank & w.brk)) [[unlikely]] {
    do {
      const int e = std::countr_zero(broken);
      starts &= ~(uint64_t{1} << (63 - std::countl_zero(after_break & ((uint64_t{1} << e) - 1))));
      broken &= broken - 1;
    } while (broken);
  }
  if constexpr (R.contractions) {
    // Cased words take a contraction after their last letter; letter runs
    // give it a piece of its own wherever an apostrophe starts one.
    uint64_t apostrophes = w.apostrophe;
    if constexpr (R.words == WordShape::kCased) apostrophes &= letters << 1;
    else apostrophes &= punct_starts;
    int after_contraction = -1;
    while (apostrophes) {
      const int k = std::countr_zero(apostrophes);
      apostrophes &= apostrophes - 1;
      // Cased: an apostrophe right after a contraction follows no word.
      if (R.words == WordShape::kCased && k == after_contraction) continue;
      const int e = static_cast<int>(contraction_end(base + k) - base);
      if (e == k) continue;
      // Inside the contraction (and, for cased words, its apostrophe): no start.
      const int first = R.words == WordShape::kCased ? k : k + 1;
      if (first < 64) starts &= ~((~uint64_t{0} << first) & (e >= 64 ? ~uint64_t{0} : ~(~uint64_t{0} << e)));
      if (e < 64) starts |= uint64_t{1} << e;
      after_contraction = e;
    }
  }

  // Exact up to `cut`: before the first non-ASCII byte (or the window's
  // end), and before any whitespace run that reaches it.
  const int h = w.high ? std::countr_zero(w.high) : 64;
  const uint64_t before_h = h == 64 ? ~uint64_t{0} : (uint64_t{1} << h) - 1;
  const uint64_t solid = ~w.white & before_h;
  const int run_from = solid ? 64 - std::countl_zero(solid) : 0;
  const int cut = run_from < h - 1 ? run_from : h - 1;  // -1 where byte 0 is unknown
  uint64_t ends = cut < 0 ? 0 : starts & ((uint64_t{2} << cut) - 1) & ~uint64_t{1};

  // At most the room left in `out` (the loop around has left some).
  const size_t room = capacity - count_io;
  if (static_cast<size_t>(std::popcount(ends)) > room) [[unlikely]] {
    uint64_t kept = 0;
    for (size_t i = 0; i < room; ++i) {
      kept |= ends & (~ends + 1);
      ends &= ends - 1;
    }
    ends = kept;
  }
  Piece* o = out + count_io;
  size_t last = base;
  const size_t n = static_cast<size_t>(std::popcount(ends));
  if (n + 3 <= room) {
    // Four at a time with no test per piece: the ones past the n-th are
    // written into the room left and dropped.
    const size_t final_end = n ? base + 63 - static_cast<size_t>(std::countl_zero(ends)) : base;
    Piece* const stop = o + n;
    while (o < stop) {
      for (int j = 0; j < 4; ++j) {
        const size_t e = base + static_cast<size_t>(std::countr_zero(ends));
        o[j] = {last, e};
        last = e;
        ends &= ends - 1;
      }
      o += 4;
    }
    o = stop;
    last = final_end;
  } else {
    while (ends) {
      const size_t e = base + static_cast<size_t>(std::countr_zero(ends));
      *o++ = {last, e};
      last = e;
      ends &= ends - 1;
    }
  }
  size_t count = static_cast<size_t>(o - out);
  // A character that goes on past the window is the next window's.
  const bool stopped = h < 64 && h != extra.tail;
  if ((stopped || last == base) && count < capacity) {
    // A piece that reaches an unclassified byte is the general path's.
    const size_t e = stopped ? outlined_general_piece_end(last) : outlined_piece_end(last);
    out[count++] = {last, e};
    last = e;
  }
  pos = last;
  count_io = count;
  // Dense: too many bytes left unclassified, or many characters classified
  // one at a time for few pieces.
  return std::popcount(w.high) >= kDenseWindowBytes || (extra.slow >= kSlowWindowChars && n <= 1);
}

template <SplitRules R>
size_t SplitScanner<R>::outlined_piece_end(size_t p) const {
  return piece_end(p);
}

template <SplitRules R>
size_t SplitScanner<R>::outlined_general_piece_end(size_t p) const {
  return general_piece_end(p);
}

template <SplitRules R>
inline size_t SplitScanner<R>::piece_end(size_t p) const {
  if (s_[p] < 0x80) {
    size_t end;
    if (ascii_piece_end(p, end)) return end;
  }
  return general_piece_end(p);
}

template <SplitRules R>
inline size_t SplitScanner<R>::general_piece_end(size_t p) const {
  size_t end = p;
  bool words = true;  // whether a word (or a Han run) may start at p
  if (s_[p] < 0x80) {
    AsciiWord a;
    if constexpr (R.words == WordShape::kCased) a = ascii_word(p, end);
    else a = ascii_letter_word(p, end);
    if (a == AsciiWord::kWord) return end;
    words = a == AsciiWord::kUndecided;
  }
  Char c = char_at(p);

  // Runs of Han, then words.
  if constexpr (R.han_runs) {
    if (c.flags & kHan) {
      end = p + c.len;
      while (end < n_) {
        if (s_[end] >= 0xE0) {
          const size_t e = uniform_run_end(end, true);
          if (e > end) {
            end = e;
            continue;
          }
        }
        Char d = char_at(end);
        if (!(d.flags & kHan)) break;
        end += d.len;
      }
    }
  }
  if (end == p && words) {
    if constexpr (R.words == WordShape::kCased) end = cased_words(p, c);
    else end = letter_words(p, c);
  }

  // Numbers.
  if (end == p && (c.flags & kNumber)) {
    end = p + c.len;
    for (int k = 1; k < R.max_digits && end < n_; ++k) {
      Char d = char_at(end);
      if (!(d.flags & kNumber)) break;
      end += d.len;
    }
  }

  // Punctuation: optional space, a punctuation run, then line breaks (and
  // slashes).
  if (end == p) {
    if (Classes<R>::punct(c.flags)) {
      end = punct_piece_end(p + c.len);
    } else if (s_[p] == ' ' && p + 1 < n_) {
      const Char d = char_at(p + 1);
      if (Classes<R>::punct(d.flags)) end = punct_piece_end(p + 1 + d.len);
    }
  }

  // Whitespace.
  if (end == p) {
    size_t r = p, last_break_end = 0, last_start = p;
    size_t count = 0;
    while (r < n_) {
      if (s_[r] == ' ') {
        const size_t e = unit_run_end(s_, r + 1, n_, kEightSpaces, 1);
        count += e - r;
        last_start = e - 1;
        r = e;
        continue;
      }
      if (s_[r] == 0xC2 && r + 1 < n_ && s_[r + 1] == 0xA0) {
        const size_t e = unit_run_end(s_, r + 2, n_, kFourNoBreakSpaces, 2);
        count += (e - r) / 2;
        last_start = e - 2;
        r = e;
        continue;
      }
      Char d = char_at(r);
      if (!(d.flags & kWhite)) break;
      if (d.flags & kLineBreak) last_break_end = r + d.len;
      last_start = r;
      r += d.len;
      ++count;
    }
    if (last_break_end != 0) {
      end = last_break_end;
    } else if (r >= n_) {
      end = r;
    } else if (count >= 2) {
      end = last_start;
    } else {
      end = r;
    }
  }

  // Unreachable for any text (every character starts some piece), kept so the
  // scanner always advances.
  if (end == p) end = p + c.len;
  return end;
}

template <SplitRules R>
bool SplitScanner<R>::next(Piece& piece) {
  if (pos_ >= n_) return false;
  const size_t end = piece_end(pos_);
  piece = {pos_, end};
  pos_ = end;
  return true;
}

template <SplitRules R>
size_t SplitScanner<R>::next_pieces(Piece* out, size_t capacity) {
  size_t count = 0;
  size_t p = pos_;
  while (count < capacity && p < n_) {
    if (p >= windows_from_ && p + 64 <= n_ && window_may_start(s_[p])) {
      count += window_pieces(p, out + count, capacity - count);
      if (count == capacity || p >= n_) break;
    }
    // Among dense non-ASCII text, ASCII pieces are short and mostly next to
    // non-ASCII characters: the general path alone decides them.
    const size_t end = p < windows_from_ ? general_piece_end(p) : piece_end(p);
    out[count++] = {p, end};
    p = end;
  }
  pos_ = p;
  return count;
}

template class SplitScanner<kO200kRules>;
template class SplitScanner<kNemotronRules>;
template class SplitScanner<kKimiRules>;
template class SplitScanner<kQwen3Rules>;
template class SplitScanner<kQwen35Rules>;
template class SplitScanner<kGlmRules>;

}  // namespace wkz::bpe
