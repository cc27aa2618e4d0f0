#include "bpe/core_bpe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "bpe/backtrack_bpe.h"
#include "test_vocab.h"

namespace wkz::bpe {
namespace {

ByteRanks byte_vocab(std::initializer_list<std::pair<const char*, Rank>> extra = {}) {
  ByteRanks ranks;
  for (int b = 0; b < 256; ++b) ranks.emplace(std::string(1, static_cast<char>(b)), b);
  for (const auto& [bytes, rank] : extra) ranks.emplace(bytes, rank);
  return ranks;
}

std::unique_ptr<CoreBPE> make(ByteRanks ranks, SpecialRanks specials, std::string_view pattern = "\\S+|\\s+",
                              TokenizerOpts opts = {}) {
  auto core = CoreBPE::create_with_opts(std::move(ranks), std::move(specials), pattern, opts);
  EXPECT_TRUE(core.has_value()) << (core ? "" : core.error());
  return core ? std::move(*core) : nullptr;
}

std::vector<Rank> ids_of(std::string_view fields) {
  std::vector<Rank> ids;
  std::istringstream in{std::string(fields)};
  for (Rank r; in >> r;) ids.push_back(r);
  return ids;
}

TEST(CoreBPEBuild, PatternSelectsTheSplitStage) {
  EXPECT_EQ(kO200kPattern.size(), 274u);
  auto fast = make(byte_vocab(), {}, kO200kPattern);
  EXPECT_EQ(fast->variant(), CoreBPE::Variant::kO200KFastParser);
  EXPECT_TRUE(fast->debug_string().starts_with("O200KFastParser {"));
  EXPECT_EQ(fast->split_scanner(), SplitScannerKind::kO200k);
  auto regex = make(byte_vocab(), {}, std::string(kO200kPattern) + "\n");
  EXPECT_EQ(regex->variant(), CoreBPE::Variant::kRegexCoreBPE);
  EXPECT_EQ(regex->split_scanner(), SplitScannerKind::kNone);
  EXPECT_NE(regex->debug_string().find("RankMap(rest=0)"), std::string::npos);
  // The other scanned patterns keep the RegexCoreBPE variant.
  const std::pair<std::string_view, SplitScannerKind> scanned[] = {
      {kNemotronPattern, SplitScannerKind::kNemotron}, {kKimiPattern, SplitScannerKind::kKimi},
      {kQwen3Pattern, SplitScannerKind::kQwen3},       {kQwen35Pattern, SplitScannerKind::kQwen35},
      {kGlmPattern, SplitScannerKind::kGlm}};
  for (const auto& [pattern, kind] : scanned) {
    auto core = make(byte_vocab(), {}, pattern);
    EXPECT_EQ(core->variant(), CoreBPE::Variant::kRegexCoreBPE);
    EXPECT_EQ(core->split_scanner(), kind);
    EXPECT_TRUE(core->debug_string().starts_with("RegexCoreBPE {"));
  }
}

TEST(CoreBPEBuild, FailuresAreValues) {
  struct Case {
    ByteRanks ranks;
    SpecialRanks specials;
    std::string pattern;
    std::string error_part;
  };
  ByteRanks dup = byte_vocab({{"ab", 7}});
  ByteRanks missing = byte_vocab();
  missing.erase(std::string(1, '\xFF'));
  std::vector<Case> cases;
  cases.push_back({byte_vocab(), {}, "(ab", "error compiling pattern"});
  cases.push_back({byte_vocab(), {}, "\\p{NoSuchClass}", "unsupported Unicode property"});
  cases.push_back({byte_vocab(), {}, "[a-", "unclosed character class"});
  cases.push_back({std::move(dup), {}, "\\S+", "two ordinary tokens share rank 7"});
  cases.push_back({std::move(missing), {}, "\\S+", "no token for the single byte 0xFF"});
  for (auto& c : cases) {
    auto core = CoreBPE::create(std::move(c.ranks), std::move(c.specials), c.pattern);
    ASSERT_FALSE(core.has_value()) << c.pattern;
    EXPECT_NE(core.error().find(c.error_part), std::string::npos) << core.error();
  }
}

TEST(CoreBPEBuild, VocabSizeSpecialsAndBacktrackPresence) {
  auto core = make(byte_vocab({{"ab", 300}}), {{"<|a|>", 400}, {"<|b|>", 400}, {"<|c|>", 401}});
  EXPECT_EQ(core->ordinary_vocab_size(), 301u);
  EXPECT_EQ(core->special_tokens().size(), 3u);
  auto bytes = core->special_token_bytes(400);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_TRUE(*bytes == "<|a|>" || *bytes == "<|b|>");
  ASSERT_NE(core->backtrack_bpe(), nullptr);
  EXPECT_EQ(core->backtrack_bpe()->debug_string(), "BacktrackBpe(tokens=257)");
  auto no_bt = make(byte_vocab(), {}, "\\S+", {true, true, false});
  EXPECT_EQ(no_bt->backtrack_bpe(), nullptr);
  EXPECT_NE(no_bt->debug_string().find("backtrack_bpe: None"), std::string::npos);
}

// A vocabulary may hold the empty string (a rank line with no token text):
// it is kept, decodes to nothing and never enters an encoding.
TEST(CoreBPEBuild, EmptyTokenIsKept) {
  auto core = make(byte_vocab({{"", 256}, {"ab", 257}}), {});
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(core->rank_map().get(""), 256u);
  EXPECT_EQ(*core->encode_ordinary("abc ab"), (std::vector<Rank>{257, 'c', ' ', 257}));
  EXPECT_EQ(*core->decode_bytes(std::vector<Rank>{'x', 256, 'y'}), "xy");
  EXPECT_EQ(core->ordinary_vocab_size(), 258u);
}

// Where the backtracking walk and lowest-rank-first merging disagree (a token
// that no merge of two tokens forms: "abc" without "ab" or "bc"), every piece
// merges, whatever its length, and agrees with the definition; where they
// agree, the walk stays in use for long pieces.
TEST(CoreBPEEncode, OneMergeRuleForEveryPieceLength) {
  auto merged_bytes = [](std::string_view piece) {
    std::vector<Rank> ids;
    for (char c : piece) ids.push_back(static_cast<uint8_t>(c));
    return ids;
  };
  std::string long_piece = "abc";
  for (int i = 0; long_piece.size() < 300; ++i) long_piece.push_back(static_cast<char>('d' + (i * 7) % 20));
  auto disagreeing = make(byte_vocab({{"abc", 256}}), {});
  ASSERT_NE(disagreeing->backtrack_bpe(), nullptr);
  EXPECT_FALSE(disagreeing->backtrack_bpe()->agrees_with_merging());
  for (size_t n : {4, 100, 128, 129, 200, 300}) {
    const std::string_view piece = std::string_view(long_piece).substr(0, n);
    EXPECT_EQ(*disagreeing->encode_ordinary(piece), merged_bytes(piece)) << n;
  }
  EXPECT_EQ(*disagreeing->encode_ordinary("abc"), std::vector<Rank>{256});  // a whole piece is still that token

  auto agreeing = make(byte_vocab({{"bc", 256}, {"abc", 257}}), {});
  EXPECT_TRUE(agreeing->backtrack_bpe()->agrees_with_merging());
  EXPECT_TRUE(testing::o200k_core().backtrack_bpe()->agrees_with_merging());
  for (size_t n : {4, 128, 129, 300}) {
    std::vector<Rank> expected{257};
    for (char c : std::string_view(long_piece).substr(3, n - 3)) expected.push_back(static_cast<uint8_t>(c));
    EXPECT_EQ(*agreeing->encode_ordinary(std::string_view(long_piece).substr(0, n)), expected) << n;
  }
}

TEST(CoreBPEEncode, SpecialTokens) {
  auto core = make(byte_vocab({{"ab", 256}}), {{"<|end|>", 1000}, {"a.b*", 1001}, {"<|end|>x", 1002}});
  auto ord = [&](std::string_view t) { return *core->encode_ordinary(t); };
  struct Case {
    std::string text;
    std::vector<Rank> ids;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"<|end|>", {1000}},
      {"<|end|><|end|>", {1000, 1000}},
      {"ab<|end|>ab", {256, 1000, 256}},
      {"axb", {'a', 'x', 'b'}},               // "." in a special text is a full stop only
      {"a.b*", {1001}},
      {"aab", {'a', 256}},                    // nor is "*" a repetition
      {"<|end|>x", {1002}},                   // of two texts at one position the longer wins
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*core->encode_with_special_tokens(c.text), c.ids) << c.text;
    EXPECT_EQ(*core->encode(c.text, {}), ord(c.text)) << c.text;
  }
  // Only allowed texts become ids; others stay text.
  AllowedSpecials only_end{"<|end|>"};
  std::vector<Rank> expected = ord("a.b* ");
  expected.push_back(1000);
  EXPECT_EQ(*core->encode("a.b* <|end|>", only_end), expected);
}

