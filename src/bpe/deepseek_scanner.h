// DeepSeekScanner: the pieces of DeepSeek's three split stages in one pass,
// without a regex engine. The stages, each splitting what the one before
// left (its matches and the text between them are pieces):
//   1  \p{N}{1,3}
//   2  [\x{4E00}-\x{9FA5}\x{3040}-\x{309F}\x{30A0}-\x{30FF}]+
//   3  [ASCII punctuation][A-Za-z]+ | [^\r\n\p{L}\p{P}\p{S}]?[\p{L}\p{M}]+ |
//      ' '?[\p{P}\p{S}]+[\r\n]* | \s*[\r\n]+ | \s+(?!\S) | \s+
// Each stage splits every piece the one before left, matches included: the
// third stage sees each run of the second stage's set, and each stretch of
// text between such runs and numbers, as a text of its own, whose end is
// the end of the text to its lookahead.
// (kDeepSeekDigitStage, kDeepSeekKanaStage and kDeepSeekWordStage are the
// stages' exact texts.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bpe/split_scanner.h"

namespace wkz::bpe {

inline constexpr std::string_view kDeepSeekDigitStage = "\\p{N}{1,3}";
inline constexpr std::string_view kDeepSeekKanaStage = "[\u4e00-\u9fa5\u3040-\u309f\u30a0-\u30ff]+";
inline constexpr std::string_view kDeepSeekWordStage =
    "[!\"#$%&'()*+,\\-./:;<=>?@\\[\\\\\\]^_`{|}~][A-Za-z]+|[^\r\n\\p{L}\\p{P}\\p{S}]?[\\p{L}\\p{M}]+| "
    "?[\\p{P}\\p{S}]+[\r\n]*|\\s*[\r\n]+|\\s+(?!\\S)|\\s+";

class DeepSeekScanner {
 public:
  // `text` must be valid UTF-8.
  explicit DeepSeekScanner(std::string_view text);

  // Up to `capacity` next pieces into `out`: their count, 0 at the end.
  size_t next_pieces(Piece* out, size_t capacity);

  // A character's classes (one byte per BMP code point in a process-wide
  // table; code points above it computed).
  enum : uint8_t {
    kRun = 1,          // \p{L} or \p{M}
    kPunct = 2,        // \p{P} or \p{S}
    kWhite = 4,        // \s (White_Space)
    kBreak = 8,        // \r or \n
    kNumber = 16,      // \p{N}, the first stage's (no other flag)
    kStageTwo = 32,    // the second stage's set
    kAsciiPunct = 64,  // the ASCII punctuation of the third stage's first alternative
    kLead = 128,       // [^\r\n\p{L}\p{P}\p{S}]
  };
  static uint8_t flags_of(char32_t cp);

 private:
  struct Char {
    uint32_t len;
    uint8_t flags;
  };
  [[gnu::always_inline]] Char char_at(size_t i) const;  // i < n_
  // Within the third stage, one stretch at a time: a run of the second
  // stage's set (`stretch` kStageTwo), or text between such runs and
  // numbers (0). The classes of the character at i without kStageTwo, and
  // none (0) past the stretch's end.
  [[gnu::always_inline]] Char in_stretch(size_t i, uint8_t stretch) const;
  size_t piece_end(size_t p) const;
  // The end of the third stage's match at p (`c` its character from
  // in_stretch), or p where none starts there.
  size_t word_stage_match(size_t p, Char c, uint8_t stretch) const;
  [[gnu::always_inline]] size_t ascii_letters_end(size_t q) const;  // the end of the run of [A-Za-z] from q
  size_t spaces_end(size_t q) const;  // the end of the run of ' ' from q
  size_t run_end(size_t q, uint8_t stretch) const;
  size_t punct_piece_end(size_t q, uint8_t stretch) const;
  size_t white_piece_end(size_t p, uint8_t stretch) const;

  const uint8_t* s_;
  size_t n_;
  size_t pos_ = 0;
  const uint8_t* table_;
};

}  // namespace wkz::bpe
