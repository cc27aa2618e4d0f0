// Every hand-written scanner against its own pattern compiled through PCRE2:
// the same pieces on random texts drawn from a wide character mix, and the
// same refusal of text that is not UTF-8.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bpe/compiled_pattern.h"
#include "bpe/core_bpe.h"
#include "bpe/deepseek_scanner.h"
#include "bpe/split_patterns.h"
#include "bpe/split_scanner.h"
#include "core/utf8.h"

namespace wkz::bpe {
namespace {

struct Scanned {
  const char* name;
  std::string_view pattern;
  SplitScannerKind kind;
};
const Scanned kScanned[] = {
    {"o200k", kO200kPattern, SplitScannerKind::kO200k},    {"Nemotron", kNemotronPattern, SplitScannerKind::kNemotron},
    {"Kimi", kKimiPattern, SplitScannerKind::kKimi},       {"Qwen3", kQwen3Pattern, SplitScannerKind::kQwen3},
    {"Qwen3.5", kQwen35Pattern, SplitScannerKind::kQwen35}, {"GLM", kGlmPattern, SplitScannerKind::kGlm},
};

using Pieces = std::vector<std::pair<size_t, size_t>>;

Pieces scanned(SplitScannerKind kind, std::string_view text) {
  Pieces out;
  for_each_scanned_piece(kind, text, [&](size_t s, size_t e) { out.emplace_back(s, e); });
  return out;
}

// The pieces of `text` from a Scanner through next_pieces, with windows
// classified with the instructions `isa` names (at most those the processor
// has); `ill_formed` tells whether the scanner met a byte that is not UTF-8.
template <class Scanner>
Pieces batched_pieces(std::string_view text, WindowIsa isa, bool& ill_formed) {
  Scanner scanner(text, isa);
  Pieces out;
  Piece batch[64];
  while (size_t n = scanner.next_pieces(batch, 64)) {
    for (size_t i = 0; i < n; ++i) out.emplace_back(batch[i].start, batch[i].end);
  }
  ill_formed = scanner.met_ill_formed();
  return out;
}

// The same for scanner `kind`.
Pieces scanned_with(SplitScannerKind kind, std::string_view text, WindowIsa isa) {
  bool ill_formed = false;
  switch (kind) {
    case SplitScannerKind::kO200k: return batched_pieces<O200kScanner>(text, isa, ill_formed);
    case SplitScannerKind::kNemotron: return batched_pieces<NemotronScanner>(text, isa, ill_formed);
    case SplitScannerKind::kKimi: return batched_pieces<KimiScanner>(text, isa, ill_formed);
    case SplitScannerKind::kQwen3: return batched_pieces<Qwen3Scanner>(text, isa, ill_formed);
    case SplitScannerKind::kQwen35: return batched_pieces<Qwen35Scanner>(text, isa, ill_formed);
    case SplitScannerKind::kGlm: return batched_pieces<GlmScanner>(text, isa, ill_formed);
    case SplitScannerKind::kNone: break;
  }
  return {};
}

// A text as code points and its pieces as [start, end) pairs, for failures.
std::string describe(std::string_view text, const Pieces& pieces) {
  std::string out;
  char buf[48];
  for (size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    size_t len = utf8_sequence_length(b);
    std::snprintf(buf, sizeof buf, "%zu:U+%04X ", i, static_cast<unsigned>(decode_utf8_sequence(text.substr(i), len)));
    out += buf;
    i += len;
  }
  out += "\n  pieces:";
  for (auto [s, e] : pieces) out += " [" + std::to_string(s) + "," + std::to_string(e) + ")";
  return out;
}

Pieces compiled(const CompiledPattern& pattern, std::string_view text) {
  Pieces out;
  auto r = pattern.for_each_match(text, [&](size_t s, size_t e) { out.emplace_back(s, e); });
  EXPECT_TRUE(r.has_value()) << r.error();
  return out;
}

// Adds a failure, and counts it in `failures`, when the scanner's pieces of
// `text` differ from the compiled pattern's; `label` names the text.
void expect_scanned_as_compiled(const Scanned& s, const CompiledPattern& pattern, const std::string& text,
                                const std::string& label, int& failures) {
  Pieces want = compiled(pattern, text);
  Pieces got = scanned(s.kind, text);
  if (got == want) return;
  ++failures;
  ADD_FAILURE() << s.name << " " << label << ": " << describe(text, want) << "\n  scanner:" << describe("", got);
}

// Calls check(s, pattern, failures) for every scanner with its own pattern
// compiled; `failures` starts at 0 for each, so that a check can stop after
// a few differing texts.
template <class Check>
void for_each_scanner(Check&& check) {
  for (const auto& s : kScanned) {
    auto pattern = CompiledPattern::compile(s.pattern);
    ASSERT_TRUE(pattern.has_value()) << s.name;
    int failures = 0;
    check(s, **pattern, failures);
  }
}

using ExpectPieces = void (*)(const Scanned&, const CompiledPattern&, const std::string&, const std::string&, int&);

// Every scanner against its pattern on `texts` texts that make_text draws
// from a generator seeded with `seed` (the same texts for each scanner).
template <class MakeText>
void expect_random_texts_as_compiled(int texts, uint32_t seed, MakeText&& make_text,
                                     ExpectPieces expect = expect_scanned_as_compiled) {
  for_each_scanner([&](const Scanned& s, const CompiledPattern& pattern, int& failures) {
    std::mt19937 rng(seed);
    for (int i = 0; i < texts && failures < 5; ++i) {
      expect(s, pattern, make_text(rng), "text #" + std::to_string(i), failures);
    }
  });
}

// Fragments, each a few characters of one kind; a text strings random
// fragments together, some repeated into long runs.
const std::vector<std::vector<std::u32string>>& fragment_pools() {
  static const std::vector<std::vector<std::u32string>> pools = {
      // ASCII words, punctuation and controls
      {U"the", U"Hello", U"HTTPServer", U"x", U"A", U"ab", U"ABC", U"snake_case", U".", U",", U"!", U"?", U"/", U"//",
       U"(", U")", U"{", U"-", U"_", U"\"", U"#", U"@", U"`", U"~", U"\\", U"\x01", U"\x1F", U"\x7F", U"\x0E"},
      // apostrophes and every contraction in mixed case, with U+017F and
      // near misses (U+212A KELVIN SIGN, U+FB05 LIGATURE LONG S T, U+2019)
      {U"'", U"''", U"'s", U"'S", U"'t", U"'T", U"'re", U"'rE", U"'Re", U"'RE", U"'ve", U"'vE", U"'Ve", U"'VE", U"'m",
       U"'M", U"'ll", U"'lL", U"'Ll", U"'LL", U"'d", U"'D", U"'\u017F", U"'\u017Ft", U"'\u212A", U"'\uFB05", U"'r",
       U"'v", U"'l", U"'x", U"'sa", U"'lld", U"\u2019s", U"'1", U"' "},
      // Latin-1 and Latin letters of every case: titlecase U+01C5, modifier
      // letters, ordinal indicators (Lo), micro sign
      {U"é", U"ß", U"Ä", U"ÿ", U"ª", U"º", U"µ", U"×", U"÷", U"¡", U"¿", U"«", U"»", U"§", U"\u01C5", U"\u01C6",
       U"\u01C4", U"\u02B0", U"\u02C6", U"naïve", U"Zürich", U"ǅemal", U"\u1E9E"},
      // other scripts, both cases where they have them
      {U"Αθήνα", U"ΑΒΓ", U"λ", U"Москва", U"ДОМ", U"д", U"Ա", U"ա", U"Ⴀ", U"ა", U"Ꭰ", U"ꭰ", U"\U00010400",
       U"\U00010428", U"\U0001E900", U"\U0001E922", U"א", U"ب", U"अ", U"ก", U"ꦄ", U"\u1C89", U"\u1C8A",
       U"\U00010D50", U"\U00010D70", U"\U00016D40"},
      // marks: nonspacing, spacing, enclosing; Han-script marks; variation
      // selectors
      {U"\u0301", U"\u0300\u0301", U"\u0489", U"\u20DD", U"\u0903", U"\u093F", U"\uFE0F", U"\u3099", U"\u302A",
       U"\U00016FF0", U"\U00016FF1", U"\U000E0100", U"e\u0301", U"A\u0301", U"\u0301a", U"\u0301A"},
      // numbers of several scripts and kinds (Nd, Nl, No), Han numerals
      {U"0", U"7", U"42", U"123", U"12345", U"٣٤٥", U"१२३", U"２０２６", U"²", U"½", U"Ⅻ", U"ⅻ", U"⑦", U"\u3007",
       U"\u3021", U"\u3038", U"\U0001D7D8", U"\U00016AC0", U"3.14", U"1,000"},
      // Han (with the extensions of Unicode 13-16), Han-script symbols and
      // modifiers, kana, Hangul
      {U"中", U"中文", U"字", U"\u3400", U"\U00020000", U"\U00031350", U"\U0002EBF0", U"\U000323B0", U"\u3005",
       U"\u3006", U"\u303B", U"\u2E80", U"\u2F00", U"\U00016FE2", U"\U00016FE3", U"\uF900", U"あ", U"ア", U"ｱ", U"ゝ",
       U"ー", U"가", U"\u1100", U"。", U"、", U"「", U"」", U"，"},
      // emoji, ZWJ sequences, flags, keycaps, symbols
      {U"😀", U"👍🏽", U"\u200D", U"🇫🇷", U"1\uFE0F\u20E3", U"👨\u200D👩\u200D👧", U"©", U"€", U"∑", U"→", U"♥",
       U"\U0001FAE8"},
      // white space of every kind, and format characters that are not
      {U" ", U"  ", U"\t", U"\n", U"\r", U"\r\n", U"\v", U"\f", U"\u0085", U"\u00A0", U"\u1680", U"\u2000", U"\u2007",
       U"\u200A", U"\u2028", U"\u2029", U"\u202F", U"\u205F", U"\u3000", U"\u200B", U"\uFEFF", U"\u180E", U" \n ",
       U"\n\n", U" \t"},
      // unassigned, private use, noncharacters
      {U"\u0378", U"\uE000", U"\uFFFF", U"\U0010FFFF", U"\U000E0001", U"\uFFFD"},
  };
  return pools;
}

// How many texts a randomized comparison draws: `fallback`, or
// WKZ_SCANNER_DIFF_TEXTS for a long local run.
int text_count(int fallback) {
  const char* env = std::getenv("WKZ_SCANNER_DIFF_TEXTS");
  return env ? std::atoi(env) : fallback;
}

std::string random_text(std::mt19937& rng) {
  const auto& pools = fragment_pools();
  std::string out;
  // Most texts use a few pools only, so some hold no character that needs
  // the compiled pattern's exact class ranges.
  uint32_t allowed = 0;
  for (int k = 1 + rng() % 4; k > 0; --k) allowed |= 1u << (rng() % pools.size());
  const int fragments = 1 + static_cast<int>(rng() % 24);
  for (int f = 0; f < fragments; ++f) {
    std::u32string frag;
    if (rng() % 16 == 0) {
      char32_t cp = rng() % 0x110000;
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = 'z';
      frag = std::u32string(1, cp);
    } else {
      size_t p;
      do p = rng() % pools.size();
      while (!(allowed >> p & 1));
      frag = pools[p][rng() % pools[p].size()];
    }
    const int repeats = rng() % 12 == 0 ? 2 + static_cast<int>(rng() % 40) : 1;
    for (int r = 0; r < repeats; ++r)
      for (char32_t cp : frag) append_utf8(out, cp);
  }
  return out;
}

TEST(SplitScannerDifferential, PiecesEqualTheCompiledPattern) {
  expect_random_texts_as_compiled(text_count(20000), 1234, random_text);
}

// Longer texts, mostly ASCII prose and code with a few characters of the
// other pools: the scanners classify ASCII in blocks of 16 and 64 bytes, so
// pieces here start and end at every offset within those blocks, and
// non-ASCII characters stop blocks at every offset too.
std::string long_text(std::mt19937& rng) {
  static const std::vector<std::string> ascii = {
      "the", " the", " Model", " HTTPServer", "x", " snake_case", "camelCase", "ALLCAPS", "don't", " it's", "I'M",
      " we'll", "'tis", " 'quote'", "0", "42", " 12345", "3.14", ".", ",", "!", "?!", " (x)", "{", "}", " ->", "//",
      "/*", "*/", "\n", "\n\n", "\r\n", " \n ", "    ", "        return", "\t", "\t\t", "\v", "\f", "  ",
      " ", " ", " ", "#include", "<x>", "a/b", "!\n/", "\x01", "\x7F", "'", "''", " '", "'s", "'S", "'ll"};
  const auto& pools = fragment_pools();
  std::string out;
  const int fragments = 8 + static_cast<int>(rng() % 120);
  const int non_ascii_odds = 3 + static_cast<int>(rng() % 60);
  for (int f = 0; f < fragments; ++f) {
    if (rng() % non_ascii_odds == 0) {
      const auto& pool = pools[rng() % pools.size()];
      for (char32_t cp : pool[rng() % pool.size()]) append_utf8(out, cp);
    } else {
      const std::string& frag = ascii[rng() % ascii.size()];
      const int repeats = rng() % 20 == 0 ? 2 + static_cast<int>(rng() % 30) : 1;
      for (int r = 0; r < repeats; ++r) out += frag;
    }
  }
  return out;
}

TEST(SplitScannerDifferential, LongMostlyAsciiTextsEqualTheCompiledPattern) {
  expect_random_texts_as_compiled(text_count(3000), 99, long_text);
}

// Texts packed with the bytes whose pieces depend on their neighbours: words
// of both cases next to apostrophes and contraction letters, digit runs of
// every length, line breaks and slashes after punctuation, tabs and runs of
// spaces of every length next to line breaks, and now and then a non-ASCII
// character (letter, number, white space, punctuation). Long enough for
// several windows, so every such byte also meets a window's edge.
std::string dense_text(std::mt19937& rng) {
  static const std::vector<std::string> bits = {
      "'", "'", "'s", "'t", "'re", "'RE", "'Ve", "'ll", "'lL", "'d", "'M", "'r", "'l", "'x", "s", "t", "re", "ll",
      "e", "a", "B", "Zq", "aB", "Ab", "ABc", "xyz", "0", "1", "22", "333", "4444", "12345678", "!", ".", "-",
      "(", ")", ";", "//", "/", "\r", "\n", "\r\n", "\n\n", "\t", "\v", "\f", " ", " ", " ", "  ", "   "};
  static const std::vector<std::string> rare = {
      "\xC3\xA9",         // é, a lower-case letter
      "\xC3\x89",         // É
      "\xC3\x80",         // À, the first upper-case letter of its block
      "\xC3\x9E",         // Þ, the last
      "\xC3\x9F",         // ß, the first lower-case one
      "\xC3\xBF",         // ÿ, the last
      "\xC3\x97",         // ×, a symbol between them
      "\xC3\xB7",         // ÷
      "\xC3\xBC\xC3\xBC",  // üü
      "\xE4\xB8\xAD",     // a Han letter
      "\xC2\xA0",         // no-break space, White_Space
      "\xC2\x85",         // next line, White_Space
      "\xE2\x80\x99",     // right single quotation mark, punctuation
      "\xC5\xBF",         // long s, folds to s
      "\xD9\xA3",         // Arabic-indic three, a number
      "\xCC\x81",         // combining acute, a mark
  };
  std::string out;
  const size_t size = 64 + rng() % 400;
  const int rare_odds = 4 + static_cast<int>(rng() % 200);
  while (out.size() < size) {
    const int roll = static_cast<int>(rng() % 100);
    if (rng() % rare_odds == 0) {
      out += rare[rng() % rare.size()];
    } else if (roll < 4) {
      out += std::string(1 + rng() % 70, ' ');
    } else if (roll < 6) {
      out += std::string(1 + rng() % 70, rng() % 2 ? 'a' : '7');
    } else {
      out += bits[rng() % bits.size()];
    }
  }
  return out;
}

// Windows classified with AVX-512BW, with AVX2 and with the baseline
// instructions give the same pieces (the compiled pattern checks the default
// above).
TEST(SplitScannerDifferential, BaselineWindowsEqualWideWindows) {
  if (!O200kScanner::wide_windows_available()) GTEST_SKIP() << "no AVX2 here: the baseline is the default";
  const bool has512 = O200kScanner::widest_windows() == WindowIsa::kAvx512;
  std::mt19937 rng(7);
  for (int i = 0; i < 500; ++i) {
    const std::string text = i % 2 ? dense_text(rng) : long_text(rng);
    for (const auto& s : kScanned) {
      const Pieces baseline = scanned_with(s.kind, text, WindowIsa::kBaseline);
      EXPECT_EQ(scanned_with(s.kind, text, WindowIsa::kAvx2), baseline) << s.name << " text #" << i;
      if (has512) {
        EXPECT_EQ(scanned_with(s.kind, text, WindowIsa::kAvx512), baseline) << s.name << " text #" << i;
      }
    }
  }
}

// Each shape of piece placed so that it starts, and ends, on every offset
// around the edges of 16- and 64-byte blocks: after a filler of n bytes of
// two-letter words, and before more text or the end of the text.
TEST(SplitScannerDifferential, PiecesAcrossBlockEdgesEqualTheCompiledPattern) {
  const std::string probes[] = {
      "abcdefghijklmnopqrstuvwxyzabcdefghij",  // a long lower-case word
      " HTTPServerRequestHandler",  "ABCDEFGHIJKLMNOPQRSTabc", "don't", " WE'LL", "'re",
      "              x",  "\n\n\n  \t x", "  \r\n", "!!!!!!!!!!!!!!!!!!\n/\n", " ...", "1234567",
      "\xC3\xA9t\xC3\xA9",   // non-ASCII letters in a word
      " \xE4\xB8\xAD\xE6\x96\x87", "x\xCC\x81", "  \xC2\xA0x", "!\xE2\x80\x94!", "12\xD9\xA3",
      "it'\xC5\xBF", "abc'", "a\xF0\x9F\x98\x80",
  };
  const std::string after[] = {"", " tail of text", "x", "\xC3\xA9", " "};
  for_each_scanner([&](const Scanned& s, const CompiledPattern& pattern, int& failures) {
    for (size_t n = 0; n < 140 && failures < 5; ++n) {
      std::string filler;
      while (filler.size() < n) filler += filler.size() % 3 == 2 ? ' ' : 'a';
      for (const auto& probe : probes) {
        for (const auto& tail : after) {
          expect_scanned_as_compiled(s, pattern, filler + probe + tail, "filler " + std::to_string(n), failures);
        }
      }
    }
  });
}

TEST(SplitScannerDifferential, DenseTextsEqualTheCompiledPattern) {
  expect_random_texts_as_compiled(text_count(3000), 2026, dense_text);
}

// One non-ASCII character at every offset of a dense ASCII text: the pieces
// before it come from a window's masks, the ones around it from the general
// path.
TEST(SplitScannerDifferential, NonAsciiAtEveryOffsetEqualsTheCompiledPattern) {
  const std::string base =
      "it's  \t\n  x;\n/ab 12345'll  DON'T!!\r\n\n   '\n y'all9 aB9 \f\v  -- //\n/x  "
      "camelCase'S z'd 'tis ?? \t\t x'Re 1'2 a  ' ' zz!\n";
  const std::string inserts[] = {"\xC3\xA9", "\xC3\x9C", "\xC3\x97", "\xC2\xA0",
                                 "\xE2\x80\x99", "\xD9\xA3", "\xCC\x81", "\xC5\xBF"};
  for_each_scanner([&](const Scanned& s, const CompiledPattern& pattern, int& failures) {
    for (size_t at = 0; at <= base.size() && failures < 5; ++at) {
      for (const auto& insert : inserts) {
        const std::string text = base.substr(0, at) + insert + base.substr(at) + base;
        expect_scanned_as_compiled(s, pattern, text, "insert at " + std::to_string(at), failures);
      }
    }
  });
}

// Any room in the output gives the same pieces, and nothing is written past
// it (windows write several pieces at a time): small rooms end batches in the
// middle of a window.
TEST(SplitScannerDifferential, PiecesDoNotDependOnTheRoomGiven) {
  auto pieces_of = []<class Scanner>(std::string_view text, size_t room) {
    Scanner scanner(text);
    Pieces out;
    constexpr size_t kGuard = 8;
    std::vector<Piece> batch(room + kGuard, Piece{~size_t{0}, ~size_t{0}});
    while (size_t n = scanner.next_pieces(batch.data(), room)) {
      EXPECT_LE(n, room);
      for (size_t i = 0; i < n; ++i) out.emplace_back(batch[i].start, batch[i].end);
      for (size_t i = room; i < room + kGuard; ++i) {
        EXPECT_EQ(batch[i].start, ~size_t{0}) << "written past the room of " << room;
      }
    }
    return out;
  };
  std::mt19937 rng(5);
  for (int i = 0; i < 200; ++i) {
    const std::string text = i % 2 ? dense_text(rng) : long_text(rng);
    auto same = [&]<class Scanner>(SplitScannerKind kind) {
      const Pieces want = scanned(kind, text);
      for (size_t room : {1, 2, 3, 4, 5, 7, 13, 63, 64, 200}) {
        EXPECT_EQ(pieces_of.template operator()<Scanner>(text, room), want) << "room " << room << ", text #" << i;
      }
    };
    same.template operator()<O200kScanner>(SplitScannerKind::kO200k);
    same.template operator()<Qwen3Scanner>(SplitScannerKind::kQwen3);
    same.template operator()<GlmScanner>(SplitScannerKind::kGlm);
  }
}

// Text that is not UTF-8 (no compiled pattern takes it): windows give the
// pieces that the scanner gives one at a time, where every ill-formed byte is
// a character of its own, and find the same ill-formed bytes. Lead bytes of
// two-byte letters without their continuation, stray continuations,
// overlong, surrogate, truncated and too large sequences sit among ASCII
// words and well-formed letters, marks, digits and spaces.
TEST(SplitScannerDifferential, IllFormedTextSplitsAsPieceByPiece) {
  auto one_by_one = []<class Scanner>(std::string_view text, bool& ill_formed) {
    Scanner scanner(text);
    Pieces out;
    for (Piece p; scanner.next(p);) out.emplace_back(p.start, p.end);
    ill_formed = scanner.met_ill_formed();
    return out;
  };
  static const std::vector<std::string> bits = {
      "ab", "Cd", " ", "  ", "'s", "'", "1", "!", "\n", "\xC3\xBC", "\xC3\x9C", "\xC3", "\xC3\xC3\xA4", "\xA4",
      "\xC3\x97", "\xC2", "\xFF", "\xE2\x80", "\xD0\xB6", "\xCC\x81", "\xC2\xA0", "\xD9\xA3", "\xE0\x80\x80",
      "\xED\xA0\x80", "\xF0\x9F\x98", "\xF4\x90\x80\x80", "\xC0\xAF", "\xE0\xA4\x95"};
  std::mt19937 rng(17);
  for (int i = 0; i < 2000; ++i) {
    std::string text;
    const size_t size = 64 + rng() % 200;
    while (text.size() < size) text += bits[rng() % bits.size()];
    auto same = [&]<class Scanner>(const char* name) {
      bool ill_a = false, ill_b = false;
      const Pieces a = one_by_one.template operator()<Scanner>(text, ill_a);
      const Pieces b = batched_pieces<Scanner>(text, Scanner::widest_windows(), ill_b);
      EXPECT_EQ(b, a) << name << " text #" << i;
      EXPECT_EQ(ill_b, ill_a) << name << " text #" << i;
      EXPECT_EQ(ill_b, !is_valid_utf8(text)) << name << " text #" << i;
    };
    same.template operator()<O200kScanner>("o200k");
    same.template operator()<Qwen3Scanner>("Qwen3");
    same.template operator()<GlmScanner>("GLM");
    same.template operator()<KimiScanner>("Kimi");
    same.template operator()<Qwen35Scanner>("Qwen3.5");
  }
}

// Batches hand out at most kScanBatch pieces (callers size their arrays by
// it), in order, covering the text.
TEST(SplitScannerDifferential, BatchesHoldAtMostTheBatchSize) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += i % 7 ? "a b " : "x\n";
  for (const auto& s : kScanned) {
    size_t at = 0, batches = 0;
    for_each_scanned_batch(s.kind, text, [&](const Piece* pieces, size_t count) {
      ASSERT_GE(count, 1u);
      ASSERT_LE(count, kScanBatch) << s.name;
      for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(pieces[i].start, at) << s.name;
        at = pieces[i].end;
      }
      ++batches;
    });
    EXPECT_EQ(at, text.size()) << s.name;
    EXPECT_GT(batches, text.size() / 4 / kScanBatch) << s.name;
  }
}

