/*
 * Tests the o200k chat tokenizer, its handling of damaged rank text, and the Harmony tokenizer
 * built from the same ranks. Tests of the finished chat tokenizer share one instance through
 * chat(), while the damage tests build their own from small hand-made rank texts. Special names,
 * ids and spellings are checked in both directions, and decoding is checked in its lossy, strict
 * and raw-byte forms.
 */
#include "tokenizers/o200k_chat.h"

#include <gtest/gtest.h>

#include "test_data.h"
#include "tokenizers/fixed_families.h"

namespace wkz::tokenizers {
namespace {

// The function-local static builds the tokenizer on the first call and keeps its owner, so the
// reference stays valid for later tests.
const PublicCoreBPEEncoder& chat() {
  static const auto tokenizer = [] {
    auto built = build_o200k_chat_tokenizer(testing::o200k_rank_text());
    if (!built) ADD_FAILURE() << built.error().to_string();
    return *built;
  }();
  return *tokenizer;
}

TEST(O200kChatTest, SpecialTokensInIdOrder) {
  const auto names = chat().special_tokens();
  // The names run from id 199998 to 200057 without a gap, so the name at index i belongs to id
  // 199998 + i; index 9 is unused_200007.
  ASSERT_EQ(names.size(), 60u);
  const std::vector<std::string> head = {"unused",       "endoftext",     "message_user",
                                         "message_model", "message_system", "message_tool",
                                         "content_text", "content_image", "content_model_end_sampling",
                                         "unused_200007", "content_thinking", "unused_200009",
                                         "end_message"};
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + head.size()), head);
  EXPECT_EQ(names.back(), "content_invoke_tool_text");
}

TEST(O200kChatTest, EncodeSpecialByName) {
  struct Case {
    const char* name;
    // No value means the lookup must fail.
    std::optional<TokenId> id;
  };
  // An unused_ name is looked up by parsing its number, so a leading plus or zeros still lead to
  // 200007. The number must belong to an id without a table name: 200000 is message_user and
  // 200058 is past the end. Names are case-sensitive and must be bare, so the <| |> form is
  // refused here.
  const Case cases[] = {
      {"endoftext", 199999},  {"unused", 199998},         {"begin_of_text", 200028}, {"message_user", 200000},
      {"unused_200007", 200007}, {"unused_0200007", 200007}, {"unused_+200007", 200007},
      {"unused_200000", std::nullopt},  // has a table name
      {"unused_200058", std::nullopt},  {"unused_", std::nullopt},  {"unused_-200007", std::nullopt},
      {"unused_+", std::nullopt},       {"<|endoftext|>", std::nullopt}, {"", std::nullopt},
      {"unused_99999999999", std::nullopt}, {"Endoftext", std::nullopt},
  };
  for (const auto& c : cases) {
    auto id = chat().encode_special(c.name);
    if (c.id) {
      ASSERT_TRUE(id) << c.name;
      EXPECT_EQ(*id, *c.id) << c.name;
    } else {
      ASSERT_FALSE(id) << c.name;
      EXPECT_EQ(id.error().to_string(), std::string("Special token not found: ") + c.name);
    }
  }
}

TEST(O200kChatTest, DecodeSpecialAndSpelling) {
  EXPECT_EQ(chat().decode_special(200007), "unused_200007");
  // 199997 and 200058 are the neighbours of the special range on either side.
  EXPECT_EQ(chat().decode_special(199997), std::nullopt);
  EXPECT_EQ(chat().decode_special(200058), std::nullopt);
  EXPECT_TRUE(chat().is_special_token(199998));
  EXPECT_FALSE(chat().is_special_token(199997));
  const TokenId user[] = {200000};
  EXPECT_EQ(chat().decode(user), "<|message_user|>");
  // 12 bytes of message_user plus 4 for the delimiters.
  EXPECT_EQ(chat().token_byte_count(200000), 16u);
  EXPECT_EQ(chat().special_token_spelling(200000), "<|message_user|>");
  EXPECT_EQ(chat().special_token_spelling(100), std::nullopt);
  EXPECT_EQ(chat().eos_token(), "endoftext");
  EXPECT_EQ(chat().bos_token(), "begin_of_text");
  EXPECT_TRUE(chat().encodes_text_verbatim());
}

TEST(O200kChatTest, SpellingsInTextAreOrdinary) {
  const std::string text = "hi <|message_user|> there";
  auto ordinary = chat().encode_ordinary(text);
  auto with_special = chat().encode_with_special_tokens(text);
  ASSERT_TRUE(ordinary && with_special);
  // Even the encoder that takes special tokens leaves spellings as text here, so a message cannot
  // inject a role marker; every id stays below the first special, 199998.
  EXPECT_EQ(*ordinary, *with_special);
  for (TokenId id : *ordinary) EXPECT_LT(id, 199998u);
}

TEST(O200kChatTest, DecodingErrors) {
  const TokenId unknown[] = {15339, 300000};
  auto bytes = chat().decode_bytes(unknown);
  ASSERT_FALSE(bytes);
  // One unknown id fails the whole list, and the message names that id, not the valid 15339 before
  // it.
  EXPECT_EQ(bytes.error().to_string(), "Decoding failed: INVALID_ARGUMENT: Invalid token for decoding: 300000");
  EXPECT_FALSE(chat().decode(unknown));
  EXPECT_FALSE(chat().decode_strict(unknown));
  // The byte count has no error to return, so an unknown id counts as 0.
  EXPECT_EQ(chat().token_byte_count(300000), 0u);
  EXPECT_FALSE(chat().is_special_token(300000));

  // Id 0 is a real token, distinct from the empty list, which decodes to an empty string and not
  // to an error.
  const TokenId none[] = {0};
  EXPECT_EQ(chat().decode_bytes(std::span<const TokenId>()), "");
  EXPECT_EQ(chat().decode(std::span<const TokenId>()), "");
  EXPECT_EQ(chat().decode_strict(std::span<const TokenId>()), "");
  EXPECT_EQ(chat().decode(none), "!");
}

