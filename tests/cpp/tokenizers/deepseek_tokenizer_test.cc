/*
 * Pins the DeepSeek variants to exact values: the bare names of special spellings, the ids each
 * variant gives them, the way text is split, and the errors of a failed build. A Variant pairs an
 * accessor with its expected special-token count, and get() turns it into a plain reference, so
 * one set of checks can loop over five variants. The failure test goes around the accessors and
 * hands its own JSON and rank data to build_deepseek_tokenizer_from.
 */
#include "tokenizers/deepseek_tokenizer.h"

#include <gtest/gtest.h>

#include "bpe/deepseek_scanner.h"
#include "tokenizers/builtin_tokenizers.h"
#include "tokenizers/embedded_data.h"

namespace wkz::tokenizers {
namespace {

struct Variant {
  const char* name;
  // A function pointer, so defining the constants below builds no tokenizer; that waits until
  // get() calls it.
  StatusOr<std::shared_ptr<const DeepSeekTokenizer>> (*accessor)();
  size_t special_count;
};

// The local shared pointer is gone on return, so the reference relies on the accessor's side
// keeping the instance alive.
const DeepSeekTokenizer& get(const Variant& v) {
  auto built = v.accessor();
  if (!built) {
    ADD_FAILURE() << built.error().to_string();
    // A recorded failure does not stop the function, and there is no object to return a reference
    // to.
    std::abort();
  }
  return **built;
}

// The count fits ids 0 to 2 plus 128000 to 128814, that is 3 + 815 = 818. For V4 and V41 the run
// reaches 129279, and 3 + 1280 = 1283.
const Variant kV3{"V3", deepseek_v3_tokenizer, 818};
const Variant kR1{"R1", deepseek_r1_tokenizer, 818};
const Variant kV31{"V31", deepseek_v31_tokenizer, 818};
const Variant kV4{"V4", deepseek_v4_tokenizer, 1283};
const Variant kV41{"V41", deepseek_v41_tokenizer, 1283};

TEST(DeepSeekTokenizerTest, BareNames) {
  // EF BD 9C is the full-width bar U+FF5C and E2 96 81 is U+2581. Inside a pair of full-width
  // markers each U+2581 turns into an underscore.
  EXPECT_EQ(deepseek_bare_name("<\xEF\xBD\x9C" "begin\xE2\x96\x81of\xE2\x96\x81sentence\xEF\xBD\x9C>"),
            "begin_of_sentence");
  EXPECT_EQ(deepseek_bare_name("<\xEF\xBD\x9C\xE2\x96\x81pad\xE2\x96\x81\xEF\xBD\x9C>"), "_pad_");
  EXPECT_EQ(deepseek_bare_name("<|EOT|>"), "EOT");
  // Angle brackets without bars are no markers, so the spelling is its own name.
  EXPECT_EQ(deepseek_bare_name("<think>"), "<think>");
  // Bars without angle brackets are no markers either.
  EXPECT_EQ(deepseek_bare_name("\xEF\xBD\x9C" "DSML\xEF\xBD\x9C"), "\xEF\xBD\x9C" "DSML\xEF\xBD\x9C");
  // This one opens like a marked token but ends in ">" and a bar, the reverse of the closing
  // marker, so it stays whole.
  EXPECT_EQ(deepseek_bare_name("<\xEF\xBD\x9C/table>\xEF\xBD\x9C"), "<\xEF\xBD\x9C/table>\xEF\xBD\x9C");
  // No replacement of U+2581 outside the markers.
  EXPECT_EQ(deepseek_bare_name("a\xE2\x96\x81" "b"), "a\xE2\x96\x81" "b");
}

TEST(DeepSeekTokenizerTest, SharedNamesInEveryVariant) {
  const std::string bos = "<\xEF\xBD\x9C" "begin\xE2\x96\x81of\xE2\x96\x81sentence\xEF\xBD\x9C>";
  for (const Variant& v : {kV3, kR1, kV31, kV4, kV41}) {
    const DeepSeekTokenizer& ds = get(v);
    EXPECT_EQ(ds.encode_special("begin_of_sentence"), 0u) << v.name;
    // The full spelling and the bare name lead to the same id.
    EXPECT_EQ(ds.encode_special(bos), 0u) << v.name;
    EXPECT_EQ(ds.encode_special("end_of_sentence"), 1u) << v.name;
    EXPECT_EQ(ds.encode_special("_pad_"), 2u) << v.name;
    EXPECT_EQ(ds.encode_special("EOT"), 128805u) << v.name;
    EXPECT_EQ(ds.encode_special("<|EOT|>"), 128805u) << v.name;
    EXPECT_EQ(ds.encode_special("User"), 128803u) << v.name;
    EXPECT_EQ(ds.encode_special("place_holder_no_5"), 128005u) << v.name;
    // Bytes of the spelling, not of the name: two angle brackets, two bars of 3 bytes, two U+2581
    // of 3 bytes and the 15 letters of begin, of and sentence make 29.
    EXPECT_EQ(ds.token_byte_count(0), 29u) << v.name;
    EXPECT_EQ(ds.token_byte_count(128805), 7u) << v.name;
    EXPECT_EQ(ds.decode_special(3), std::nullopt) << v.name;
    EXPECT_EQ(ds.decode_special(2), "_pad_") << v.name;
    EXPECT_EQ(ds.special_token_spelling(0), bos) << v.name;
    EXPECT_EQ(ds.special_tokens().size(), v.special_count) << v.name;
    EXPECT_EQ(ds.eos_token(), "end_of_sentence");
    EXPECT_EQ(ds.bos_token(), "begin_of_sentence");
    EXPECT_TRUE(ds.encodes_text_verbatim());
    EXPECT_EQ(ds.encode_ordinary(""), TokenIds{});
    EXPECT_EQ(ds.encode_with_special_tokens(""), TokenIds{});
    const TokenId ids[] = {0};
    // Decoding gives the full spelling; decode_special is the call that gives bare names.
    EXPECT_EQ(ds.decode(ids), bos);

    const std::string user = "<\xEF\xBD\x9CUser\xEF\xBD\x9C>";
    auto with_special = ds.encode_with_special_tokens(user + "hi");
    auto hi = ds.encode_ordinary("hi");
    ASSERT_TRUE(with_special && hi);
    TokenIds expected{128803};
    expected.insert(expected.end(), hi->begin(), hi->end());
    EXPECT_EQ(*with_special, expected);
    // The same text without special handling: the marker is encoded as ordinary text, so the id
    // 128803 must not appear.
    auto ordinary = ds.encode_ordinary(user + "hi");
    EXPECT_EQ(std::count(ordinary->begin(), ordinary->end(), 128803u), 0);
  }
}

TEST(DeepSeekTokenizerTest, VariantTables) {
  // The id of a name depends on the variant: 128798 for R1 and V31, 128821 for V4 and V41. V3 has
  // no such token, and its 128798 is still a numbered placeholder.
  EXPECT_EQ(get(kR1).encode_special("<think>"), 128798u);
  EXPECT_EQ(get(kV31).encode_special("<think>"), 128798u);
  EXPECT_EQ(get(kV4).encode_special("<think>"), 128821u);
  EXPECT_EQ(get(kV41).encode_special("<think>"), 128821u);
  EXPECT_EQ(get(kV3).encode_special("<think>").error().to_string(), "Special token not found: <think>");
  EXPECT_EQ(get(kV3).decode_special(128798), "place_holder_no_798");
  EXPECT_EQ(get(kV4).encode_special("\xEF\xBD\x9C" "DSML\xEF\xBD\x9C"), 128825u);
  EXPECT_EQ(get(kV4).encode_special("place_holder_mm_span_0021"), 128847u);
  EXPECT_FALSE(get(kV3).encode_special("\xEF\xBD\x9C" "DSML\xEF\xBD\x9C"));
  EXPECT_FALSE(get(kV3).encode_special("place_holder_mm_span_0021"));
  // 128815 lies just past V3's last id. An unknown id counts as 0 bytes here, while decoding it is
  // an error.
  EXPECT_EQ(get(kV3).token_byte_count(128815), 0u);
  const TokenId beyond[] = {128815};
  EXPECT_EQ(get(kV3).decode_bytes(beyond).error().to_string(),
            "Decoding failed: INVALID_ARGUMENT: Invalid token for decoding: 128815");
  EXPECT_EQ(get(kV41).encode_special("System"), 128799u);
  EXPECT_EQ(get(kV41).decode_special(129279), "place_holder_mm_span_0442");
}

// The embedded document's stages are the ones DeepSeekScanner takes in one
// pass (a build refuses any other).
TEST(DeepSeekTokenizerTest, EmbeddedStagesAreTheScannedOnes) {
  auto stages = deepseek_split_stage_texts();
  ASSERT_TRUE(stages.has_value());
  // Asserted before the indexing below. The comparison is by position, so swapped stages fail just
  // as an edited one does.
  ASSERT_EQ(stages->size(), 3u);
  EXPECT_EQ((*stages)[0], bpe::kDeepSeekDigitStage);
  EXPECT_EQ((*stages)[1], bpe::kDeepSeekKanaStage);
  EXPECT_EQ((*stages)[2], bpe::kDeepSeekWordStage);
}

TEST(DeepSeekTokenizerTest, SplitStages) {
  const DeepSeekTokenizer& ds = get(kV3);
  // Three letters then five digits: pieces "abc", "123", "45".
  auto all = ds.encode_ordinary("abc12345");
  auto abc = ds.encode_ordinary("abc");
  auto d123 = ds.encode_ordinary("123");
  auto d45 = ds.encode_ordinary("45");
  // Digits are grouped in threes from the left, so 12345 is 123 and 45, not 12 and 345. Joining
  // ids encoded separately shows that no merge crosses a piece boundary.
  TokenIds expected = *abc;
  expected.insert(expected.end(), d123->begin(), d123->end());
  expected.insert(expected.end(), d45->begin(), d45->end());
  EXPECT_EQ(*all, expected);
  // A character no branch of the last stage matches stays a piece of its own.
  // Ill-formed UTF-8 is refused with an error value, never searched.
  auto invalid = ds.encode_ordinary("ab\xFF");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), TokenizerError::Kind::kEncodingError);
  // C3 opens a two-byte sequence that never ends, and the error holds even though a valid special
  // token comes first.
  EXPECT_FALSE(ds.encode_with_special_tokens("<|EOT|>\xC3"));
  // E2 80 8D is U+200D, the zero-width joiner. It must survive the round trip even where the
  // pattern gives it no branch.
  auto zwj = ds.encode_ordinary("a\xE2\x80\x8D" "b");
  ASSERT_TRUE(zwj);
  EXPECT_EQ(ds.decode(*zwj), "a\xE2\x80\x8D" "b");
}