TEST(SplitScannerDifferential, LongRunsEqualTheCompiledPattern) {
  const std::vector<std::string> texts = {
      std::string(100000, ' ') + "x", std::string(100000, ' '), std::string(5000, '\n') + std::string(5000, ' ') + "x",
      std::string(100000, 'a'),       std::string(100000, '7'), std::string(100000, '!') + "\r\n/\n",
      "\xE4\xB8\xAD" + std::string(50000, ' ') + "\xE4\xB8\xAD",
  };
  for_each_scanner([&](const Scanned& s, const CompiledPattern& pattern, int&) {
    for (const auto& text : texts) {
      EXPECT_EQ(scanned(s.kind, text), compiled(pattern, text)) << s.name << " text of " << text.size() << " bytes";
    }
  });
}

// Runs of no-break spaces (U+00A0), which the scanner takes four at a time,
// of every length from none to past three steps, between every kind of
// neighbour: the run ends at a letter, a space, a line break, a character
// sharing its first or its second byte, a three-byte space or the text's
// end.
TEST(SplitScannerDifferential, NoBreakSpaceRunsEqualTheCompiledPattern) {
  const std::string nbsp = "\xC2\xA0";
  const std::string befores[] = {"", "x", " ", "\n", "!", "\xC2\xA0 "};
  const std::string afters[] = {"", "x", " ", "  x", "\n", "\xC2\xA1", "\xC3\xA0", "\xE3\x80\x80x", "\xC2\xA0" "a"};
  std::vector<std::string> texts;
  for (const auto& before : befores) {
    for (int run = 0; run <= 13; ++run) {
      std::string middle;
      for (int k = 0; k < run; ++k) middle += nbsp;
      for (const auto& after : afters) texts.push_back(before + middle + after);
    }
  }
  std::string long_run;
  for (int k = 0; k < 50000; ++k) long_run += nbsp;
  texts.push_back(long_run);
  texts.push_back(long_run + "x");
  texts.push_back("x" + long_run + " y");
  for_each_scanner([&](const Scanned& s, const CompiledPattern& pattern, int& failures) {
    for (size_t i = 0; i < texts.size() && failures < 5; ++i) {
      expect_scanned_as_compiled(s, pattern, texts[i], "text " + std::to_string(i), failures);
    }
  });
}

