// Hand-written split stages. For every text, a scanner yields exactly the
// pieces that the leftmost-first matches of its split pattern yield (the
// exact texts are in bpe/split_patterns.h), without a regex engine: a step
// classifies characters through small tables and allocates nothing. Pieces
// are mostly decided 64 bytes at a time from masks of character classes:
// ASCII and the Latin-1 letters by byte compares, the letters of uniform
// three-byte blocks (Han, Hangul) eleven at a time (with AVX2), and the other
// non-ASCII characters one at a time through the class table.
//
// The patterns come in two shapes. The o200k shape, in priority order:
//   H  [\p{Han}]+                              (Kimi only)
//   1  lead? upper* lower+ contraction?        (lower-ending word)
//   2  lead? upper+ lower* contraction?        (upper-only word)
//   3  number{1,3}
//   4  ' '? punct+ [\r\n/]*
//   5  \s*[\r\n]+     6  \s+(?!\S)     7  \s+
// where upper = Lu Lt Lm Lo M, lower = Ll Lm Lo M (both without Han where
// Han runs come first), lead = not (\r \n letter number), punct = not
// (whitespace letter number), contraction = '(?i:s|t|re|ve|m|ll|d).
// The cl100k shape, in priority order:
//   1  contraction     2  lead? letter+     3  number{1,3}
//   4  ' '? punct+ [\r\n]*     5-7 as above
// where letter may include the marks (then punct excludes them).
// SplitRules says which variation a scanner follows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace wkz::bpe {

struct Piece {
  size_t start = 0;
  size_t end = 0;
};

// Character classes, one byte per code point from the Unicode tables.
struct SplitClasses {
  enum : uint8_t {
    kUpperOnly = 1,   // Lu Lt
    kLowerOnly = 2,   // Ll
    kShared = 4,      // Lm Lo Mn Mc Me: in both the upper and the lower class
    kMark = 8,        // Mn Mc Me
    kNumber = 16,     // Nd Nl No
    kWhite = 32,      // White_Space
    kLineBreak = 64,  // \r \n
    kHan = 128,       // Script=Han
  };
  static uint8_t flags_of(char32_t cp);     // from the Unicode tables
  static uint8_t ascii_flags_of(uint8_t c);  // the compiled-in ASCII classes (c < 128)
};

// The instructions a scanner classifies windows with: the baseline, AVX2
// (with BMI2), or AVX-512BW besides, for the bytes' classes of a whole
// window in one register.
enum class WindowIsa : uint8_t { kBaseline, kAvx2, kAvx512 };

enum class WordShape : uint8_t {
  kCased,       // o200k: upper and lower runs, contractions as a suffix
  kLetterRuns,  // cl100k: one run of letters, contractions on their own
};

struct SplitRules {
  WordShape words = WordShape::kCased;
  bool contractions = true;
  bool marks_in_words = false;     // kLetterRuns: [\p{L}\p{M}]+, and punct excludes the marks
  bool han_runs = false;           // kCased: [\p{Han}]+ first, Han out of upper and lower
  uint8_t max_digits = 3;
  bool slash_after_punct = true;  // [\r\n/]* after punctuation, else [\r\n]*
};

template <SplitRules R>
class SplitScanner : public SplitClasses {
 public:
  // `windows`: the instructions windows of text are classified with, at
  // most the widest the processor has (the default); the pieces are the
  // same with any.
  explicit SplitScanner(std::string_view text, WindowIsa windows = widest_windows());
  static WindowIsa widest_windows();
  static bool wide_windows_available() { return widest_windows() != WindowIsa::kBaseline; }

  // The next piece, or false at the end of the text. Bytes that are not valid
  // UTF-8 are taken one at a time as punctuation-class characters.
  bool next(Piece& piece);
  // Up to `capacity` next pieces into `out`: their count, 0 at the end.
  size_t next_pieces(Piece* out, size_t capacity);
  // Whether a byte that is not valid UTF-8 was met (every byte of the text
  // has been met once the scanner has reported the end).
  bool met_ill_formed() const { return ill_formed_; }

