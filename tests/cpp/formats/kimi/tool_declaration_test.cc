/*
 * Checks the JSON text that kimi_tool_declaration_json writes for a list of tools. A table pairs
 * tool specs with the exact expected string, because key order, blanks and escapes all matter in
 * the prompt; a second test checks which error comes back when several tools have unreadable
 * parameters.
 */
#include "formats/kimi/tool_declaration.h"

#include <gtest/gtest.h>

namespace wkz::kimi {
namespace {

// Takes the type name last so that it can default to "function", while ToolSpecJson is initialized
// with it first.
chat::ToolSpecJson spec(std::string name, std::string description, std::string parameters,
                        std::string type_name = "function") {
  return chat::ToolSpecJson{std::move(type_name), std::move(name), std::move(description), std::move(parameters)};
}

TEST(KimiToolDeclaration, Table) {
  struct Case {
    std::string name;
    std::vector<chat::ToolSpecJson> specs;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"keys sorted at every depth, no blanks",
       {spec("get_weather", "Weather",
             R"({"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]})")},
       R"([{"function":{"description":"Weather","name":"get_weather","parameters":{"properties":{"city":{"type":"string"}},"required":["city"],"type":"object"}},"type":"function"}])"},
      {"tools keep their order; arrays keep theirs and their objects are sorted",
       {spec("z", "", R"({"anyOf":[{"type":"string","enum":["b","a"]},{"b":1,"a":2}],"required":["y","x"]})"),
        spec("a", "", "{}")},
       R"([{"function":{"description":"","name":"z","parameters":{"anyOf":[{"enum":["b","a"],"type":"string"},{"a":2,"b":1}],"required":["y","x"]}},"type":"function"},{"function":{"description":"","name":"a","parameters":{}},"type":"function"}])"},
      {"non-ASCII written as it is; escapes as the compact writer writes them",
       {spec("météo", "Wetter \"heute\"\n", R"({"description":"\u00e9t\u00e9"})")},
       "[{\"function\":{\"description\":\"Wetter \\\"heute\\\"\\n\",\"name\":\"météo\",\"parameters\":{"
       "\"description\":\"été\"}},\"type\":\"function\"}]"},
      {"null parameters and any type name",
       {spec("f", "d", " null ", "custom")},
       R"([{"function":{"description":"d","name":"f","parameters":null},"type":"custom"}])"},
      {"keys compared as bytes, a prefix first",
       {spec("f", "", R"({"ab":1,"a":2,"B":3,"é":4,"z":5})")},
       R"([{"function":{"description":"","name":"f","parameters":{"B":3,"a":2,"ab":1,"z":5,"é":4}},"type":"function"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = kimi_tool_declaration_json(c.specs);
    ASSERT_TRUE(text.has_value()) << text.error().to_string();
    // Compared as text, not as parsed JSON, which would hide a change in order or spacing. In byte
    // order "B" (0x42) comes before "a" (0x61), and "é" (first byte 0xC3 in UTF-8) after "z"
    // (0x7A).
    EXPECT_EQ(*text, c.expected);
  }
}

TEST(KimiToolDeclaration, FirstInvalidParametersFail) {
  // The second and third specs are both invalid. Column 6 is the closing brace of {"a":}, where a
  // value is missing; the empty text of the third has no such column, so the message shows that
  // the earlier one is reported.
  const std::vector<chat::ToolSpecJson> specs = {spec("ok", "", "{}"), spec("bad", "", "{\"a\":}"),
                                                 spec("worse", "", "")};
  auto text = kimi_tool_declaration_json(specs);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().kind(), chat::RenderError::Kind::kJsonError);
  EXPECT_EQ(text.error().to_string(), "JSON serialization failed: expected value at line 1 column 6");
}

}  // namespace
}  // namespace wkz::kimi
