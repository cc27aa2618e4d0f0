/*
 * Pins the prompt text of each effort setting and the mapping from effort words and numbers to
 * settings. The texts become part of the prompt, so a single changed byte would change what the
 * model reads.
 */
#include <gtest/gtest.h>

#include "formats/deepseek/v4_effort.h"

namespace wkz::deepseek {
namespace {

using Kind = V4EffortSetting::Kind;

TEST(DeepSeekV4Effort, Texts) {
  const std::string absolute = v4_effort_prompt({Kind::kOfficial, 1});
  const std::string beyond = v4_effort_prompt({Kind::kOfficial, 2});
  // Sizes count bytes, so the dash in the longer text counts as three. Together with the checks of
  // start and end they catch an edit in the middle.
  EXPECT_EQ(absolute.size(), 476u);
  EXPECT_TRUE(absolute.starts_with("Reasoning Effort: Absolute maximum with no shortcuts permitted.\nYou MUST"));
  EXPECT_TRUE(absolute.ends_with("no assumption is left unchecked.\n\n"));
  EXPECT_EQ(beyond.size(), 528u);
  EXPECT_TRUE(
      beyond.starts_with("Reasoning Effort: Beyond maximum \u2014 exhaustive, relentless, and uncompromising.\n"));
  EXPECT_TRUE(beyond.ends_with("no error remains undiscovered.\n\n"));
  // Official and preview share one text at level 1, and level 0 adds nothing to the prompt in
  // either.
  EXPECT_EQ(v4_effort_prompt({Kind::kPreview, 1}), absolute);
  EXPECT_EQ(v4_effort_prompt({Kind::kPreview, 0}), "");
  EXPECT_EQ(v4_effort_prompt({Kind::kOfficial, 0}), "");
  EXPECT_EQ(v4_effort_prompt({Kind::kNumeric, 7}),
            "Reasoning Effort: 7 (range 1-100, the higher the value, the more thorough the reasoning)\n\n");
}

TEST(DeepSeekV4Effort, WordsByProfile) {
  // In word, nullopt means that no effort was given; in expected, that the word is refused.
  // Matching is case-sensitive, and "high" is level 1 in the official profile but level 0 in
  // preview.
  struct Case {
    bool preview;
    std::optional<std::string_view> word;
    std::optional<V4EffortSetting> expected;
  };
  const std::vector<Case> cases = {
      {false, std::nullopt, V4EffortSetting{Kind::kOfficial, 0}}, {false, "low", V4EffortSetting{Kind::kOfficial, 0}},
      {false, "high", V4EffortSetting{Kind::kOfficial, 1}},       {false, "max", V4EffortSetting{Kind::kOfficial, 2}},
      {false, "High", std::nullopt},                               {false, "medium", std::nullopt},
      {true, std::nullopt, V4EffortSetting{Kind::kPreview, 0}},    {true, "high", V4EffortSetting{Kind::kPreview, 0}},
      {true, "max", V4EffortSetting{Kind::kPreview, 1}},           {true, "low", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(v4_effort_from_word(c.preview, c.word), c.expected) << c.preview << " " << c.word.value_or("<none>");
  }
  EXPECT_EQ(v41_default_effort(), 75);
  EXPECT_EQ(v41_effort_from_word("low"), 50);
  EXPECT_EQ(v41_effort_from_word("max"), 100);
  EXPECT_EQ(v41_effort_from_word("Max"), std::nullopt);
  // The accepted range is 1 to 100 with both ends included. Values outside it are refused, not
  // clamped.
  EXPECT_EQ(v41_effort_from_int(1), 1);
  EXPECT_EQ(v41_effort_from_int(100), 100);
  EXPECT_EQ(v41_effort_from_int(0), std::nullopt);
  EXPECT_EQ(v41_effort_from_int(101), std::nullopt);
  EXPECT_EQ(v41_effort_from_int(-5), std::nullopt);
}

}  // namespace
}  // namespace wkz::deepseek
