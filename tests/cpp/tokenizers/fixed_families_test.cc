/*
 * Holds the Qwen, GLM and Nemotron tokenizers to exact ids, names and text handling, then drives
 * FixedCoreBPEEncoder::build directly with small vocabularies made in the tests. The family tests
 * reach the shared instances through get() and compare encodings with and without special tokens.
 * The direct builds mostly use one token per byte whose id is the byte's value, so an expected id
 * can be written as a character such as 'c'.
 */
#include "tokenizers/fixed_families.h"

#include <gtest/gtest.h>

#include "tokenizers/builtin_tokenizers.h"

namespace wkz::tokenizers {
namespace {

// The result is passed by value and gone after the call, so the returned reference relies on the
// accessor's side keeping the tokenizer alive. The abort is there because no reference can be
// returned without one.
template <class T>
const T& get(StatusOr<std::shared_ptr<const T>> built) {
  if (!built) {
    ADD_FAILURE() << built.error().to_string();
    std::abort();
  }
  return **built;
}

TEST(FixedFamiliesTest, SplitPatternsAreTheExactTexts) {
  EXPECT_EQ(kQwen3Pattern.size(), 110u);
  EXPECT_EQ(kQwen35Pattern.size(), 122u);
  EXPECT_EQ(kGlmPattern.size(), 115u);
  EXPECT_EQ(kNemotronPattern.size(), 211u);
  EXPECT_EQ(bpe::kO200kPattern.size(), 274u);
}

TEST(FixedFamiliesTest, Qwen3) {
  const auto& qwen3 = get(qwen3_tokenizer());
  const auto names = qwen3.special_tokens();
  // The names follow the ids from 151643: entry 2 is im_end at 151645, and 26 of them end at
  // 151668. That is why 151642 below is not special.
  ASSERT_EQ(names.size(), 26u);
  EXPECT_EQ(names.front(), "endoftext");
  EXPECT_EQ(names[2], "im_end");
  EXPECT_EQ(names[14], "<tool_call>");
  EXPECT_EQ(names.back(), "</think>");
  EXPECT_EQ(qwen3.eos_token(), "im_end");
  EXPECT_EQ(qwen3.bos_token(), "");
  EXPECT_EQ(qwen3.encode_special("im_end"), 151645u);
  EXPECT_EQ(qwen3.encode_special("<|im_end|>"), 151645u);
  EXPECT_EQ(qwen3.decode_special(151645), "im_end");
  EXPECT_EQ(qwen3.special_token_spelling(151645), "<|im_end|>");
  // A spelling without markers is found only under that spelling.
  EXPECT_EQ(qwen3.encode_special("<think>"), 151667u);
  EXPECT_FALSE(qwen3.encode_special("think"));
  EXPECT_EQ(qwen3.decode_special(151667), "<think>");
  EXPECT_EQ(qwen3.decode_special(151642), std::nullopt);
  EXPECT_FALSE(qwen3.encodes_text_verbatim());
  // Counts the 10 bytes of "<|im_end|>", not the 6 of the name im_end.
  EXPECT_EQ(qwen3.token_byte_count(151645), 10u);

  // Two special tokens side by side must give their two ids with nothing between them, and the
  // text around them encodes as it would alone.
  auto ids = qwen3.encode_with_special_tokens("a<|im_end|><|im_start|>b");
  ASSERT_TRUE(ids);
  auto a = qwen3.encode_ordinary("a");
  auto b = qwen3.encode_ordinary("b");
  TokenIds expected = *a;
  expected.push_back(151645);
  expected.push_back(151644);
  expected.insert(expected.end(), b->begin(), b->end());
  EXPECT_EQ(*ids, expected);
  auto ordinary = qwen3.encode_ordinary("<|im_end|>");
  ASSERT_TRUE(ordinary);
  // A single id would mean that the marker had been recognised, which encode_ordinary must not do.
  EXPECT_GT(ordinary->size(), 1u);
}

TEST(FixedFamiliesTest, NfcNormalisesOnlyWhereConfigured) {
  const std::string decomposed = "caf" "e\xCC\x81";   // e + combining acute
  const std::string precomposed = "caf" "\xC3\xA9";  // é
  const auto& qwen3 = get(qwen3_tokenizer());
  EXPECT_EQ(qwen3.encode_ordinary(decomposed), qwen3.encode_ordinary(precomposed));
  // The text before a special token is normalised as well, and the token is still found after it.
  EXPECT_EQ(qwen3.encode_with_special_tokens(decomposed + "<|im_end|>"),
            qwen3.encode_with_special_tokens(precomposed + "<|im_end|>"));
  const auto& glm = get(glm_tokenizer());
  // Without normalisation the two spellings stay different bytes, 6 against 5, and so get
  // different ids.
  EXPECT_NE(glm.encode_ordinary(decomposed), glm.encode_ordinary(precomposed));
  EXPECT_TRUE(glm.encodes_text_verbatim());
  // Decoding never normalises: the decomposed text's ids decode to NFC text.
  auto ids = qwen3.encode_ordinary(decomposed);
  EXPECT_EQ(qwen3.decode(*ids), precomposed);
}

TEST(FixedFamiliesTest, Qwen35) {
  const auto& qwen35 = get(qwen35_tokenizer());
  EXPECT_EQ(qwen35.special_tokens().size(), 33u);
  EXPECT_EQ(qwen35.encode_special("<tts_text_bos_single>"), 248075u);
  auto ids = qwen35.encode_with_special_tokens("x<tts_text_bos_single>");
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->back(), 248075u);
  // One id for x and one for the special token; more would mean that its spelling had been split
  // up as text.
  EXPECT_EQ(ids->size(), 2u);
  EXPECT_EQ(qwen35.encode_ordinary("Hello"), TokenIds{9419});
}

TEST(FixedFamiliesTest, Glm) {
  const auto& glm = get(glm_tokenizer());
  EXPECT_EQ(glm.encode_special("user"), 154827u);
  EXPECT_EQ(glm.encode_special("<|user|>"), 154827u);
  EXPECT_EQ(glm.encode_special("/nothink"), 154851u);
  EXPECT_EQ(glm.eos_token(), "endoftext");
  EXPECT_EQ(glm.encode_ordinary("Hello"), TokenIds{9703});
  // A spelling needs no brackets or bars to be special: this plain word is matched in running text
  // and gives one id.
  EXPECT_EQ(glm.encode_with_special_tokens("/nothink"), TokenIds{154851});
}

TEST(FixedFamiliesTest, Nemotron3) {
  const auto& nemotron = get(nemotron3_tokenizer());
  EXPECT_EQ(nemotron.special_tokens().size(), 1000u);
  EXPECT_EQ(nemotron.decode_special(11), "im_end");
  EXPECT_EQ(nemotron.decode_special(500), "<SPECIAL_500>");
  EXPECT_EQ(nemotron.decode_special(1000), std::nullopt);
  // No separate spelling is reported for id 11 although decode_special names it, so a caller has
  // to allow for nullopt even on a special id.
  EXPECT_EQ(nemotron.special_token_spelling(11), std::nullopt);
  EXPECT_EQ(nemotron.bos_token(), "<s>");
  EXPECT_EQ(nemotron.eos_token(), "im_end");
  EXPECT_EQ(nemotron.encode_special("<s>"), 1u);
  EXPECT_EQ(nemotron.encode_special("im_end"), 11u);
  EXPECT_EQ(nemotron.encode_special("<|im_end|>"), 11u);
  // Ids 0..999 are ordinary ranks too: they decode to their spellings.
  const TokenId ids[] = {1, 999};
  EXPECT_EQ(nemotron.decode(ids), "<s><SPECIAL_999>");
  EXPECT_EQ(nemotron.token_byte_count(1), 3u);
  for (const char* text : {"<s>hi</s>", "<|im_end|>", "[INST] x [/INST]", "plain text"}) {
    // Unlike Qwen3, a special spelling in the text makes no difference between the two calls.
    EXPECT_EQ(nemotron.encode_with_special_tokens(text), nemotron.encode_ordinary(text)) << text;
  }
}

TEST(FixedFamiliesTest, Qwen3FurtherSpellingsCountOn) {
  const std::string extra[] = {"<|extra_a|>", "<extra_b>"};
  auto qwen3 = build_qwen3_tokenizer(extra);
  ASSERT_TRUE(qwen3) << qwen3.error().to_string();
  // The built-in ids end at 151668, so the further spellings take 151669 and 151670 in the order
  // given, and 26 + 2 names make 28. Bars are stripped from the first name; the second has none
  // and keeps its brackets.
  EXPECT_EQ(qwen3->encode_special("extra_a"), 151669u);
  EXPECT_EQ(qwen3->encode_special("<extra_b>"), 151670u);
  EXPECT_EQ(qwen3->special_tokens().size(), 28u);
}

TEST(FixedFamiliesTest, BuildFailures) {
  struct Case {
    FixedTokenizerConfig config;
    std::string rank_text;
    std::vector<SpecialTokenEntry> entries;
    // Left empty where the text is not compared, as for the unclosed group, whose case is checked
    // by its context and canonical code.
    std::string status_text;  // first line
    // Empty means that the error must carry no context at all.
    std::string context;
  };
  // A rank line is a base64 token, a space and its rank; these two are the bytes a and b.
  const std::string two_bytes = "YQ== 0\nYg== 1\n";
  auto config = [](std::optional<size_t> count, std::string_view pattern, SpecialScannerMode mode) {
    return FixedTokenizerConfig{count, "Test", pattern, "e", "", Normalization::kNone, true, mode};
  };
  // Build a vocabulary holding every single byte, which the core requires.
  std::string all_bytes;
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int b = 0; b < 256; ++b) {
    // Base64 of one byte, done by hand: the top six bits, the low two bits shifted up by four,
    // then two pads. For b = 97, 97 >> 2 is 24, giving Y, and (97 & 3) << 4 is 16, giving Q, so
    // the line reads "YQ== 97".
    all_bytes += std::string{alphabet[b >> 2], alphabet[(b & 3) << 4], '=', '='} + " " + std::to_string(b) + "\n";
  }
  // The first vocabulary also lacks most bytes, yet the count is what gets reported. Longest match
  // refuses an empty list with the same message as an empty spelling, and the bad rank shows that
  // lines are counted from 0.
  const Case cases[] = {
      {config(3, "\\s+", SpecialScannerMode::kDisabled), two_bytes, {},
       "INVALID_ARGUMENT: Test ranks contain 2 entries, expected 3", ""},
      {config(std::nullopt, "(", SpecialScannerMode::kDisabled), all_bytes, {}, "", "failed to build Test tokenizer"},
      {config(std::nullopt, "\\s+", SpecialScannerMode::kLongestMatch), all_bytes, {},
       "INVALID_ARGUMENT: special-token matcher requires non-empty spellings", ""},
      {config(std::nullopt, "\\s+", SpecialScannerMode::kLongestMatch), all_bytes, {{300, ""}},
       "INVALID_ARGUMENT: special-token matcher requires non-empty spellings", ""},
      {config(std::nullopt, "\\s+", SpecialScannerMode::kLongestMatch), all_bytes, {{300, "<x>"}, {301, "<x>"}},
       "INVALID_ARGUMENT: special-token matcher contains duplicate spellings", ""},
      {config(std::nullopt, "\\s+", SpecialScannerMode::kDisabled), "YQ== x", {},
       "INVALID_ARGUMENT: invalid digit found in string", "invalid rank in BPE vocab line 0"},
  };
  for (const auto& c : cases) {
    auto built = FixedCoreBPEEncoder::build(c.config, c.rank_text, c.entries);
    ASSERT_FALSE(built) << c.status_text;
    const std::string text = built.error().to_string();
    if (!c.status_text.empty()) {
      // An error's text may run over several lines. Without a newline find gives npos, and substr
      // then keeps the whole text.
      EXPECT_EQ(text.substr(0, text.find('\n')), c.status_text);
    }
    if (c.context.empty()) {
      EXPECT_TRUE(built.error().contexts().empty()) << text;
    } else {
      ASSERT_EQ(built.error().contexts().size(), 1u) << text;
      EXPECT_EQ(built.error().contexts()[0].message, c.context);
      // Adding a context must leave the canonical code of the underlying error unchanged.
      EXPECT_EQ(built.error().canonical(), CanonicalCode::kInvalidArgument);
    }
  }
  // Duplicate spellings are accepted by the other scanners; the later id wins.
  auto dup = FixedCoreBPEEncoder::build(config(std::nullopt, "\\s+", SpecialScannerMode::kCoreBpe), all_bytes,
                                        {{300, "<x>"}, {301, "<x>"}});
  ASSERT_TRUE(dup) << dup.error().to_string();
  // The scanner mode decides this: the same two entries fail to build under kLongestMatch above.
  EXPECT_EQ(dup->encode_special("<x>"), 301u);
}

