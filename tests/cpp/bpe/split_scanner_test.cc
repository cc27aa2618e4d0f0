#include "bpe/split_scanner.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "bpe/unicode_classes.h"
#include "core/utf8.h"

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

std::vector<std::string> pieces(SplitScannerKind kind, std::string_view text) {
  std::vector<std::string> out;
  for_each_scanned_piece(kind, text, [&](size_t s, size_t e) { out.emplace_back(text.substr(s, e - s)); });
  return out;
}

// Where the other patterns part from o200k_base.
TEST(SplitScanner, VariationsOfThePatterns) {
  using V = std::vector<std::string>;
  using K = SplitScannerKind;
  struct Case {
    K kind;
    std::string text;
    V expected;
  };
  const Case cases[] = {
      // Nemotron: no contractions, single digits, slashes after punctuation.
      {K::kNemotron, "I'm", {"I", "'m"}},
      {K::kNemotron, "123", {"1", "2", "3"}},
      {K::kNemotron, "!\n/x", {"!\n/", "x"}},
      // Kimi: Han runs first, whatever their category; Han is out of the
      // word classes but not out of punctuation or numbers.
      {K::kKimi, "\xE4\xB8\xAD\xE6\x96\x87" "abc", {"\xE4\xB8\xAD\xE6\x96\x87", "abc"}},
      {K::kKimi, "a\xE4\xB8\xAD", {"a", "\xE4\xB8\xAD"}},
      {K::kKimi, "\xE3\x80\x85x", {"\xE3\x80\x85", "x"}},            // U+3005 (Lm, Han)
      {K::kKimi, "!\xE2\xBA\x80", {"!\xE2\xBA\x80"}},                // U+2E80 (So, Han) in punctuation
      {K::kKimi, "1\xE3\x80\x87" "2", {"1\xE3\x80\x87" "2"}},          // U+3007 (Nl, Han) in a number
      {K::kKimi, "x\xF0\x96\xBF\xB0", {"x", "\xF0\x96\xBF\xB0"}},  // U+16FF0 (Mc, Han)
      {K::kKimi, "!\n/x", {"!\n", "/x"}},
      {K::kKimi, "it's", {"it's"}},
      // Qwen3 and GLM: contractions on their own and first, one run of letters.
      {K::kQwen3, "it's", {"it", "'s"}},
      {K::kQwen3, "'Sam", {"'S", "am"}},
      {K::kQwen3, "'\xC5\xBF" "x", {"'\xC5\xBF", "x"}},  // U+017F folds to s
      {K::kQwen3, "x'LLama 'LLama", {"x", "'LL", "ama", " '", "LLama"}},  // a space takes the apostrophe
      {K::kQwen3, "HelloWorld", {"HelloWorld"}},
      {K::kQwen3, "123", {"1", "2", "3"}},
      {K::kGlm, "12345", {"123", "45"}},
      {K::kQwen3, "e\xCC\x81x", {"e", "\xCC\x81x"}},  // a mark leads the next word
      {K::kQwen3, "!\n/x", {"!\n", "/x"}},
      {K::kQwen3, "  hello\t\t!", {" ", " hello", "\t", "\t", "!"}},
      // Qwen3.5: marks belong to the words and not to punctuation.
      {K::kQwen35, "e\xCC\x81x", {"e\xCC\x81x"}},
      {K::kQwen35, "!\xCC\x81!", {"!\xCC\x81", "!"}},
      {K::kQwen35, "\xCC\x81\xCC\x81", {"\xCC\x81\xCC\x81"}},
  };
  for (const auto& c : cases) EXPECT_EQ(pieces(c.kind, c.text), c.expected) << int(c.kind) << " " << c.text;
}

// The class table, built range by range, agrees with the Unicode tables
// asked code point by code point.
TEST(SplitScanner, ClassTableMatchesTheUnicodeTables) {
  using C = SplitClasses;
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    uint8_t want = 0;
    switch (general_category(cp)) {
      case Gc::Lu:
      case Gc::Lt: want = C::kUpperOnly; break;
      case Gc::Ll: want = C::kLowerOnly; break;
      case Gc::Lm:
      case Gc::Lo: want = C::kShared; break;
      case Gc::Mn:
      case Gc::Mc:
      case Gc::Me: want = C::kShared | C::kMark; break;
      case Gc::Nd:
      case Gc::Nl:
      case Gc::No: want = C::kNumber; break;
      default: break;
    }
    if (is_white_space(cp)) want |= C::kWhite;
    if (cp == '\r' || cp == '\n') want |= C::kLineBreak;
    if (is_han(cp)) want |= C::kHan;
    ASSERT_EQ(C::flags_of(cp), want) << std::hex << uint32_t{cp};
  }
  EXPECT_EQ(C::flags_of(0x110000), 0);
}

// The compiled-in ASCII classes agree with the Unicode tables.
TEST(O200kScanner, AsciiClassesMatchTheTables) {
  for (uint8_t c = 0; c < 128; ++c) EXPECT_EQ(O200kScanner::ascii_flags_of(c), O200kScanner::flags_of(c)) << int(c);
  EXPECT_EQ(O200kScanner::flags_of(0x1F), 0);
  EXPECT_EQ(O200kScanner::flags_of(0x85), O200kScanner::kWhite);
}

// Arbitrary bytes, ill-formed UTF-8 included: the pieces are non-empty and
// cover the input exactly, in order, and a scanner tells ill-formed text
// exactly as the UTF-8 check does.
TEST(SplitScanner, ArbitraryBytesAreCoveredExactly) {
  std::mt19937 rng(11);
  const char pool[] = "aZ9 \t\n\r'sS./\x80\xBF\xC3\xA9\xE4\xBD\xA0\xF0\x9F\x98\x80\xFF\xCC\x81\xED\xA0\xF4\x90\xE0";
  using K = SplitScannerKind;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    size_t n = rng() % 24;
    for (size_t k = 0; k < n; ++k) text += (rng() % 4 == 0) ? static_cast<char>(rng()) : pool[rng() % (sizeof pool - 1)];
    for (K kind : {K::kO200k, K::kNemotron, K::kKimi, K::kQwen3, K::kQwen35, K::kGlm}) {
      size_t at = 0;
      bool covered = true;
      const bool well_formed = for_each_scanned_piece(kind, text, [&](size_t s, size_t e) {
        covered = covered && s == at && e > s;
        at = e;
      });
      ASSERT_TRUE(covered && at == text.size()) << int(kind) << " " << text;
      ASSERT_EQ(well_formed, is_valid_utf8(text)) << int(kind) << " " << text;
    }
  }
}

TEST(SplitScanner, WorstCasesAreLinear) {
  // Long runs: each must split in one pass (the test's time budget guards it).
  std::string spaces(1 << 20, ' ');
  spaces += "x";
  std::string digits(1 << 20, '7');
  std::string han;
  for (int i = 0; i < 100000; ++i) han += "\xE4\xBD\xA0";
  using K = SplitScannerKind;
  for (K kind : {K::kO200k, K::kNemotron, K::kKimi, K::kQwen3, K::kQwen35, K::kGlm}) {
    auto p = pieces(kind, spaces);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[1], " x");
    const bool single_digits = kind == K::kNemotron || kind == K::kQwen3 || kind == K::kQwen35;
    EXPECT_EQ(pieces(kind, digits).size(), single_digits ? digits.size() : (digits.size() + 2) / 3);
    EXPECT_EQ(pieces(kind, han).size(), 1u);
    EXPECT_EQ(pieces(kind, std::string(1 << 20, 'a')).size(), 1u);
  }
}

}  // namespace
}  // namespace wkz::bpe
