/*
 * Tests the loader that turns rank text, lines of a base64 token, a space and a rank, into a map
 * from token bytes to rank, and the base64 decoder by itself. Accepted variations are shown first,
 * then a table pairs each malformed text with its exact error. Which error wins when a line has
 * several faults is part of what is checked.
 */
#include "tokenizers/rank_text.h"

#include <gtest/gtest.h>

#include <string>

namespace wkz::tokenizers {
namespace {

struct LoadFailure {
  const char* text;
  // Compared as a prefix, since the printed status may go on after the message.
  const char* status_text_prefix;  // code and message
  const char* context;             // "" for none
};

TEST(RankTextTest, LoadsEntriesAndIgnoresTrailingFields) {
  // Anything after a second space is ignored, a CR before LF is dropped, and blank lines add no
  // entry.
  for (const char* text : {"YQ== 7", "YQ== 7 anything after", "YQ== 7\n", "YQ== 7\r\n", "\nYQ== 7\n\n"}) {
    auto ranks = load_rank_text(text);
    ASSERT_TRUE(ranks.has_value()) << text << ": " << ranks.error().to_string();
    ASSERT_EQ(ranks->size(), 1u) << text;
    EXPECT_EQ(ranks->at("a"), 7u) << text;
  }
}

TEST(RankTextTest, RankFieldGrammar) {
  EXPECT_EQ(load_rank_text("YQ== +7")->at("a"), 7u);
  EXPECT_EQ(load_rank_text("YQ== 0007")->at("a"), 7u);
  // The largest rank is the 32-bit maximum; one more is refused in the failure table below.
  EXPECT_EQ(load_rank_text("YQ== 4294967295")->at("a"), 4294967295u);
}

TEST(RankTextTest, CrLfAndLfLoadAlike) {
  auto lf = load_rank_text("YQ== 1\nYg== 2\n");
  auto crlf = load_rank_text("YQ== 1\r\nYg== 2\r\n");
  ASSERT_TRUE(lf && crlf);
  EXPECT_EQ(*lf, *crlf);
}

TEST(RankTextTest, LoneCarriageReturnStaysInTheLine) {
  // "YQ== 1\r" at the end of the text has no LF, so the CR is part of the rank.
  auto result = load_rank_text("YQ== 1\r");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "invalid digit found in string");
}

TEST(RankTextTest, EmptyAndBlankTextsGiveEmptyMaps) {
  // The CR LF line counts as blank because its CR is removed first.
  for (const char* text : {"", "\n", "\n\n\r\n"}) {
    auto ranks = load_rank_text(text);
    ASSERT_TRUE(ranks) << text;
    EXPECT_TRUE(ranks->empty());
  }
}

TEST(RankTextTest, LaterLineReplacesEarlierRank) {
  auto ranks = load_rank_text("YQ== 1\nYQ== 5\n");
  ASSERT_TRUE(ranks);
  EXPECT_EQ(ranks->size(), 1u);
  EXPECT_EQ(ranks->at("a"), 5u);
}

TEST(RankTextTest, FailuresNameTheLineCountingEmptyLines) {
  const LoadFailure cases[] = {
      {"YQ==  7", "INVALID_ARGUMENT: cannot parse integer from empty string", "invalid rank in BPE vocab line 0"},
      {"YQ== -7", "INVALID_ARGUMENT: invalid digit found in string", "invalid rank in BPE vocab line 0"},
      {"YQ== +", "INVALID_ARGUMENT: invalid digit found in string", "invalid rank in BPE vocab line 0"},
      {"YQ== 4294967296", "INVALID_ARGUMENT: number too large to fit in target type",
       "invalid rank in BPE vocab line 0"},
      {"YQ== 1\nYg== 2\nYw== 3\nZA==", "INVALID_ARGUMENT: BPE vocab line 3 missing rank", ""},
      {"\nYQ= 1", "INVALID_ARGUMENT: Invalid padding", "invalid base64 token on BPE vocab line 1"},
      {"YQ== 1\n\nYR== 2", "INVALID_ARGUMENT: Invalid last symbol 82, offset 1.",
       "invalid base64 token on BPE vocab line 2"},
      {"Y!== 1", "INVALID_ARGUMENT: Invalid symbol 33, offset 1.", "invalid base64 token on BPE vocab line 0"},
      // A line without a space whose text is not base64 fails in decoding first.
      {"YQ== 1\nnot!base64", "INVALID_ARGUMENT: Invalid symbol 33, offset 3.",
       "invalid base64 token on BPE vocab line 1"},
  };
  for (const auto& c : cases) {
    auto result = load_rank_text(c.text);
    ASSERT_FALSE(result) << c.text;
    const Status& status = result.error();
    EXPECT_EQ(status.canonical(), CanonicalCode::kInvalidArgument);
    EXPECT_EQ(status.to_string().substr(0, std::string(c.status_text_prefix).size()), c.status_text_prefix)
        << c.text << " -> " << status.to_string();
    if (*c.context == '\0') {
      EXPECT_TRUE(status.contexts().empty()) << c.text;
    } else {
      ASSERT_EQ(status.contexts().size(), 1u) << c.text;
      EXPECT_EQ(status.contexts()[0].message, c.context);
      // Only the file name is matched, so moving code within that file does not break the test.
      EXPECT_NE(status.contexts()[0].location.find("tokenizers/rank_text.cc:"), std::string::npos);
    }
  }
}

TEST(Base64Test, DecoderTexts) {
  struct Case {
    const char* input;
    const char* expected;  // decoded bytes, or the error text when `ok` is false
    bool ok;
  };
  // Errors give the symbol's character code and offset. In YR== the R is 17, binary 010001, and
  // its low four bits fall outside the single decoded byte, so they must be zero; Q is 16 and
  // passes. With three symbols the last two bits must be zero, which J (9) violates. A bad symbol
  // is reported ahead of a bad length: both YWJjZ and the text ending in a newline have five
  // characters, but only the first gets the length error.
  const Case cases[] = {
      {"", "", true},
      {"YQ==", "a", true},
      {"YWI=", "ab", true},
      {"YWJj", "abc", true},
      {"YWJjZA==", "abcd", true},
      {"YQ", "Invalid padding", false},
      {"YQ=", "Invalid padding", false},
      {"YWJjZ", "Invalid input length: 5", false},
      {"YWJj\n", "Invalid symbol 10, offset 4.", false},
      {"Y===", "Invalid symbol 61, offset 1.", false},
      {"=AAA", "Invalid symbol 61, offset 0.", false},
      {"YQ=A", "Invalid symbol 61, offset 2.", false},
      {"YR==", "Invalid last symbol 82, offset 1.", false},
      {"YWJ=", "Invalid last symbol 74, offset 2.", false},
      {"YW=jYWJj", "Invalid symbol 61, offset 2.", false},
  };
  for (const auto& c : cases) {
    auto result = decode_base64_standard(c.input);
    if (c.ok) {
      ASSERT_TRUE(result) << c.input << ": " << result.error();
      EXPECT_EQ(*result, c.expected);
    } else {
      ASSERT_FALSE(result) << c.input;
      EXPECT_EQ(result.error(), c.expected) << c.input;
    }
  }
}

}  // namespace
}  // namespace wkz::tokenizers