TEST(FixedFamiliesTest, LongestMatchPrefersTheLongerSpelling) {
  std::string all_bytes;
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int b = 0; b < 256; ++b) {
    all_bytes += std::string{alphabet[b >> 2], alphabet[(b & 3) << 4], '=', '='} + " " + std::to_string(b) + "\n";
  }
  const FixedTokenizerConfig config{std::nullopt, "Test", "\\S+|\\s+", "e", "", Normalization::kNone, true,
                                    SpecialScannerMode::kLongestMatch};
  // The first spelling is a prefix of the second, so a scanner that stopped at the first hit would
  // never produce 301.
  auto tokenizer = FixedCoreBPEEncoder::build(config, all_bytes, {{300, "<|a|>"}, {301, "<|a|>b"}});
  ASSERT_TRUE(tokenizer) << tokenizer.error().to_string();
  EXPECT_EQ(tokenizer->encode_with_special_tokens("<|a|>b"), (TokenIds{301}));
  // The longer spelling does not fit before c, so the shorter one is taken and c follows as its
  // byte value, 99.
  EXPECT_EQ(tokenizer->encode_with_special_tokens("<|a|>c"), (TokenIds{300, 'c'}));
  // The choice is made afresh at each position: the first marker is followed by "<" and gives 300,
  // the second by b and gives 301, which uses up the b.
  EXPECT_EQ(tokenizer->encode_with_special_tokens("x<|a|><|a|>by"), (TokenIds{'x', 300, 301, 'y'}));
  EXPECT_EQ(tokenizer->decode_special(300), "a");
  // The trailing b means that the spelling does not end in a marker, so no bars are stripped and
  // the name is the whole spelling.
  EXPECT_EQ(tokenizer->decode_special(301), "<|a|>b");
}

}  // namespace
}  // namespace wkz::tokenizers
