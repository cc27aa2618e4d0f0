// O200kScanner: the split stage of the o200k_base pattern, hand-written. For
// every text it yields exactly the pieces that the pattern's leftmost-first
// matches yield, without a regex engine: a step classifies characters through
// a two-level table and allocates nothing.
//
// The pattern's alternatives, in priority order:
//   1  lead? upper* lower+ contraction?     (lower-ending word)
//   2  lead? upper+ lower* contraction?     (upper-only word)
//   3  number{1,3}
//   4  ' '? punct+ [\r\n/]*
//   5  \s*[\r\n]+     6  \s+(?!\S)     7  \s+
// where upper = Lu Lt Lm Lo M, lower = Ll Lm Lo M, lead = not (\r \n letter
// number), punct = not (whitespace letter number).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace wkz::bpe {

struct Piece {
  size_t start = 0;
  size_t end = 0;
};

class O200kScanner {
 public:
  explicit O200kScanner(std::string_view text);

  // The next piece, or false at the end of the text. Bytes that are not valid
  // UTF-8 are taken one at a time as punctuation-class characters.
  bool next(Piece& piece);

  // Character class flags (exposed for tests).
  enum : uint8_t {
    kUpperOnly = 1,   // Lu Lt
    kLowerOnly = 2,   // Ll
    kShared = 4,      // Lm Lo Mn Mc Me: in both the upper and the lower class
    kMark = 8,        // Mn Mc Me
    kNumber = 16,     // Nd Nl No
    kWhite = 32,      // White_Space
    kLineBreak = 64,  // \r \n
  };
  static uint8_t flags_of(char32_t cp);       // from the Unicode tables
  static uint8_t ascii_flags_of(uint8_t c);    // the compiled-in ASCII classes (c < 128)

 private:
  struct Char {
    uint32_t len;
    uint8_t flags;
  };
  enum class Word : uint8_t { kNone, kLower, kUpper };

  Char char_at(size_t i) const;
  Word word(size_t p, bool with_lead, size_t& end) const;
  bool ascii_word(size_t p, size_t& end) const;
  size_t contraction_end(size_t i) const;

  const uint8_t* s_;
  size_t n_;
  size_t pos_ = 0;
  const void* table_;  // the process-wide class table, fetched once per scanner
};

}  // namespace wkz::bpe