// `text` with every byte that starts no well-formed UTF-8 sequence replaced by
// '#': the scanners take such a byte as one punctuation-class character, as
// the pattern takes '#', so the pieces keep their offsets.
std::string ill_formed_bytes_as_hash(std::string text) {
  auto cont = [&](size_t i) { return i < text.size() && (static_cast<uint8_t>(text[i]) & 0xC0) == 0x80; };
  for (size_t i = 0; i < text.size();) {
    const uint8_t b = static_cast<uint8_t>(text[i]);
    size_t len = 0;
    if (b < 0x80) {
      len = 1;
    } else if (b >= 0xC2 && b <= 0xDF && cont(i + 1)) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF && cont(i + 1) && cont(i + 2)) {
      const uint8_t b1 = static_cast<uint8_t>(text[i + 1]);
      if (!(b == 0xE0 && b1 < 0xA0) && !(b == 0xED && b1 >= 0xA0)) len = 3;
    } else if (b >= 0xF0 && b <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      const uint8_t b1 = static_cast<uint8_t>(text[i + 1]);
      if (!(b == 0xF0 && b1 < 0x90) && !(b == 0xF4 && b1 >= 0x90)) len = 4;
    }
    if (len == 0) {
      text[i] = '#';
      len = 1;
    }
    i += len;
  }
  return text;
}

