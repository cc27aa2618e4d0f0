#include "chat/tool_declaration.h"

#include <gtest/gtest.h>

namespace wkz::chat {
namespace {

TEST(ToolDeclaration, RefusesNonFiniteNumbersOutsideStrings) {
  struct Case {
    const char* json;
    const char* word;  // null: accepted
  };
  const Case cases[] = {
      {"{}", nullptr},
      {"{\"type\":\"object\",\"properties\":{\"x\":{\"default\":1.5e300}}}", nullptr},
      {"{\"d\":\"NaN Infinity -Infinity\"}", nullptr},  // inside a string
      {"{\"k\\\"NaN\":1}", nullptr},                      // escaped quote keeps the string open
      {"{\"d\":NaN}", "NaN"},
      {"{\"d\":Infinity}", "Infinity"},
      {"{\"d\":[1,-Infinity]}", "-Infinity"},
      {"{\"a\\\\\":NaN}", "NaN"},  // escaped backslash ends the string before NaN
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto result = check_json_numbers_finite(c.json);
    ASSERT_EQ(result.has_value(), c.word == nullptr);
    if (!result) {
      EXPECT_EQ(result.error().message(),
                std::string("JSON text holds the non-finite number ") + c.word + ", which is not valid JSON");
    }
  }
}

TEST(ToolDeclaration, ConstructionChecksParameters) {
  auto spec = ToolSpecJson::from_schema_json("function", "search", "Search.", "{\"type\":\"object\"}");
  ASSERT_TRUE(spec.has_value());
  EXPECT_EQ(spec->parameters, "{\"type\":\"object\"}");

  auto refused = ToolSpecJson::from_schema_json("function", "search", "Search.", "{\"maximum\":Infinity}");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "INVALID_ARGUMENT: parameters of tool `search`: JSON text holds the non-finite number Infinity, which "
            "is not valid JSON");

  // The record itself holds any text; only construction from a schema checks.
  ToolSpecJson raw{"function", "f", "", "not json"};
  EXPECT_EQ(ToolDeclareJson{{raw}}, ToolDeclareJson{{raw}});
  EXPECT_NE(ToolDeclareJson{{raw}}, ToolDeclareJson{});
}

}  // namespace
}  // namespace wkz::chat