TEST(CoreBPEEncode, RejectedSpecialInsideMultibyteText) {
  // "éé" is rejected; the one-byte advance lands inside "é" and must neither
  // fail nor skip the allowed "éx" that starts at the next character.
  auto core = make(byte_vocab(), {{"\xC3\xA9\xC3\xA9", 500}, {"\xC3\xA9x", 501}});
  AllowedSpecials allowed{"\xC3\xA9x"};
  auto ids = core->encode("\xC3\xA9\xC3\xA9x", allowed);
  ASSERT_TRUE(ids.has_value()) << ids.error().to_string();
  EXPECT_EQ(*ids, (std::vector<Rank>{0xC3, 0xA9, 501}));
  // A rejected match at the very end: the search continues past it cleanly.
  auto tail = core->encode("ab\xC3\xA9\xC3\xA9", allowed);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(*tail, *core->encode_ordinary("ab\xC3\xA9\xC3\xA9"));
}

TEST(CoreBPEEncode, NoSpecialTokens) {
  auto core = make(byte_vocab({{"ab", 256}}), {});
  EXPECT_TRUE(core->special_tokens().empty());
  for (std::string_view t : {"", "ab ab", "<|endoftext|>"}) {
    EXPECT_EQ(*core->encode_with_special_tokens(t), *core->encode_ordinary(t));
  }
}