TEST(DeepSeekTokenizerTest, BuildFailures) {
  const std::string_view json = *embedded::deepseek_special_tokens_json();
  const std::string_view vocab = *embedded::deepseek_rank_text_gzip();
  // The JSON is the embedded one, so the failure can come only from the rank data.
  auto bad_gzip = build_deepseek_tokenizer_from(DeepSeekTokenizerVariant::V3, json, "not gzip");
  ASSERT_FALSE(bad_gzip);
  EXPECT_EQ(bad_gzip.error().to_string().substr(0, 37), "INVALID_ARGUMENT: invalid gzip header");
  EXPECT_EQ(bad_gzip.error().contexts()[0].message, "decompressing embedded DeepSeek tiktoken ranks");

  struct Case {
    const char* json;
    const char* message;
  };
  // Each document lists all five variants, as parsing demands, and breaks one rule in v3. In the
  // third, "<|x|>" has the bare name x, which collides with the literal spelling "x" of another
  // id.
  const Case cases[] = {
      {R"({"v3":[{"id":5,"content":"<x>"}],"r1":[],"v3_1":[],"v4":[],"v41":[]})",
       "DeepSeek token id 5 is both ordinary and special"},
      {R"({"v3":[{"id":0,"content":"<x>"},{"id":1,"content":"<x>"}],"r1":[],"v3_1":[],"v4":[],"v41":[]})",
       "duplicate DeepSeek special spelling <x>"},
      {R"({"v3":[{"id":0,"content":"<|x|>"},{"id":1,"content":"x"}],"r1":[],"v3_1":[],"v4":[],"v41":[]})",
       "DeepSeek special-token alias x maps to both 0 and 1"},
      {R"({"v3":[{"id":0,"content":"<a>"},{"id":0,"content":"<b>"}],"r1":[],"v3_1":[],"v4":[],"v41":[]})",
       "duplicate DeepSeek special id 0"},
  };
  for (const auto& c : cases) {
    auto built = build_deepseek_tokenizer_from(DeepSeekTokenizerVariant::V3, c.json, vocab);
    ASSERT_FALSE(built) << c.message;
    EXPECT_EQ(built.error().canonical(), CanonicalCode::kDataLoss);
    EXPECT_EQ(built.error().message(), c.message);
    // These table errors carry no context, unlike the gzip and parsing failures, which name the
    // step that failed.
    EXPECT_TRUE(built.error().contexts().empty());
  }
  // Only V3 is asked for, yet leaving out the other variants' lists already fails the parse.
  auto missing = build_deepseek_tokenizer_from(DeepSeekTokenizerVariant::V3, R"({"v3":[]})", vocab);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().contexts()[0].message, "parsing embedded DeepSeek special-token metadata");
}

}  // namespace
}  // namespace wkz::tokenizers