 private:
  struct Char {
    uint32_t len;
    uint8_t flags;
  };
  enum class Word : uint8_t { kNone, kLower, kUpper };
  enum class AsciiWord : uint8_t { kWord, kNoWord, kUndecided };

  [[gnu::always_inline]] size_t piece_end(size_t p) const;  // p < n_
  // The pieces that start on an ASCII character and whose end one block of 16
  // bytes decides (most of them): true with the end, else false.
  [[gnu::always_inline]] bool ascii_piece_end(size_t p, size_t& end) const;
  [[gnu::always_inline]] size_t general_piece_end(size_t p) const;
  size_t outlined_piece_end(size_t p) const;  // piece_end, called where it is rare
  size_t outlined_general_piece_end(size_t p) const;  // general_piece_end, likewise
  // Pieces from p through windows of 64 bytes classified at once, while p
  // starts on ASCII and a window fits in the text and `out` has room; the
  // pieces a window cannot decide go through the general path. Returns the
  // count written.
  size_t window_pieces(size_t& p, Piece* out, size_t capacity);
  // The loop of window_pieces, built three times, for AVX-512BW, for AVX2
  // with BMI2 and for the baseline, and chosen at run time (windows_).
  template <class Block>
  [[gnu::always_inline]] size_t windows(size_t& p, Piece* out, size_t capacity);
#if defined(__x86_64__)
  [[gnu::target("avx2,bmi,bmi2")]] size_t windows_wide(size_t& p, Piece* out, size_t capacity);
  [[gnu::target("avx2,bmi,bmi2,avx512f,avx512bw")]] size_t windows_wide512(size_t& p, Piece* out, size_t capacity);
#endif
  size_t windows_narrow(size_t& p, Piece* out, size_t capacity);
  // One window from p: whether non-ASCII bytes are dense in it.
  template <class Block>
  [[gnu::always_inline]] bool window_run(size_t& p, Piece* out, size_t& count, size_t capacity) const;
  // Whether windows are classified with AVX2 and BMI2 at least.
  bool wide() const { return windows_ != WindowIsa::kBaseline; }
  // Whether windows take three-byte letters (with AVX2, where Han has no
  // runs of its own).
  bool three_byte_windows() const { return !R.han_runs && wide(); }
  size_t punct_run_end(size_t r) const;  // from a punctuation character at r or r == n_
  size_t punct_piece_end(size_t r) const;  // the punctuation run at r, then the line breaks after it
  size_t long_ascii_word_end(size_t u) const;  // kCased: an upper run going on at u
  [[gnu::always_inline]] Char char_at(size_t i) const;
  // The end of the run of three-byte characters from u whose whole block of
  // 512 code points has one class, that of Han letters (`han`) or of the
  // letters the words run over (else): u where the character there is none.
  [[gnu::always_inline]] size_t uniform_run_end(size_t u, bool han) const;
  Char ill_formed_at() const {
    ill_formed_ = true;
    return {1, 0};
  }
  size_t contraction_end(size_t i) const;
  // kCased
  Word word(size_t p, bool with_lead, size_t& end, Char first) const;
  AsciiWord ascii_word(size_t p, size_t& end) const;
  size_t cased_words(size_t p, Char c) const;
  // kLetterRuns
  size_t letter_run(size_t p) const;
  size_t letter_words(size_t p, Char c) const;
  AsciiWord ascii_letter_word(size_t p, size_t& end) const;

  const uint8_t* s_;
  size_t n_;
  size_t pos_ = 0;
  // Windows are tried from here on: a window with kDenseWindowBytes or more
  // bytes it could not classify, or with kSlowWindowChars or more characters
  // of three or four bytes classified one at a time for at most one piece,
  // pauses them for kWindowPause bytes.
  size_t windows_from_ = 0;
  static constexpr int kDenseWindowBytes = 16;
  static constexpr size_t kWindowPause = 1024;
  static constexpr int kSlowWindowChars = 16;
  mutable bool ill_formed_ = false;
  const void* table_;  // the process-wide class table, fetched once per scanner
  WindowIsa windows_;  // what was asked for, at most what the processor has
  // The range of the three-byte leads of uniform letter blocks that wide
  // windows look for (none: first > last; see three_byte_windows).
  uint8_t letter_lead_first_ = 0xFF;
  uint8_t letter_lead_last_ = 0xFE;
};