// A text of `bits` drawn at random, until it holds 1 to `max_size` bytes;
// one bit in six is repeated 2 to `max_repeat` + 1 times.
std::string text_of_bits(std::mt19937& rng, const std::vector<std::string>& bits, size_t max_size, int max_repeat) {
  std::string out;
  const size_t size = 1 + rng() % max_size;
  while (out.size() < size) {
    const std::string& bit = bits[rng() % bits.size()];
    const int repeats = rng() % 6 == 0 ? 2 + static_cast<int>(rng() % max_repeat) : 1;
    for (int r = 0; r < repeats; ++r) out += bit;
  }
  return out;
}

// Text dense in three-byte characters: runs of Han, kana and Hangul letters
// (the last syllable of the Hangul block and the unassigned code points after
// it too), fullwidth forms, CJK punctuation and the ideographic space,
// combining marks, Lm, Nd, Nl and No in two- and three-byte forms, two-byte
// letters of each case, ASCII capitals and contractions right after Han, and
// ill-formed three-byte sequences (surrogates, overlongs, truncated ones).
std::string cjk_text(std::mt19937& rng) {
  static const std::vector<std::string> bits = {
      "中", "文字", "漢字", "一", "\xE9\xBF\xBF", "\xE4\xB8\x80", "\xE3\x90\x80", "\xE4\xB6\xBF", "あいう", "カタカナ",
      "ー", "ゝ", "\xE3\x82\x99", "가나다", "힣", "\xED\x9E\xA4", "\xED\x9F\xBF", "\xEA\xB0\x80", "ㄱ", "ｱｲ",
      "ＡＢ", "ａｂ", "０１", "，", "。", "、", "「", "」", "：", "！", "\xE3\x80\x80", "\xE3\x80\x85", "\xE3\x80\x87",
      "①", "Ⅻ", "٣", "\xCC\x81", "\xE2\x83\x9D", "é", "É", "Ж", "ж", "Ω", "ω", "ʰ", "ª", "\xD7\x90", "A", "AB", "a",
      "ab", "'s", "'LL", "'", "1", "123", " ", "  ", "\n", "\r\n", "\t", "!", "%d", "/", "\xED\xA0\x80",
      "\xED\xBF\xBF", "\xE0\x80\x80", "\xE0\x9F\xBF", "\xE0\xA0\x80", "\xE4\xB8", "\xE4", "\xB8\xAD", "\xEF\xBF\xBF",
      "\xEF\xBF\xBD", "\xF0\x9F\x98\x80", "\xF0\xA0\x80\x80", "\xF4\x90\x80\x80"};
  return text_of_bits(rng, bits, 300, 30);
}

