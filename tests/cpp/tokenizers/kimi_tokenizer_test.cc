/*
 * Checks three Kimi tokenizers that share a block of 256 special ids starting at 163584 but give
 * some of those ids different names. The tests of names, ids and text splitting reach a tokenizer
 * through get(), which calls the accessor held in a Variant. The last test feeds damaged metadata
 * or ranks straight to the builder and tells the failing stage by its context message.
 */
#include "tokenizers/kimi_tokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tokenizers/builtin_tokenizers.h"
#include "tokenizers/embedded_data.h"

namespace wkz::tokenizers {
namespace {

struct Variant {
  const char* name;
  StatusOr<std::shared_ptr<const KimiTokenizer>> (*accessor)();
};

// The local shared_ptr is gone on return, so the accessor must keep an owner of its own for the
// reference to stay valid. A failed build aborts, as there is no object to refer to.
const KimiTokenizer& get(const Variant& v) {
  auto built = v.accessor();
  if (!built) {
    ADD_FAILURE() << built.error().to_string();
    std::abort();
  }
  return **built;
}

const Variant kBase{"k2_base", kimi_k2_base_tokenizer};
const Variant kThinking{"k2_thinking", kimi_k2_thinking_tokenizer};
const Variant kK25{"k2_5", kimi_k2_5_tokenizer};

TEST(KimiTokenizerTest, SharedNamesInEveryVariant) {
  for (const Variant& v : {kBase, kThinking, kK25}) {
    const KimiTokenizer& kimi = get(v);
    EXPECT_EQ(kimi.encode_special("im_end"), 163586u) << v.name;
    EXPECT_EQ(kimi.encode_special("<|im_end|>"), 163586u) << v.name;
    EXPECT_EQ(kimi.encode_special("[BOS]"), 163584u) << v.name;
    // [BOS] is its own spelling, so wrapping it in <| |> names nothing, while im_end is found both
    // bare and wrapped.
    EXPECT_EQ(kimi.encode_special("<|[BOS]|>").error().to_string(), "Special token not found: <|[BOS]|>");
    // A reserved name carries the offset from 163584: 163589 - 163584 = 5.
    EXPECT_EQ(kimi.decode_special(163589), "reserved_token_5") << v.name;
    EXPECT_EQ(kimi.special_token_spelling(163589), "<|reserved_token_5|>") << v.name;
    const TokenId reserved[] = {163589};
    EXPECT_EQ(kimi.decode(reserved), "<|reserved_token_5|>");
    // The count covers the full spelling: 16 bytes of name plus 4 for <| and |>.
    EXPECT_EQ(kimi.token_byte_count(163589), 20u);
    EXPECT_EQ(kimi.decode_special(163837), "reserved_token_253");
    // 163583 and 163840 lie just outside the block on either side.
    EXPECT_EQ(kimi.decode_special(163583), std::nullopt);
    EXPECT_EQ(kimi.decode_special(163840), std::nullopt);
    const TokenId beyond[] = {163840};
    EXPECT_EQ(kimi.decode_bytes(beyond).error().kind(), TokenizerError::Kind::kDecodingError);
    EXPECT_EQ(kimi.token_byte_count(163840), 0u);

    auto names = kimi.special_tokens();
    EXPECT_EQ(names.size(), 256u) << v.name;
    // Offset 0 is [BOS], so no reserved name exists for it.
    EXPECT_EQ(std::count(names.begin(), names.end(), "reserved_token_0"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "reserved_token_255"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "[PAD]"), 1);

    EXPECT_EQ(kimi.eos_token(), "[EOS]");
    EXPECT_EQ(kimi.bos_token(), "[BOS]");
    EXPECT_TRUE(kimi.encodes_text_verbatim());

    auto ordinary = kimi.encode_ordinary("<|im_end|>");
    ASSERT_TRUE(ordinary);
    EXPECT_GT(ordinary->size(), 1u);
    EXPECT_EQ(std::count(ordinary->begin(), ordinary->end(), 163586u), 0);
    EXPECT_EQ(kimi.encode_with_special_tokens("<|im_end|>"), TokenIds{163586});
    // The bare name is accepted by encode_special but is plain text here; only the full spelling
    // becomes a special id.
    EXPECT_EQ(kimi.encode_with_special_tokens("im_end"), kimi.encode_ordinary("im_end"));
    EXPECT_EQ(kimi.encode_with_special_tokens("<|reserved_token_5|>"), TokenIds{163589});
  }
}

TEST(KimiTokenizerTest, VariantTables) {
  EXPECT_EQ(get(kThinking).encode_special("<think>"), 163606u);
  EXPECT_EQ(get(kK25).encode_special("<think>"), 163606u);
  EXPECT_FALSE(get(kBase).encode_special("<think>"));
  // One id, two names: 163584 + 22 = 163606 is <think> in the other two variants and stays
  // reserved in this one.
  EXPECT_EQ(get(kBase).encode_special("reserved_token_22"), 163606u);
  EXPECT_EQ(get(kK25).encode_special("media_pad"), 163605u);
  EXPECT_FALSE(get(kBase).encode_special("media_pad"));
  EXPECT_FALSE(get(kThinking).encode_special("media_pad"));
  EXPECT_EQ(get(kThinking).decode_special(163605), "reserved_token_21");
}

TEST(KimiTokenizerTest, HanRunsAreSeparatePieces) {
  const KimiTokenizer& kimi = get(kK25);
  // The literal is split because a, b and c are hex digits and would otherwise be read as part of
  // the \x87 escape.
  auto joined = kimi.encode_ordinary("\xE4\xB8\xAD\xE6\x96\x87" "abc");  // 中文abc
  auto han = kimi.encode_ordinary("\xE4\xB8\xAD\xE6\x96\x87");
  auto latin = kimi.encode_ordinary("abc");
  ASSERT_TRUE(joined && han && latin);
  // Equality with the two encodings laid end to end shows that no token spans the border between
  // Han and Latin text.
  TokenIds expected = *han;
  expected.insert(expected.end(), latin->begin(), latin->end());
  EXPECT_EQ(*joined, expected);
}

TEST(KimiTokenizerTest, BuildFailures) {
  const std::string_view config = *embedded::kimi_special_tokens_json();
  const std::string_view vocab = *embedded::kimi_rank_text_gzip();
  // Well-formed JSON that lacks the other metadata, paired with good ranks, so the error can only
  // come from the metadata stage.
  auto bad_json = build_kimi_tokenizer_from(KimiTokenizerVariant::k2_5, "{\"bos_token\":\"[BOS]\"}", vocab);
  ASSERT_FALSE(bad_json);
  EXPECT_EQ(bad_json.error().canonical(), CanonicalCode::kDataLoss);
  ASSERT_EQ(bad_json.error().contexts().size(), 1u);
  EXPECT_EQ(bad_json.error().contexts()[0].message, "parsing embedded Kimi special-token metadata");

  std::string corrupt(vocab);
  // XOR with a nonzero mask is sure to change the byte.
  corrupt[corrupt.size() / 2] ^= 0x55;
  auto bad_gzip = build_kimi_tokenizer_from(KimiTokenizerVariant::k2_5, config, corrupt);
  ASSERT_FALSE(bad_gzip);
  ASSERT_EQ(bad_gzip.error().contexts().size(), 1u);
  EXPECT_EQ(bad_gzip.error().contexts()[0].message, "decompressing embedded Kimi tiktoken ranks");
}

}  // namespace
}  // namespace wkz::tokenizers
