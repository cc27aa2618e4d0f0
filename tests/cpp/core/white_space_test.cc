#include "core/white_space.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unicode/unicode_tables.h"

namespace wkz {
namespace {

// The short list agrees with the generated Unicode table on every code point.
TEST(WhiteSpace, MatchesTheUnicodeTable) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    ASSERT_EQ(is_white_space(cp), unicode::is_white_space(cp)) << static_cast<uint32_t>(cp);
  }
}

TEST(WhiteSpace, SplitTrimAndBlankness) {
  const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80", nel = "\xC2\x85";
  EXPECT_EQ(split_white_space(" a\tb" + nbsp + "c" + ideographic + ideographic + "d "),
            (std::vector<std::string_view>{"a", "b", "c", "d"}));
  EXPECT_EQ(split_white_space(nbsp + " "), std::vector<std::string_view>{});
  EXPECT_EQ(split_white_space("\xC3\xA9t\xC3\xA9"), std::vector<std::string_view>{"\xC3\xA9t\xC3\xA9"});

  EXPECT_EQ(trim_white_space(ideographic + " x y\n" + nel), "x y");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not White_Space
  EXPECT_EQ(trim_white_space(" \n"), "");

  EXPECT_FALSE(has_non_white_space(""));
  EXPECT_FALSE(has_non_white_space(" \t" + nbsp + ideographic));
  EXPECT_TRUE(has_non_white_space(" x "));
  EXPECT_TRUE(has_non_white_space(" \xC2"));       // a cut sequence is not white space
  EXPECT_TRUE(has_non_white_space("\xF0\x9F\x98\x80"));
}

}  // namespace
}  // namespace wkz
