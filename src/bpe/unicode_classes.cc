/*
 * Adapts the Unicode tables to the split stage's own types. Queries for one code point are
 * forwarded directly, while range lists are copied into CodeRanges. The white space and Han lists
 * are each built on first use and then shared by reference.
 */
#include "bpe/unicode_classes.h"

#include <algorithm>

#include "unicode/unicode_tables.h"

namespace wkz::bpe {
namespace {

// Categories are cast between the two enums by number, so both must keep one order; the asserts
// compare the count and three positions (Mn = 5, Zs = 22, Cn = 29).
static_assert(kGcCount == unicode::kGeneralCategoryCount);
static_assert(static_cast<int>(Gc::Cn) == static_cast<int>(unicode::GeneralCategory::kUnassigned));
static_assert(static_cast<int>(Gc::Mn) == static_cast<int>(unicode::GeneralCategory::kNonspacingMark));
static_assert(static_cast<int>(Gc::Zs) == static_cast<int>(unicode::GeneralCategory::kSpaceSeparator));

CodeRanges copy_ranges(unicode::UnicodeClass cls) {
  CodeRanges out;
  for (const auto& r : unicode::ranges_of(cls)) out.emplace_back(r.lo, r.hi);
  return out;
}

}  // namespace

Gc general_category(char32_t cp) { return static_cast<Gc>(unicode::general_category(cp)); }
bool is_white_space(char32_t cp) { return unicode::is_white_space(cp); }
bool is_han(char32_t cp) { return unicode::is_han(cp); }

CodeRanges ranges_of_categories(uint32_t mask) {
  CodeRanges out;
  for (int g = 0; g < kGcCount; ++g) {
    if (!(mask & (uint32_t{1} << g))) continue;
    for (const auto& r : unicode::ranges_of(unicode::class_of(static_cast<unicode::GeneralCategory>(g)))) {
      out.emplace_back(r.lo, r.hi);
    }
  }
  // Ranges arrive grouped by category, so they need sorting by start before a single pass can join
  // neighbours.
  std::sort(out.begin(), out.end());
  CodeRanges merged;
  for (const auto& [a, b] : out) {
    // The ranges are closed, so touching ones join as well: [65, 90] and [91, 95] become [65, 95].
    if (!merged.empty() && a <= merged.back().second + 1) merged.back().second = std::max(merged.back().second, b);
    else merged.emplace_back(a, b);
  }
  return merged;
}

const CodeRanges& white_space_ranges() {
  static const CodeRanges r = copy_ranges(unicode::UnicodeClass::kWhiteSpace);
  return r;
}
const CodeRanges& han_ranges() {
  static const CodeRanges r = copy_ranges(unicode::UnicodeClass::kHan);
  return r;
}

}  // namespace wkz::bpe