// Every scanner, with windows of every width, against the compiled
// pattern on the text with its ill-formed bytes taken as '#'.
void expect_cjk_pieces(const Scanned& s, const CompiledPattern& pattern, const std::string& text,
                       const std::string& label, int& failures) {
  const std::string oracle_text = ill_formed_bytes_as_hash(text);
  const Pieces want = compiled(pattern, oracle_text);
  for (WindowIsa isa : {WindowIsa::kAvx512, WindowIsa::kAvx2, WindowIsa::kBaseline}) {
    const Pieces got = scanned_with(s.kind, text, isa);
    if (got == want) continue;
    ++failures;
    ADD_FAILURE() << s.name << " windows " << static_cast<int>(isa) << " " << label << ": " << describe(oracle_text, want)
                  << "\n  scanner:" << describe("", got);
  }
}

// Every scanner on each of `inserts` at every offset of `base`, followed by
// `base` again, and as the end of the text (a truncated sequence ends it).
template <size_t N>
void expect_inserts_at_every_offset(const std::string& base, const std::string (&inserts)[N]) {
  for_each_scanner([&](const Scanned& s, const CompiledPattern& pattern, int& failures) {
    for (size_t at = 0; at <= base.size() && failures < 5; ++at) {
      for (const auto& insert : inserts) {
        const std::string label = "insert at " + std::to_string(at);
        expect_cjk_pieces(s, pattern, base.substr(0, at) + insert + base.substr(at) + base, label, failures);
        expect_cjk_pieces(s, pattern, base.substr(0, at) + insert, label + " (end)", failures);
      }
    }
  });
}