inline constexpr SplitRules kO200kRules{};
inline constexpr SplitRules kNemotronRules{.contractions = false, .max_digits = 1};
inline constexpr SplitRules kKimiRules{.han_runs = true, .slash_after_punct = false};
inline constexpr SplitRules kQwen3Rules{.words = WordShape::kLetterRuns, .max_digits = 1, .slash_after_punct = false};
inline constexpr SplitRules kQwen35Rules{
    .words = WordShape::kLetterRuns, .marks_in_words = true, .max_digits = 1, .slash_after_punct = false};
inline constexpr SplitRules kGlmRules{.words = WordShape::kLetterRuns, .slash_after_punct = false};

using O200kScanner = SplitScanner<kO200kRules>;
using NemotronScanner = SplitScanner<kNemotronRules>;
using KimiScanner = SplitScanner<kKimiRules>;
using Qwen3Scanner = SplitScanner<kQwen3Rules>;
using Qwen35Scanner = SplitScanner<kQwen35Rules>;
using GlmScanner = SplitScanner<kGlmRules>;

extern template class SplitScanner<kO200kRules>;
extern template class SplitScanner<kNemotronRules>;
extern template class SplitScanner<kKimiRules>;
extern template class SplitScanner<kQwen3Rules>;
extern template class SplitScanner<kQwen35Rules>;
extern template class SplitScanner<kGlmRules>;

// Which scanner splits a pattern: the one whose exact text it is, or none.
enum class SplitScannerKind : uint8_t { kNone, kO200k, kNemotron, kKimi, kQwen3, kQwen35, kGlm };
SplitScannerKind split_scanner_for(std::string_view pattern);

// Calls on_batch(pieces, count) for the pieces of `text` under scanner `kind`
// (which must not be kNone), in order, at most kScanBatch at a time. Returns
// whether the text is valid UTF-8.
// A batch's short-piece-cache slots are asked for together (CoreBPE), so a
// batch starts with one wait on memory where other work has run on the core
// since. Against 64, on unseen text with the caches flushed between parts:
// prose 1.035x, code 1.06-1.08x (o200k, Qwen3), other text level; 128 and
// 512 did less well, 512 5% worse on prose.
inline constexpr size_t kScanBatch = 256;
template <class F>
bool for_each_scanned_batch(SplitScannerKind kind, std::string_view text, F&& on_batch);

// Calls on_piece(start, end) for every piece of `text` under scanner `kind`
// (which must not be kNone). Returns whether the text is valid UTF-8.
template <class F>
bool for_each_scanned_piece(SplitScannerKind kind, std::string_view text, F&& on_piece) {
  return for_each_scanned_batch(kind, text, [&](const Piece* pieces, size_t count) {
    for (size_t i = 0; i < count; ++i) on_piece(pieces[i].start, pieces[i].end);
  });
}

template <class F>
bool for_each_scanned_batch(SplitScannerKind kind, std::string_view text, F&& on_batch) {
  auto run = [&]<class Scanner>(Scanner scanner) {
    // Scanned a few batches at a time: a window's pieces rarely have to
    // stop at the end of the room.
    constexpr size_t kRoom = 4 * kScanBatch;
    Piece pieces[kRoom];
    while (size_t count = scanner.next_pieces(pieces, kRoom)) {
      for (size_t i = 0; i < count; i += kScanBatch) {
        on_batch(static_cast<const Piece*>(pieces + i), count - i < kScanBatch ? count - i : kScanBatch);
      }
    }
    return !scanner.met_ill_formed();
  };
  switch (kind) {
    case SplitScannerKind::kO200k: return run(O200kScanner(text));
    case SplitScannerKind::kNemotron: return run(NemotronScanner(text));
    case SplitScannerKind::kKimi: return run(KimiScanner(text));
    case SplitScannerKind::kQwen3: return run(Qwen3Scanner(text));
    case SplitScannerKind::kQwen35: return run(Qwen35Scanner(text));
    case SplitScannerKind::kGlm: return run(GlmScanner(text));
    case SplitScannerKind::kNone: break;
  }
  return true;
}

}  // namespace wkz::bpe