TEST(O200kChatTest, HalfACharacter) {
  // "é" is bytes C3 A9; find a token for the lone first byte.
  auto ids = chat().encode_ordinary("\xC3\xA9");
  ASSERT_TRUE(ids);
  std::optional<TokenId> lead;
  // Each id is decoded alone as raw bytes, and the search ends at the first one that gives just
  // C3. Raw decoding is needed because the other forms replace or refuse half a character.
  for (TokenId id = 0; id < 256 * 2 && !lead; ++id) {
    const TokenId one[] = {id};
    if (chat().decode_bytes(one) == std::string("\xC3")) lead = id;
  }
  ASSERT_TRUE(lead);
  const TokenId one[] = {*lead};
  // The same token three ways: decode substitutes U+FFFD, the strict forms report invalid UTF-8,
  // and decode_bytes hands back the byte unchanged.
  EXPECT_EQ(chat().decode(one), "\xEF\xBF\xBD");
  EXPECT_EQ(chat().decode_strict(one).error().to_string(), "Invalid UTF-8");
  EXPECT_EQ(chat().decode_token(*lead).error(), TokenizerError::invalid_utf8());
  EXPECT_EQ(chat().decode_bytes(one), "\xC3");
}

TEST(O200kChatTest, DamagedRankTextIsAnErrorValue) {
  // Two tokens with one rank: the core refuses, the build reports it.
  auto built = build_o200k_chat_tokenizer("YQ== 0\nYg== 0\n");
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().canonical(), CanonicalCode::kInvalidArgument);
  ASSERT_EQ(built.error().contexts().size(), 1u);
  EXPECT_EQ(built.error().contexts()[0].message, "failed to build public o200k_base chat tokenizer");

  auto bad_line = build_o200k_chat_tokenizer("YQ== 0\nYg==\n");
  ASSERT_FALSE(bad_line);
  EXPECT_EQ(bad_line.error().message(), "BPE vocab line 1 missing rank");

  // A gap below the highest rank cannot be given a byte-count cache.
  std::string gap;
  // Gives every single byte its own value as rank, so only the gap added afterwards can make the
  // build fail.
  for (int b = 0; b < 256; ++b) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Base64 of one byte: the top six bits, then the low two shifted up by four, then padding. For
    // 97 (a) that is 24 and 16, giving YQ==.
    gap += std::string{alphabet[b >> 2], alphabet[(b & 3) << 4], '=', '='} + " " + std::to_string(b) + "\n";
  }
  gap += "YWI= 257\n";  // "ab" at 257: nothing has rank 256
  auto gapped = build_o200k_chat_tokenizer(gap);
  ASSERT_FALSE(gapped);
  EXPECT_EQ(gapped.error().message(), "failed to decode token during byte count cache initialization");
}

// A rank line without token text is the empty token: the tokenizer builds,
// never emits it, and decodes it to nothing.
TEST(O200kChatTest, EmptyTokenInTheRankText) {
  std::string text;
  for (int b = 0; b < 256; ++b) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    text += std::string{alphabet[b >> 2], alphabet[(b & 3) << 4], '=', '='} + " " + std::to_string(b) + "\n";
  }
  text += " 256\nYWI= 257\n";  // "" at 256, "ab" at 257
  auto built = build_o200k_chat_tokenizer(text);
  ASSERT_TRUE(built) << built.error().to_string();
  const auto& tokenizer = **built;
  // Ranks of single bytes equal their values, so c is id 99; a and b merge into 257.
  EXPECT_EQ(tokenizer.encode_ordinary("abc"), (TokenIds{257, 'c'}));
  // Id 256 is valid but adds no bytes between x and y.
  EXPECT_EQ(tokenizer.decode_bytes(TokenIds{'x', 256, 'y'}), "xy");
}

TEST(HarmonyTokenizerTest, Specials) {
  auto harmony = build_harmony_tokenizer(testing::o200k_rank_text());
  ASSERT_TRUE(harmony) << harmony.error().to_string();
  EXPECT_EQ(harmony->eos_token(), "endoftext");
  EXPECT_EQ(harmony->bos_token(), "startoftext");
  // Ids are named per tokenizer: 199998 is startoftext here and unused in the chat tokenizer.
  EXPECT_EQ(harmony->encode_special("startoftext"), 199998u);
  EXPECT_EQ(harmony->encode_special("return"), 200002u);
  // Unlike the chat tokenizer, this one finds a name in its <| |> form too.
  EXPECT_EQ(harmony->encode_special("<|return|>"), 200002u);
  EXPECT_EQ(harmony->decode_special(199997), std::nullopt);
  EXPECT_EQ(harmony->decode_special(200012), "call");
  EXPECT_EQ(harmony->special_token_spelling(200012), "<|call|>");
  // Spellings in the text do become special ids here, so the first and last ids are those of start
  // and end.
  auto ids = harmony->encode_with_special_tokens("<|start|>user<|message|>hi<|end|>");
  ASSERT_TRUE(ids);
  ASSERT_GE(ids->size(), 4u);
  EXPECT_EQ(ids->front(), 200006u);
  EXPECT_EQ(ids->back(), 200007u);
  EXPECT_TRUE(harmony->encodes_text_verbatim());
}

}  // namespace
}  // namespace wkz::tokenizers