TEST(SplitScannerDifferential, CjkDenseTextsEqualTheCompiledPattern) {
  expect_random_texts_as_compiled(text_count(3000), 3000, cjk_text, expect_cjk_pieces);
}

// One character or ill-formed sequence at every offset of a text of Han and
// Hangul runs with a little ASCII, and at its end (truncated sequences end
// the text there).
TEST(SplitScannerDifferential, CjkAtEveryOffsetEqualsTheCompiledPattern) {
  const std::string base =
      "中文字漢字一二三四五六七八九十百千万 가나다라마바사아자차카타파하 漢字漢字漢字漢字漢字漢字, "
      "中文's 字AB字 字Ab 字ab a字 1字 字1 !字 \t 字\n字字字字字字字字字字字字字字字字字字字字字";
  const std::string inserts[] = {"A", "a", "'", " ", "\n", "1", "，", "\xE3\x80\x80", "ー", "\xE3\x82\x99",
                                 "é", "É", "\xCC\x81", "\xED\xA0\x80", "\xE0\x80\x80", "\xE4\xB8", "\xE4",
                                 "\xF0\x9F\x98\x80", "힣", "\xED\x9E\xA4"};
  expect_inserts_at_every_offset(base, inserts);
}

// Text dense in two-byte characters of every class, next to one another and
// to ASCII: letters of each case class (Lu, Ll, Lt, Lm, Lo) of several
// scripts, nonspacing and enclosing marks after letters, digits, spaces,
// punctuation that starts a piece and punctuation that goes on, and at the
// start, digits and numbers (Nd, No), punctuation,
// symbols, format and control characters, the two-byte white space
// characters (U+0085, U+00A0), contractions after two-byte letters, shared
// letters before upper-case ones, three-byte punctuation and spaces, and
// ill-formed sequences (a lead without its continuation, overlong leads C0
// and C1, stray continuations).
std::string two_byte_text(std::mt19937& rng) {
  static const std::vector<std::string> bits = {
      "Ж", "ж", "Москва", "ДОМ", "Ω", "ω", "Αθήνα", "Ա", "ա", "Ł", "ł", "ß", "Ǆ", "ǅ", "ǆ", "ǅemal", "ʰ", "ˆ", "ʔ",
      "ª", "º", "\xD9\x80", "א", "שלום", "ب", "سلام", "\xCC\x81", "\xCC\x81\xCC\x80", "\xD6\xB4", "\xD9\x8E",
      "\xD2\x83", "\xD2\x89", "e\xCC\x81", "\xD7\x91\xD6\xBC\xD6\xB8", "\xD8\xA8\xD9\x8E\xD9\x91", "!\xCC\x81",
      "!!\xCC\x81", "a!\xCC\x81", " !\xCC\x81", "«\xCC\x81", "»\xCC\x81\xCC\x81", "/\xCC\x81", "!\n/\xCC\x81",
      " \xCC\x81", "\t\xCC\x81", "5\xCC\x81", "\n\xCC\x81", "٣", "٣٤٥", "۴", "\xDF\x81",
      "²", "½", "¹²³", "«", "»", "¿", "¡", "·", "§", "×", "÷", "،", "؟", "׳", "־", "\xC2\xAD", "\xC2\x80", "\xCD\xB8",
      "\xC2\x85", "\xC2\xA0", "\xC2\xA0\xC2\xA0", " \xC2\xA0", "\xC2\xA0 ", "\xC2\xA0\n", "\n\xC2\xA0",
      "\xE2\x80\xAF\xC2\xA0", "ж's", "Ж'LL", "ω'", "\xD7\x90'd", "'ж", "ʰA", "אЖ", "aʰB",
      "\xCC\x81" "A", "ЖЖж", "жЖ", "“", "”", "„", "—", "…", "\xE2\x80\x80", "\xE2\x80\x8D", "\xE2\x80\xA8", "😀",
      "A", "AB", "a", "ab", "'s", "'", "1", "123", " ", "  ", "\n", "\r\n", "\t", "!", ".", "/", "%d",
      "\xC3", "\xDF", "\xD0\xD0\xB6", "\xC0\xAF", "\xC1\x81", "\x80", "\xBF"};
  return text_of_bits(rng, bits, 400, 20);
}

