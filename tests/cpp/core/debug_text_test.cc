#include "core/debug_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace wkz {
namespace {

using namespace std::string_literals;

TEST(DebugQuoted, Escapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\"b\\c\nd\te\r\0f'"s, R"("a\"b\\c\nd\te\r\0f'")"},
      {"e\xCC\x81", R"("e\u{301}")"},            // combining acute accent extends the e
      {"\xC3\xA9", "\"\xC3\xA9\""},               // precomposed letter unchanged
      {"a\xC2\xA0" "b c", R"("a\u{a0}b c")"},     // a space other than U+0020
      {"\x7F\xC2\x85", R"("\u{7f}\u{85}")"},     // controls
      {"\xE2\x80\x8D\xE2\x80\xA8", R"("\u{200d}\u{2028}")"},  // zero-width joiner, line separator
      {"\xCD\xB8", R"("\u{378}")"},               // unassigned
      {"\xE0\xA6\xBE", R"("\u{9be}")"},           // spacing mark that extends a grapheme
      {"\xF0\x9F\x98\x80\xE4\xB8\xAD", "\"\xF0\x9F\x98\x80\xE4\xB8\xAD\""},  // emoji and Han unchanged
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "\"\xF0\x9F\x91\x8D\\u{1f3fd}\""},  // skin-tone modifier extends
      {"a\xFF" "b\xE2\x82", R"("a\x{ff}b\x{e2}\x{82}")"},  // bytes that are not UTF-8
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(debug_quoted(text), expected);
}

TEST(DebugQuoted, CodePointsPastAscii) {
  const std::pair<std::string, std::string> cases[] = {
      {"K\xE2\x84\xAA", R"("K\u{212a}")"},                 // KELVIN SIGN, which prints as K
      {"a\"\n\xC3\xA9" "e\xCC\x81", R"("a\"\n\u{e9}e\u{301}")"},  // ASCII escapes as debug_quoted writes them
      {"\xF0\x9F\x98\x80\xFF", R"("\u{1f600}\x{ff}")"},        // a byte that is not UTF-8 stays \x
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(debug_quoted_code_points(text), expected);
}

}  // namespace
}  // namespace wkz
