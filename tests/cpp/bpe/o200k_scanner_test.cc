#include "bpe/o200k_scanner.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace wkz::bpe {
namespace {

std::vector<std::string> pieces(std::string_view text) {
  std::vector<std::string> out;
  O200kScanner scanner(text);
  Piece p;
  while (scanner.next(p)) out.emplace_back(text.substr(p.start, p.end - p.start));
  return out;
}

TEST(O200kScanner, Pieces) {
  using V = std::vector<std::string>;
  struct Case {
    std::string text;
    V expected;
  };
  const Case cases[] = {
      {"", {}},
      {" ", {" "}},
      {"Hello world", {"Hello", " world"}},
      {"I'm", {"I'm"}},
      {"don't", {"don't"}},
      {"HELLO'S", {"HELLO'S"}},
      {"dogs'", {"dogs", "'"}},
      {"it'\xC5\xBF", {"it'\xC5\xBF"}},  // U+017F folds to s
      {"we'RE'll", {"we'RE", "'ll"}},
      {"HelloWorld", {"Hello", "World"}},
      {"ABCdef", {"ABCdef"}},
      {"12345", {"123", "45"}},
      {"x1", {"x", "1"}},
      {"  hello", {" ", " hello"}},
      {"hello  \n\n  world", {"hello", "  \n\n", " ", " world"}},
      {"hi   ", {"hi", "   "}},
      {"a\t!", {"a", "\t", "!"}},
      {"!!!\n\nfoo", {"!!!\n\n", "foo"}},
      {"a/b", {"a", "/b"}},
      {"...//\n", {"...//\n"}},
      {"\xE4\xBD\xA0\xE5\xA5\xBD", {"\xE4\xBD\xA0\xE5\xA5\xBD"}},  // two ideographs
      {"\xE4\xBD\xA0" "A", {"\xE4\xBD\xA0", "A"}},                 // ideograph, then an upper-only letter
      {"\xCC\x81" "a", {"\xCC\x81" "a"}},                           // combining acute leads the word
      {"\xCC\x81\xCC\x81", {"\xCC\x81\xCC\x81"}},
      {"  \xCC\x81X", {" ", " \xCC\x81", "X"}},  // the mark is the lower run; X starts anew
      {"\xC2\xA0\xC2\xA0x", {"\xC2\xA0", "\xC2\xA0x"}},  // NBSP is whitespace and a lead
      {"a\r\n\r\nb", {"a", "\r\n\r\n", "b"}},
      {"\xE2\x80\xA8x", {"\xE2\x80\xA8x"}},  // U+2028 is whitespace but no line break: it leads
      {"\xFF\xFE" "a", {"\xFF\xFE", "a"}},  // ill-formed bytes: punctuation class, one byte each
  };
  for (const auto& c : cases) EXPECT_EQ(pieces(c.text), c.expected) << c.text;
}

// The compiled-in ASCII classes agree with the Unicode tables.
TEST(O200kScanner, AsciiClassesMatchTheTables) {
  for (uint8_t c = 0; c < 128; ++c) EXPECT_EQ(O200kScanner::ascii_flags_of(c), O200kScanner::flags_of(c)) << int(c);
  EXPECT_EQ(O200kScanner::flags_of(0x1F), 0);
  EXPECT_EQ(O200kScanner::flags_of(0x85), O200kScanner::kWhite);
}

// Arbitrary bytes, ill-formed UTF-8 included: the pieces are non-empty and
// cover the input exactly, in order.
TEST(O200kScanner, ArbitraryBytesAreCoveredExactly) {
  std::mt19937 rng(11);
  const char pool[] = "aZ9 \t\n\r'sS./\x80\xBF\xC3\xA9\xE4\xBD\xA0\xF0\x9F\x98\x80\xFF\xCC\x81";
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    size_t n = rng() % 24;
    for (size_t k = 0; k < n; ++k) text += (rng() % 4 == 0) ? static_cast<char>(rng()) : pool[rng() % (sizeof pool - 1)];
    O200kScanner scanner(text);
    Piece p;
    size_t at = 0;
    while (scanner.next(p)) {
      ASSERT_EQ(p.start, at);
      ASSERT_GT(p.end, p.start);
      at = p.end;
    }
    ASSERT_EQ(at, text.size());
  }
}

TEST(O200kScanner, WorstCasesAreLinear) {
  // Long runs: each must split in one pass (the test's time budget guards it).
  std::string spaces(1 << 20, ' ');
  spaces += "x";
  auto p = pieces(spaces);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1], " x");
  std::string digits(1 << 20, '7');
  EXPECT_EQ(pieces(digits).size(), (digits.size() + 2) / 3);
  std::string han;
  for (int i = 0; i < 100000; ++i) han += "\xE4\xBD\xA0";
  EXPECT_EQ(pieces(han).size(), 1u);
}

}  // namespace
}  // namespace wkz::bpe