TEST(SplitScannerDifferential, TwoByteDenseTextsEqualTheCompiledPattern) {
  expect_random_texts_as_compiled(text_count(3000), 4000, two_byte_text, expect_cjk_pieces);
}

// One character or ill-formed sequence at every offset of a text of two-byte
// letters, marks, digits and punctuation with a little ASCII, and at its end.
TEST(SplitScannerDifferential, TwoByteAtEveryOffsetEqualsTheCompiledPattern) {
  const std::string base =
      "Москва ДОМ дом'S Αθήνα ΑΒΓ ǅemal, «שלום» בְּ سَلَام ٣٤٥ ¹²³ x\u0301 Ж!\u0301ж ʰA ж5\u0301 — "
      "ДоМ\nяблоко’s ωω·ω ¿Qué? ¡Sí! 12٣4 ΣΊΣΥΦΟΣ ÇŞĞ çşğ ĲĳŉŊ";
  const std::string inserts[] = {"Ж", "ж", "ǅ", "ʰ", "א", "\xCC\x81", "\xD2\x89", "٣", "²", "«", "\xC2\x85",
                                 "\xC2\xA0", "'", "A", "a", " ", "1", "!", "\n", "“", "\xC3", "\xC0\xAF",
                                 "\x80", "\xD0\xD0"};
  expect_inserts_at_every_offset(base, inserts);
}

// Texts dense in three-byte characters of scripts whose blocks mix letters,
// marks and digits (Thai, Lao, Devanagari, Bengali, Tamil, Georgian), where
// windows classify a row of code points at a time: spacing and nonspacing
// marks after letters, after other marks, after digits, spaces and
// punctuation (which starts a piece or goes on), at a text's start; native
// digits; three-byte punctuation, spaces and symbols; two-byte letters and
// marks among them; and ill-formed three-byte forms (overlong, surrogates,
// truncated).
std::string three_byte_text(std::mt19937& rng) {
  static const std::vector<std::string> bits = {
      "ก", "ข", "สวัสดี", "ภาษาไทย", "ที่", "น้ำ", "ก็", "๑๒๓", "๕", "ฯ", "ๆ", "\xE0\xB8\xB1", "\xE0\xB9\x89",
      "\xE0\xB9\x88\xE0\xB8\xB1", "ລາວ", "ແມ່ນ", "नमस्ते", "हिन्दी", "क", "कि", "की", "\xE0\xA4\xBF", "\xE0\xA5\x8D",
      "\xE0\xA4\x82", "\xE0\xA4\x83", "१२३", "४", "।", "॥", "বাংলা", "\xE0\xA6\xBE", "০১২", "தமிழ்", "\xE0\xAF\x8D",
      "ქართული", "Ⴀ", "ა", "!\xE0\xB9\x89", "!!\xE0\xA4\xBF", "a!\xE0\xB8\xB1", " !\xE0\xA5\x8D", "«\xE0\xB9\x88",
      "/\xE0\xB8\xB1", "!\n/\xE0\xA4\xBF", " \xE0\xB9\x89", "\t\xE0\xA4\x82", "5\xE0\xB8\xB1", "๕\xE0\xB9\x89",
      "\n\xE0\xA4\xBF", "\xE0\xB8\xB1\xE0\xB9\x89", "—", "…", "“", "”", "\xE2\x80\x80", "\xE2\x80\x8D",
      "\xE3\x80\x80", "€", "→", "Ж", "ж", "Ω", "\xCC\x81", "ก\xCC\x81", "²", "\xC2\xA0", "A", "a", "ab", "'s", "1",
      "123", " ", "  ", "\n", "\r\n", "!", ".", "%d", "\xE0\x80\x80", "\xE0\x9F\xBF", "\xED\xA0\x80",
      "\xED\xBF\xBF", "\xE0\xB8", "\xE0", "\x80", "\xEF\xBF\xBF", "😀"};
  return text_of_bits(rng, bits, 400, 24);
}

TEST(SplitScannerDifferential, ThreeByteDenseTextsEqualTheCompiledPattern) {
  expect_random_texts_as_compiled(text_count(3000), 5000, three_byte_text, expect_cjk_pieces);
}

// One character or ill-formed sequence at every offset of a text of
// three-byte letters, marks and digits with a little ASCII, and at its end.
TEST(SplitScannerDifferential, ThreeByteAtEveryOffsetEqualsTheCompiledPattern) {
  const std::string base =
      "สวัสดีครับ ภาษาไทย ๑๒๓ น้ำ!\xE0\xB9\x89 नमस्ते हिन्दी १२३ कि। বাংলা ০১২ தமிழ் ქართული "
      "ที่ไหน “क” — ก\xE0\xB8\xB1\xE0\xB9\x89 5\xE0\xA4\xBF ลาว";
  const std::string inserts[] = {"ก", "\xE0\xB8\xB1", "\xE0\xB9\x89", "क", "\xE0\xA4\xBF", "\xE0\xA5\x8D",
                                 "๕", "४", "।", "—", "\xE3\x80\x80", "Ж", "\xCC\x81", " ", "!", "'", "A", "1",
                                 "\n", "\xE0\x80\x80", "\xED\xA0\x80", "\xE0\xB8", "\x80"};
  expect_inserts_at_every_offset(base, inserts);
}