TEST(CoreBPEEncode, InvalidUtf8IsAnErrorOnTheRegexPathAndBytesOnTheScanner) {
  auto regex = make(byte_vocab(), {});
  auto r = regex->encode_ordinary("ab\xFF");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Regex error on text of length 3: text is not valid UTF-8");
  auto fast = make(byte_vocab(), {}, kO200kPattern);
  EXPECT_EQ(*fast->encode_ordinary("a\xFF\xC3"), (std::vector<Rank>{'a', 0xFF, 0xC3}));
}

TEST(CoreBPEEncode, BacktrackLimitIsAnEncodeError) {
  // Nested quantifiers make PCRE2 exceed its step limit on this text.
  auto core = make(byte_vocab(), {}, "(x+x+)+y|z");
  std::string text = std::string(40, 'x') + "zy";
  auto r = core->encode_ordinary(text);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().to_string().starts_with("Regex error on text of length 42: ")) << r.error().to_string();
  // The core stays usable.
  EXPECT_EQ(*core->encode_ordinary("xxyz"), (std::vector<Rank>{'x', 'x', 'y', 'z'}));
}

TEST(CoreBPEDecode, BytesTextAndErrors) {
  auto core = make(byte_vocab({{"\xE4\xBD", 256}}), {{"<|end|>", 1000}});
  EXPECT_EQ(*core->decode_bytes(std::vector<Rank>{}), "");
  EXPECT_EQ(*core->decode_bytes(std::vector<Rank>{'h', 'i', 1000}), "hi<|end|>");
  EXPECT_EQ(*core->decode_bytes(std::vector<Rank>{256}), "\xE4\xBD");
  EXPECT_EQ(*core->decode(std::vector<Rank>{256}), "\xEF\xBF\xBD");
  EXPECT_EQ(*core->decode(std::vector<Rank>{256, 0xA0, 'x'}), "\xE4\xBD\xA0x");
  auto bad = core->decode_bytes(std::vector<Rank>{'a', 99999});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "INVALID_ARGUMENT: Invalid token for decoding: 99999");
  EXPECT_FALSE(core->decode(std::vector<Rank>{4000000000u}).has_value());
}

