/*
 * Holds json_nesting_depth, which finds how deeply brackets nest in a text, to the depth limit
 * that parse_json enforces. Broken text must still give a count, and within_containers must raise
 * the limit by the levels it is given.
 */
#include "core/json/nesting_depth.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json/reader.h"

namespace wkz {
namespace {

struct Case {
  std::string text;
  uint32_t depth;
};

const Case kJsonCases[] = {
    {"1", 0},
    {R"("[{")", 0},
    {"[]", 1},
    {"{}", 1},
    {"[[], {}, [[]]]", 3},
    {R"({"a": [1, {"b": []}], "c": {}})", 4},
    // Brackets inside strings, after escaped quotes and backslashes, do not count.
    {R"(["\"[[", "\\", ["]]]"]])", 2},
    {R"({"k\"}": "{{"})", 1},
};

TEST(JsonNestingDepth, CountsWhatTheReaderCounts) {
  for (const Case& c : kJsonCases) {
    EXPECT_EQ(json_nesting_depth(c.text), c.depth) << c.text;
    // The reader admits the text at exactly that depth and refuses it at one less.
    EXPECT_TRUE(parse_json(c.text, {.max_depth = c.depth}).has_value()) << c.text;
    // A scalar has depth 0, and 0 - 1 would wrap round to a huge unsigned limit instead of a
    // smaller one.
    if (c.depth > 0) {
      auto shallower = parse_json(c.text, {.max_depth = c.depth - 1});
      ASSERT_FALSE(shallower.has_value()) << c.text;
      EXPECT_EQ(shallower.error().code, JsonErrorCode::kRecursionLimitExceeded) << c.text;
    }
  }
}

TEST(JsonNestingDepth, TextThatIsNotJsonStillGetsACount) {
  EXPECT_EQ(json_nesting_depth(std::string(1'000'000, '[')), 1'000'000u);
  // Closers with no opener do not take the count below zero, so the two openers after them still
  // give 2.
  EXPECT_EQ(json_nesting_depth("]]][["), 2u);
  EXPECT_EQ(json_nesting_depth(R"(["[)"), 1u);
  EXPECT_EQ(json_nesting_depth(""), 0u);
}

TEST(JsonReadOptions, WithinContainersAddsTheirLevels) {
  constexpr JsonReadOptions kOptions = within_containers(kKeepLossyNumberText, 2);
  EXPECT_EQ(kOptions.max_depth, kJsonMaxDepth + 2);
  EXPECT_EQ(kOptions.numbers, JsonNumbers::kKeepTextWhereLossy);
  // This value uses up kJsonMaxDepth alone: two objects around it fit the two added levels, a
  // further array does not.
  const std::string value = std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']');
  EXPECT_TRUE(parse_json(R"({"a": {"b": )" + value + "}}", kOptions).has_value());
  EXPECT_FALSE(parse_json(R"({"a": {"b": [)" + value + "]}}", kOptions).has_value());
}

}  // namespace
}  // namespace wkz
