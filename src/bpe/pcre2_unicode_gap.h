// Where PCRE2's built-in Unicode tables disagree with ours. PCRE2 10.42 ships
// Unicode 14 data; our tables are Unicode 16. The code points whose general
// category or Han script differ between the two (characters assigned since,
// the odd recategorisation, script-extension differences) form the gap. A
// pattern may use PCRE2's native, constant-time property tests on any text
// that holds no gap character; texts that do hold one take the pattern with
// explicit code-point ranges instead. The gap is measured from PCRE2 itself at
// first use (about 40 ms), so a newer PCRE2 simply yields a smaller gap.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "bpe/unicode_classes.h"

namespace wkz::bpe {

class Pcre2UnicodeGap {
 public:
  static const Pcre2UnicodeGap& get();

  const CodeRanges& ranges() const { return ranges_; }
  bool contains(char32_t cp) const { return cp < 0x110000 && ((bits_[cp >> 6] >> (cp & 63)) & 1); }
  // Whether valid UTF-8 `text` holds a gap character.
  bool touches(std::string_view text) const;

 private:
  Pcre2UnicodeGap();
  CodeRanges ranges_;
  std::vector<uint64_t> bits_;
};

}  // namespace wkz::bpe