// Decoding joins the tokens' bytes exactly, for tokens of every length (the
// longest o200k tokens run past 16 bytes), at every position of the list,
// with or without a special id among them.
TEST(CoreBPEDecode, JoinsTokensOfEveryLength) {
  const CoreBPE& o200k = testing::o200k_core();
  std::vector<Rank> by_length[130];
  for (const auto& [bytes, rank] : o200k.encoder()) by_length[std::min<size_t>(bytes.size(), 129)].push_back(rank);
  std::mt19937 rng(9);
  for (int round = 0; round < 200; ++round) {
    std::vector<Rank> ids;
    std::string expected;
    const int count = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < count; ++i) {
      const auto& pool = by_length[1 + rng() % 129];
      if (pool.empty()) continue;
      ids.push_back(pool[rng() % pool.size()]);
      expected += *o200k.ordinary_token_bytes(ids.back());
    }
    EXPECT_EQ(*o200k.decode_bytes(ids), expected);
  }
  auto core = make(byte_vocab({{"a long token of twenty-six", 300}}), {{"<|s|>", 1000}});
  EXPECT_EQ(*core->decode_bytes(std::vector<Rank>{300, 'x', 300}), "a long token of twenty-sixxa long token of twenty-six");
  EXPECT_EQ(*core->decode_bytes(std::vector<Rank>{300, 1000, 'x'}), "a long token of twenty-six<|s|>x");
  EXPECT_FALSE(core->decode_bytes(std::vector<Rank>{300, 'x', 301}).has_value());
}

TEST(CoreBPEDecode, LossyConversionReplacesMaximalSubparts) {
  auto core = make(byte_vocab(), {});
  struct Case {
    std::string bytes, text;
  };
  const Case cases[] = {
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                       // truncated 4-byte sequence: one U+FFFD
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},               // overlong: each byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"a\xE2\x82z", "a\xEF\xBF\xBDz"},
  };
  for (const auto& c : cases) {
    std::vector<Rank> ids(c.bytes.begin(), c.bytes.end());
    for (auto& id : ids) id &= 0xFF;
    EXPECT_EQ(*core->decode(ids), c.text);
  }
}

// Every merge option over the real vocabulary gives tiktoken's ids.
TEST(CoreBPEEncode, AllOptionsMatchTiktoken) {
  auto rows = testing::read_table("tests/cpp/bpe/data/o200k_cases.txt");
  const TokenizerOpts options[] = {{false, false, true}, {true, true, false}, {false, true, false},
                                   {true, false, false}, {false, false, false}};
  ByteRanks ranks = testing::load_o200k_ranks();
  for (const auto& opts : options) {
    auto core = make(ranks, {}, kO200kPattern, opts);
    for (const auto& [text, fields] : rows) {
      EXPECT_EQ(*core->encode_ordinary(text), ids_of(fields))
          << text << " opts " << opts.use_rank_map << opts.use_adaptive_bpe << opts.use_backtrack_bpe;
    }
  }
}

// Other families' split patterns against tiktoken's Rust regex engine: the
// Qwen3, Qwen3.5, GLM and Kimi texts select their scanners, the last two
// (o200k_base with a redundant alternative, and a pattern of no family) are
// compiled through the translation to PCRE2.
TEST(CoreBPEEncode, CompiledPatternsMatchTiktoken) {
  ByteRanks ranks = testing::load_o200k_ranks();
  std::unique_ptr<CoreBPE> core;
  int patterns = 0;
  std::ifstream f(testing::source_path("tests/cpp/bpe/data/pattern_cases.txt"));
  std::string line, pattern;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto tab = line.find('\t');
    if (line.starts_with("pattern\t")) {
      pattern = testing::base64_decode(line.substr(tab + 1));
      core = make(ranks, {}, pattern, {true, false, true});
      ASSERT_NE(core, nullptr);
      EXPECT_EQ(core->variant(), CoreBPE::Variant::kRegexCoreBPE);
      ++patterns;
      continue;
    }
    std::string text = testing::base64_decode(line.substr(0, tab));
    auto got = core->encode_ordinary(text);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, ids_of(line.substr(tab + 1))) << "pattern " << patterns << " text: " << text;
  }
  EXPECT_EQ(patterns, 6);
}

