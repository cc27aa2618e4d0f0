/*
 * Checks the rules on the order of parser updates within one response. Tokens are counted by
 * note_token, updates go to check_updates in batches, and finish tells whether the response may
 * end there. The progress object keeps its phase between batches, so a rule can be broken by
 * updates that arrive in different calls. The first test compares whole sequences by their failure
 * text, and the second follows the phase step by step.
 */
#include "core/parse/response_progress.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace wkz {
namespace {

using U = ProgressUpdate;
using C = ProgressUpdate::Completed;

// nullopt: no failure; otherwise the failure's text.
std::optional<std::string> run(std::vector<std::vector<U>> batches, int tokens = 1) {
  // One progress object serves all batches of a case. The tokens are counted before the first
  // batch, and the run stops at the first failure.
  ResponseProgress progress;
  for (int i = 0; i < tokens; ++i) progress.note_token();
  for (const auto& batch : batches) {
    auto result = progress.check_updates(batch);
    if (!result) {
      // The failure leaves the checker without token ids.
      EXPECT_TRUE(result.error().sampled_tokens.empty());
      return result.error().to_string();
    }
  }
  return std::nullopt;
}

const std::string kSecondHeader =
    "Error: internal_state_error\nDetail: parser emitted a second message header before completing the first";
const std::string kEmpty = "Sampling completed without message content";

// A second header fails only once real content has followed the first: two headers in a row pass,
// and so does an empty piece between them, which append_content(true) stands for. Ending the
// sampling fails if tokens were seen without content, but passes with 0 tokens. A completed empty
// message after one with content makes the end fail again.
TEST(ResponseProgress, UpdateOrderCases) {
  struct Case {
    const char* name;
    std::vector<std::vector<U>> batches;
    int tokens;
    std::optional<std::string> expected;
  } cases[] = {
      {"header, content, header", {{U::new_message(), U::append_content(false), U::new_message()}}, 1, kSecondHeader},
      {"header twice before content", {{U::new_message(), U::new_message()}}, 1, std::nullopt},
      {"header, empty piece, header", {{U::new_message(), U::append_content(true), U::new_message()}}, 1, std::nullopt},
      {"across batches", {{U::new_message()}, {U::append_content(false)}, {U::new_message()}}, 1, kSecondHeader},
      {"complete closes the message",
       {{U::new_message(), U::append_content(false), U::complete(C::kContent), U::new_message()}}, 1, std::nullopt},
      {"end of sampling first", {{U::complete(C::kEndOfSampling)}}, 1, kEmpty},
      {"end of sampling with no token", {{U::complete(C::kEndOfSampling)}}, 0, std::nullopt},
      {"end of sampling after content",
       {{U::new_message(), U::append_content(false), U::complete(C::kContent)}, {U::complete(C::kEndOfSampling)}}, 3,
       std::nullopt},
      {"end of sampling after only empty pieces", {{U::append_content(true), U::complete(C::kEndOfSampling)}}, 2, kEmpty},
      {"empty completed message after content",
       {{U::append_content(false), U::complete(C::kContent), U::complete(C::kEmptyContent)}}, 2, kEmpty},
      {"content without an open message", {{U::append_content(false), U::new_message()}}, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.batches, c.tokens), c.expected) << c.name;
  }
}

TEST(ResponseProgress, PhaseAndFinish) {
  ResponseProgress progress;
  EXPECT_EQ(progress.phase(), ResponseProgress::kNoMessageOpen);
  // Nothing was sampled yet, so finishing is allowed; a single token without content turns it into
  // a failure.
  EXPECT_TRUE(progress.finish().has_value());
  progress.note_token();
  ASSERT_FALSE(progress.finish().has_value());
  EXPECT_EQ(progress.finish().error().to_string(), kEmpty);

  U header[] = {U::new_message()};
  ASSERT_TRUE(progress.check_updates(header).has_value());
  EXPECT_EQ(progress.phase(), ResponseProgress::kHeaderOpen);
  U piece[] = {U::append_content(false)};
  ASSERT_TRUE(progress.check_updates(piece).has_value());
  EXPECT_EQ(progress.phase(), ResponseProgress::kContentOpen);
  EXPECT_TRUE(progress.had_content());
  // Content has been seen, so finish succeeds although the message was not completed.
  EXPECT_TRUE(progress.finish().has_value());

  // After reset the token count, the phase and the content flag must all be back at their initial
  // values.
  progress.reset();
  EXPECT_EQ(progress.tokens_seen(), 0u);
  EXPECT_EQ(progress.phase(), ResponseProgress::kNoMessageOpen);
  EXPECT_FALSE(progress.had_content());
}

}  // namespace
}  // namespace wkz