// A core over a scanned pattern and one over the same pattern compiled (an
// extra alternative that never matches first defeats the scanner) give the
// same result, ids or the refusal of ill-formed UTF-8.
TEST(SplitScannerDifferential, CoresRefuseIllFormedTextAlike) {
  ByteRanks ranks;
  for (int b = 0; b < 256; ++b) ranks.emplace(std::string(1, static_cast<char>(b)), static_cast<Rank>(b));
  ranks.emplace("ab", 256);
  const std::string texts[] = {"ab \xFF", "\xC3", "ok\xED\xA0\x80", "\xF4\x90\x80\x80", "fine 'ab", ""};
  for (const auto& s : kScanned) {
    if (s.kind == SplitScannerKind::kO200k) continue;  // o200k takes ill-formed bytes as punctuation
    auto scanned_core = CoreBPE::create(ranks, {}, s.pattern);
    auto compiled_core = CoreBPE::create(ranks, {}, std::string(s.pattern) + "|\\s+");
    ASSERT_TRUE(scanned_core && compiled_core);
    EXPECT_EQ((*scanned_core)->split_scanner(), s.kind);
    EXPECT_EQ((*compiled_core)->split_scanner(), SplitScannerKind::kNone);
    for (const auto& text : texts) {
      auto a = (*scanned_core)->encode_ordinary(text);
      auto b = (*compiled_core)->encode_ordinary(text);
      ASSERT_EQ(a.has_value(), b.has_value()) << s.name << ": " << text;
      if (a) EXPECT_EQ(*a, *b) << s.name << ": " << text;
      else EXPECT_EQ(a.error().to_string(), b.error().to_string()) << s.name;
    }
  }
}


// DeepSeek's three stages compiled, each splitting every piece the one before
// left (its matches and the text between them), against DeepSeekScanner,
// which takes them in one pass.
struct DeepSeekStages {
  std::vector<std::unique_ptr<CompiledPattern>> stages;

  DeepSeekStages() {
    for (std::string_view text : {kDeepSeekDigitStage, kDeepSeekKanaStage, kDeepSeekWordStage}) {
      auto compiled = CompiledPattern::compile(text);
      EXPECT_TRUE(compiled.has_value()) << text;
      if (compiled) stages.push_back(std::move(*compiled));
    }
  }

  Pieces pieces(std::string_view text) const {
    Pieces out;
    split(0, text, 0, text.size(), out);
    return out;
  }

 private:
  void split(size_t stage, std::string_view text, size_t from, size_t to, Pieces& out) const {
    if (from == to) return;
    if (stage == stages.size()) {
      out.emplace_back(from, to);
      return;
    }
    Pieces matches;
    auto r = stages[stage]->for_each_match(text.substr(from, to - from),
                                           [&](size_t s, size_t e) { matches.emplace_back(from + s, from + e); });
    EXPECT_TRUE(r.has_value());
    size_t last = from;
    for (auto [s, e] : matches) {
      split(stage + 1, text, last, s, out);
      split(stage + 1, text, s, e, out);
      last = e;
    }
    split(stage + 1, text, last, to, out);
  }
};

Pieces deepseek_scanned(std::string_view text, size_t room = 64) {
  DeepSeekScanner scanner(text);
  Pieces out;
  std::vector<Piece> batch(room);
  while (size_t n = scanner.next_pieces(batch.data(), room)) {
    for (size_t i = 0; i < n; ++i) out.emplace_back(batch[i].start, batch[i].end);
  }
  return out;
}

// Characters where DeepSeek's stages differ from the other patterns: the
// second stage's set holds kana marks (U+3099), symbols (U+309B), dashes
// (U+30A0) and punctuation (U+30FB) besides letters, and ends at U+9FA5;
// ASCII punctuation before ASCII letters is a piece of its own; numbers and
// that set end every run and are the end of the text to the lookahead.
std::string deepseek_text(std::mt19937& rng) {
  static const std::vector<std::u32string> extra = {
      U"\u3099", U"\u309B", U"\u30A0", U"\u30FB", U"\u3040", U"\u9FA5", U"\u9FA6", U"\u4E00", U"\u3400", U"-abc",
      U"'s", U"_x", U"#Z", U"-é", U".\n", U"!\r\n", U" -", U" 1", U"1 ", U"  1", U"\n1", U" \u3042", U"  \u3042",
      U"\u3042 ", U"\u0301", U" \u0301", U"\u200B", U"\u200Ba", U"\x01", U"\x01a", U"\u00A0a", U"\u3000a", U"a1b",
      U"1234567", U"\uFF10\uFF11", U"\u00B2\u00B3", U"\u2167", U"\u0663\u0664"};
  std::string out = random_text(rng);
  std::string mixed;
  for (int f = static_cast<int>(rng() % 12); f > 0; --f) {
    for (char32_t cp : extra[rng() % extra.size()]) append_utf8(mixed, cp);
  }
  const size_t at = out.empty() ? 0 : rng() % out.size();
  size_t cut = at;
  while (cut < out.size() && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) ++cut;
  return out.substr(0, cut) + mixed + out.substr(cut);
}

TEST(SplitScannerDifferential, DeepSeekPiecesEqualItsCompiledStages) {
  const DeepSeekStages stages;
  ASSERT_EQ(stages.stages.size(), 3u);
  int failures = 0;
  auto expect = [&](const std::string& text, const std::string& label) {
    Pieces want = stages.pieces(text);
    Pieces got = deepseek_scanned(text);
    if (got == want) return;
    ++failures;
    ADD_FAILURE() << "DeepSeek " << label << ": " << describe(text, want) << "\n  scanner:" << describe("", got);
  };
  for (const char* text : {"", "abc12345", "a 1", "a  1", "-abc", "--abc", "-héllo", " \u3042x", "x\u3042 \u3042",
                           "\u30A0\u30FB\u309B", "\u0301\u0301a", "\x01\x02" "a", "  \n  x", "1\n \n2", " \xE2\x80\x8B"}) {
    std::string label(1, '"');
    label.append(text).push_back('"');
    expect(text, label);
  }
  std::mt19937 rng(4321);
  for (int i = 0; i < text_count(20000) && failures < 5; ++i) expect(deepseek_text(rng), "text #" + std::to_string(i));
  for (int i = 0; i < text_count(2000) && failures < 5; ++i) expect(long_text(rng), "long text #" + std::to_string(i));
}

TEST(SplitScannerDifferential, DeepSeekPiecesDoNotDependOnTheRoomGiven) {
  std::mt19937 rng(99);
  for (int i = 0; i < 200; ++i) {
    const std::string text = long_text(rng);
    const Pieces all = deepseek_scanned(text);
    for (size_t room : {1, 2, 7}) ASSERT_EQ(deepseek_scanned(text, room), all) << "room " << room;
  }
}

}  // namespace
}  // namespace wkz::bpe