TEST(CoreBPEEncode, ConcurrentEncodingAgrees) {
  auto core = make(testing::load_o200k_ranks(), {{"<|end|>", 300000}}, std::string(kO200kPattern) + "|\\s+");
  auto rows = testing::read_table("tests/cpp/bpe/data/o200k_cases.txt");
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 3; ++round) {
        for (const auto& [text, fields] : rows) {
          auto got = core->encode_with_special_tokens(text);
          if (!got || *got != ids_of(fields)) ++mismatches;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// A batch gathers the ids of cached words and of missed pieces before it
// appends them; a missed piece of a few hundred ids or more does not fit
// with them and goes out on its own. The order must hold either way, cold and
// with the words cached, against the path that encodes piece by piece.
TEST(CoreBPEEncode, BatchesOfCachedWordsAndLongPiecesKeepTheirOrder) {
  ByteRanks ranks = testing::load_o200k_ranks();
  auto batched = make(ranks, {}, kO200kPattern);
  auto piecewise = make(ranks, {}, kO200kPattern, {false, false, true});
  std::mt19937 rng(7);
  std::string text;
  const char* words[] = {" the", " cat", " sat", " on", " a", " warm", " mat", "."};
  for (int block = 0; block < 12; ++block) {
    const int before = static_cast<int>(rng() % 400);
    for (int w = 0; w < before; ++w) text += words[rng() % 8];
    text += ' ';
    const size_t letters = 200 + rng() % 4000;  // up to two thousand ids
    for (size_t k = 0; k < letters; ++k) text += static_cast<char>('a' + rng() % 26);
  }
  auto expected = piecewise->encode_ordinary(text);
  ASSERT_TRUE(expected.has_value());
  ASSERT_GT(expected->size(), 10000u);
  for (int round = 0; round < 2; ++round) {
    auto got = batched->encode_ordinary(text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, *expected) << "round " << round;
  }
}

}  // namespace
}  // namespace wkz::bpe

namespace wkz::bpe {
namespace {

// Long runs through the compiled-pattern path decode back to the text. A
// whitespace run of a million characters costs "\s*[\r\n]+" about a million
// backtracking steps at its first position: the step limit grows with the
// text, so that search completes. Runaway backtracking still stops at the
// limit and is reported, not fatal.
TEST(CoreBPEEncode, CompiledPatternLongRuns) {
  const std::string qwen3 =
      "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|"
      "\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
  auto core = CoreBPE::create(testing::load_o200k_ranks(), {}, qwen3);
  ASSERT_TRUE(core.has_value());
  std::string han;
  for (int i = 0; i < 100000; ++i) han += "\xE4\xBD\xA0";
  const std::string texts[] = {std::string(1 << 20, 'a'), std::string(1 << 20, '7'), han,
                               std::string(200000, ' ') + "x", std::string(1 << 20, '\n') + "x",
                               std::string(1 << 20, ' ') + "x", "x" + std::string(1 << 20, '\t') + "\ny"};
  for (const auto& text : texts) {
    auto ids = (*core)->encode_ordinary(text);
    ASSERT_TRUE(ids.has_value()) << ids.error().to_string();
    EXPECT_EQ(*(*core)->decode_bytes(*ids), text);
  }
  auto runaway = CoreBPE::create(testing::load_o200k_ranks(), {}, "(?:a|aa)+\\d|.");
  ASSERT_TRUE(runaway.has_value());
  auto over = (*runaway)->encode_ordinary(std::string(60, 'a') + "!");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().to_string(), "Regex error on text of length 61: match limit exceeded");
}

}  // namespace
}  // namespace wkz::bpe

#include "bpe/compiled_pattern.h"
#include "bpe/pcre2_unicode_gap.h"

