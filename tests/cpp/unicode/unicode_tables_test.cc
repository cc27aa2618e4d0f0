/*
 * Checks the Unicode lookups against three sources of truth: an included table of expected values,
 * hand-picked code points, and the range lists. The scans walk the whole code space, so the
 * per-code-point lookups and the per-class ranges have to describe the same sets. The tests share
 * no mutable state and can run in any order.
 */
#include "unicode/unicode_tables.h"

#include <gtest/gtest.h>

#include <bitset>
#include <memory>
#include <string_view>
#include <vector>

namespace wkz::unicode {
namespace {

// Rows of the included sample fill these fields by position, so the field order must match the
// rows. The category is the abbreviation text, not the enum value.
struct Expected {
  char32_t cp;
  std::string_view category;
  bool white_space;
  bool han;
};

constexpr Expected kSample[] = {
#include "unicode/expected_sample.inc"
};

TEST(UnicodeTables, SampleMatchesUnicodedata) {
  // A cut-off include would otherwise let the loop pass after checking almost nothing.
  ASSERT_GT(std::size(kSample), 10000u);
  for (const Expected& e : kSample) {
    // The cast makes the code point print as a number, here in hex, beside any failure in this
    // iteration.
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<uint32_t>(e.cp));
    EXPECT_EQ(general_category_abbreviation(general_category(e.cp)), e.category);
    EXPECT_EQ(is_white_space(e.cp), e.white_space);
    EXPECT_EQ(is_han(e.cp), e.han);
  }
}

TEST(UnicodeTables, KnownCodePoints) {
  struct Case {
    char32_t cp;
    GeneralCategory category;
  } cases[] = {
      {U'A', GeneralCategory::kUppercaseLetter}, {U'z', GeneralCategory::kLowercaseLetter},
      {U'0', GeneralCategory::kDecimalNumber},   {0x01C5, GeneralCategory::kTitlecaseLetter},
      {0x0301, GeneralCategory::kNonspacingMark}, {0x4E00, GeneralCategory::kOtherLetter},
      {0xD800, GeneralCategory::kSurrogate},     {0xE000, GeneralCategory::kPrivateUse},
      {0x0378, GeneralCategory::kUnassigned},    {0x10FFFF, GeneralCategory::kUnassigned},
      {0x110000, GeneralCategory::kUnassigned},  {0xFFFFFFFF, GeneralCategory::kUnassigned},
      // New in Unicode 16.0: Garay letter, Egyptian hieroglyph extension, Tulu-Tigalari sign.
      {0x10D50, GeneralCategory::kUppercaseLetter}, {0x13460, GeneralCategory::kOtherLetter},
      {0x11380, GeneralCategory::kOtherLetter},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(general_category(c.cp), c.category) << std::hex << static_cast<uint32_t>(c.cp);
  }
  EXPECT_FALSE(is_white_space(0x110000));
  EXPECT_FALSE(is_han(0x110000));
  EXPECT_TRUE(in_categories(U'a', kLetterMask));
  // Masks combine with OR and one matching part is enough: U+0301 is a mark but not a number.
  EXPECT_TRUE(in_categories(0x0301, kMarkMask | kNumberMask));
  EXPECT_FALSE(in_categories(U' ', kLetterMask | kNumberMask));
}

TEST(UnicodeTables, WhiteSpaceIsTheTwentyFiveCodePoints) {
  int count = 0;
  // Each true adds 1 to the count.
  for (char32_t cp = 0; cp <= kMaxCodePoint; ++cp) count += is_white_space(cp);
  EXPECT_EQ(count, 25);
  EXPECT_FALSE(is_white_space(0x1C));  // str.isspace() says yes; White_Space says no
  EXPECT_FALSE(is_white_space(0x200B));
  EXPECT_FALSE(is_white_space(0x180E));
}

// Each range list must describe exactly the set the lookup table gives, sorted,
// disjoint and with no two adjacent ranges left unmerged.
TEST(UnicodeTables, RangeListsAgreeWithLookups) {
  // Indexes below kGeneralCategoryCount are the general categories themselves; later ones are
  // unions or properties. A class without a case here counts as empty, so its ranges would show up
  // as mismatches.
  auto member = [](UnicodeClass cls, char32_t cp) {
    int index = static_cast<int>(cls);
    if (index < kGeneralCategoryCount) return static_cast<int>(general_category(cp)) == index;
    switch (cls) {
      case UnicodeClass::kLetter: return in_categories(cp, kLetterMask);
      case UnicodeClass::kMark: return in_categories(cp, kMarkMask);
      case UnicodeClass::kNumber: return in_categories(cp, kNumberMask);
      case UnicodeClass::kPunctuation: return in_categories(cp, kPunctuationMask);
      case UnicodeClass::kSymbol: return in_categories(cp, kSymbolMask);
      case UnicodeClass::kSeparator: return in_categories(cp, kSeparatorMask);
      case UnicodeClass::kOther: return in_categories(cp, kOtherMask);
      case UnicodeClass::kWhiteSpace: return is_white_space(cp);
      case UnicodeClass::kHan: return is_han(cp);
      default: return false;
    }
  };
  // Too large for the stack, so one heap bitset is reset and reused for each class.
  auto bits = std::make_unique<std::bitset<kMaxCodePoint + 1>>();
  for (int index = 0; index < kUnicodeClassCount; ++index) {
    auto cls = static_cast<UnicodeClass>(index);
    SCOPED_TRACE(index);
    bits->reset();
    auto ranges = ranges_of(cls);
    ASSERT_FALSE(ranges.empty());
    for (size_t i = 0; i < ranges.size(); ++i) {
      ASSERT_LE(ranges[i].lo, ranges[i].hi);
      // Must stop the test here, since bitset::set throws on a position past its size.
      ASSERT_LE(ranges[i].hi, kMaxCodePoint);
      if (i) {
        // After a range ending at 0x5A, a start of 0x5B fails as unmerged, while 0x5C passes.
        ASSERT_GT(ranges[i].lo, ranges[i - 1].hi + 1);
      }
      for (char32_t cp = ranges[i].lo; cp <= ranges[i].hi; ++cp) bits->set(cp);
    }
    size_t mismatches = 0;
    // Inequality catches both missing and extra code points, and counting them gives one failure
    // per class.
    for (char32_t cp = 0; cp <= kMaxCodePoint; ++cp) mismatches += bits->test(cp) != member(cls, cp);
    EXPECT_EQ(mismatches, 0u);
  }
  // The first value past the last class must yield an empty list.
  EXPECT_TRUE(ranges_of(static_cast<UnicodeClass>(kUnicodeClassCount)).empty());
}

TEST(UnicodeTables, HanRangesOfUnicode16) {
  auto han = ranges_of(UnicodeClass::kHan);
  // Stops on a wrong size, because front and back need a non-empty list.
  ASSERT_EQ(han.size(), 22u);
  EXPECT_EQ(han.front().lo, 0x2E80u);
  EXPECT_EQ(han.back().lo, 0x31350u);
  EXPECT_EQ(han.back().hi, 0x323AFu);
  // CJK Unified Ideographs Extension I (Unicode 15.1) ends at U+2EE5D.
  EXPECT_TRUE(is_han(0x2EE5D));
  EXPECT_FALSE(is_han(0x2EE5E));
}

}  // namespace
}  // namespace wkz::unicode
