// The Unicode data the split stage needs, gathered once per process into
// tables shaped for it: a general category per code point (two-level table),
// and code-point range lists for the pattern translator.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace wkz::bpe {

// General categories in Unicode's own order.
enum class Gc : uint8_t {
  Lu, Ll, Lt, Lm, Lo, Mn, Mc, Me, Nd, Nl, No, Pc, Pd, Ps, Pe, Pi, Pf, Po,
  Sm, Sc, Sk, So, Zs, Zl, Zp, Cc, Cf, Cs, Co, Cn,
};
inline constexpr int kGcCount = 30;

// A closed code-point range [first, last]; lists are sorted and disjoint.
using CodeRange = std::pair<char32_t, char32_t>;
using CodeRanges = std::vector<CodeRange>;

Gc general_category(char32_t cp);
bool is_white_space(char32_t cp);
bool is_han(char32_t cp);

// Ranges of all code points whose category is in `mask` (bit i = Gc i).
CodeRanges ranges_of_categories(uint32_t mask);
const CodeRanges& white_space_ranges();
const CodeRanges& han_ranges();

inline constexpr uint32_t gc_bit(Gc g) { return uint32_t{1} << static_cast<int>(g); }

}  // namespace wkz::bpe