namespace wkz::bpe {
namespace {

std::vector<std::string> matches(const CompiledPattern& p, std::string_view text) {
  std::vector<std::string> out;
  auto r = p.for_each_match(text, [&](size_t s, size_t e) { out.emplace_back(text.substr(s, e - s)); });
  EXPECT_TRUE(r.has_value());
  return out;
}

// Classes follow our Unicode 16 tables on every text: a text holding a
// letter that PCRE2's own tables do not know yet (U+1E4D0, Unicode 15) takes
// the explicit-range form, other texts the native-property form.
TEST(CompiledPattern, ClassesFollowOurTablesWithAndWithoutGapCharacters) {
  auto p = CompiledPattern::compile("\\p{L}+|\\p{N}+|[\\p{L}&&[^\\p{Han}]]+|\\s+");
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_TRUE((*p)->has_native_form());
  using V = std::vector<std::string>;
  EXPECT_EQ(matches(**p, "abc \xF0\x9E\x93\x90" "def 123"), (V{"abc", " ", "\xF0\x9E\x93\x90" "def", " ", "123"}));
  EXPECT_EQ(matches(**p, "abc \xE4\xBD\xA0\xE5\xA5\xBD 123"), (V{"abc", " ", "\xE4\xBD\xA0\xE5\xA5\xBD", " ", "123"}));
  auto kimi = CompiledPattern::compile("[\\p{Han}]+|[\\p{L}&&[^\\p{Han}]]+|[^\\p{L}]");
  ASSERT_TRUE(kimi.has_value());
  EXPECT_EQ(matches(**kimi, "ab\xE4\xBD\xA0\xE3\x80\x82" "cd"),
            (V{"ab", "\xE4\xBD\xA0", "\xE3\x80\x82", "cd"}));  // U+3002 is not Han by script
  EXPECT_TRUE(Pcre2UnicodeGap::get().touches("x\xF0\x9E\x93\x90") || !Pcre2UnicodeGap::get().contains(0x1E4D0));
  EXPECT_FALSE(Pcre2UnicodeGap::get().touches("plain ascii and \xE4\xBD\xA0"));
}

// A class inside a look-around follows our tables too: U+180E MONGOLIAN
// VOWEL SEPARATOR is not White_Space, so "\S" matches it (PCRE2's own "\S"
// does not).
TEST(CompiledPattern, LookAroundClassesFollowOurTables) {
  auto p = CompiledPattern::compile("\\s+(?!\\S)|\\s+|\\S");
  ASSERT_TRUE(p.has_value());
  using V = std::vector<std::string>;
  EXPECT_EQ(matches(**p, " \xE2\x80\xA9\xE1\xA0\x8E"), (V{" ", "\xE2\x80\xA9", "\xE1\xA0\x8E"}));
  EXPECT_EQ(matches(**p, "  x"), (V{" ", " ", "x"}));
  auto named = CompiledPattern::compile("(?i)(?<w>\\p{Ll})+|.");
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(matches(**named, "aB!"), (V{"aB", "!"}));
}

// Under (?i) classes stay explicit: PCRE2 folds explicit ranges but not its
// property items, and case-insensitive classes must fold.
TEST(CompiledPattern, CaseInsensitiveClassesFold) {
  auto p = CompiledPattern::compile("(?i:[\\p{Ll}]+)|(?i)\\p{Lu}+|.");
  ASSERT_TRUE(p.has_value());
  using V = std::vector<std::string>;
  EXPECT_EQ(matches(**p, "abCD"), (V{"abCD"}));
  // A negated class folds its members, then negates: "a" and "A" are both out.
  auto negated = CompiledPattern::compile("(?i:[^a]+)|.");
  ASSERT_TRUE(negated.has_value());
  EXPECT_EQ(matches(**negated, "bAaBc"), (V{"b", "A", "a", "Bc"}));
}

}  // namespace
}  // namespace wkz::bpe

#include <random>

namespace wkz::bpe {
namespace {

// Any bytes, ill-formed UTF-8 included, encode on the scanner path and decode
// back to exactly those bytes.
TEST(CoreBPEEncode, ArbitraryBytesRoundTrip) {
  const CoreBPE& core = testing::o200k_core();
  std::mt19937 rng(21);
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    size_t n = rng() % 64;
    for (size_t k = 0; k < n; ++k) {
      text += rng() % 3 ? static_cast<char>("abc  xyz'\n\xC3\xA9\xE4\xBD\xA0"[rng() % 16]) : static_cast<char>(rng());
    }
    auto ids = core.encode_ordinary(text);
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(*core.decode_bytes(*ids), text);
  }
}

}  // namespace
}  // namespace wkz::bpe
