#include "chat/thinking_effort.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "chat/message.h"

namespace wkz::chat {
namespace {

TEST(ThinkingEffort, ConversionRoundsHalfToEven) {
  struct Case {
    double effort;
    uint32_t millieffort;
  };
  const Case cases[] = {
      {0.5, 500},  {0.0005, 0},  {0.0015, 2},  {0.0025, 2}, {0.1234, 123},
      {0.1235, 124}, {0.9995, 1000}, {1.0, 1000}, {0.0, 0},  {-0.0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.effort);
    auto result = effort_to_millieffort(c.effort);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, c.millieffort);
  }
}

TEST(ThinkingEffort, ConversionRefusesWithPlainDecimal) {
  const std::string prefix = "thinking effort must be a finite number in [0, 1], got ";
  struct Case {
    double effort;
    const char* shown;
  };
  const Case cases[] = {
      {1.0000000000000002, "1.0000000000000002"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {2.0, "2"},
      {1.5, "1.5"},
      {-0.25, "-0.25"},
      {-1e-7, "-0.0000001"},
      {1e20, "100000000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    auto result = effort_to_millieffort(c.effort);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), prefix + c.shown);
  }
}

TEST(ThinkingEffort, TextShowsHundredths) {
  const std::string_view prefix = kThinkingEffortPrefix;
  struct Case {
    uint32_t millieffort;
    const char* value;
  };
  const Case cases[] = {{500, "0.5"},  {1000, "1"},  {0, "0"},    {125, "0.12"}, {135, "0.14"},
                        {5, "0"},      {15, "0.02"}, {995, "1"},  {333, "0.33"}, {5000, "5"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.millieffort);
    EXPECT_EQ(thinking_effort_text(c.millieffort, prefix), std::string(prefix) + " " + c.value);
  }
}

TEST(ThinkingEffort, TextTrimsTrailingWhiteSpaceOfPrefix) {
  EXPECT_EQ(thinking_effort_text(500, "Effort:  "), "Effort: 0.5");
  EXPECT_EQ(thinking_effort_text(500, "   "), "0.5");
  EXPECT_EQ(thinking_effort_text(500, ""), "0.5");
  EXPECT_EQ(thinking_effort_text(500, "  lead"), "  lead 0.5");
  // U+3000 and U+00A0 are White_Space; U+200B is not.
  EXPECT_EQ(thinking_effort_text(500, "E:\u3000\u00a0\t"), "E: 0.5");
  EXPECT_EQ(thinking_effort_text(500, "E:\u200b"), "E:\u200b 0.5");
}

TEST(ThinkingEffort, MessageCarriesEffort) {
  auto message = thinking_effort_message(0.25);
  ASSERT_TRUE(message.has_value());
  Message expected(ContentBox(ThinkingEffort{250}), Author::of(AuthorKind::kSystem), "", MessageChannel::kMain,
                   MessageMetadata::training(0.0, false));
  EXPECT_EQ(*message, expected);

  auto refused = thinking_effort_message(1.5);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "thinking effort must be a finite number in [0, 1], got 1.5");
}

TEST(ThinkingEffort, RoundHalfEven) {
  EXPECT_EQ(round_half_even(0.5), 0.0);
  EXPECT_EQ(round_half_even(1.5), 2.0);
  EXPECT_EQ(round_half_even(2.5), 2.0);
  EXPECT_EQ(round_half_even(-2.5), -2.0);
  EXPECT_EQ(round_half_even(-1.5), -2.0);
  EXPECT_EQ(round_half_even(2.4999999999999996), 2.0);
}

}  // namespace
}  // namespace wkz::chat
