/*
 * Pins the exact text in which a tool declaration is written. Schemas have their members sorted by
 * a rank of key names at every depth, while plain values keep the order in which they were stored,
 * and the tool line combines a name, a description and a sorted schema into one JSON object. Whole
 * strings are compared, so the spaces after commas and colons, the escapes and the spelling of
 * numbers are all part of what is fixed.
 */
#include "formats/glm/tool_schema_text.h"

#include <string>

#include <gtest/gtest.h>

#include "core/json/reader.h"

namespace wkz::glm {
namespace {

// Input that does not parse is recorded as a test failure, and a default value comes back so that
// the caller can go on.
JsonValue json(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : JsonValue();
}

// `parameters` is raw JSON text and is not checked here, which lets the failure test pass in
// broken text. The name is fixed to "f", as the expected lines show.
chat::ToolSpecJson spec(std::string parameters, std::string description = "d") {
  return chat::ToolSpecJson{"function", "f", std::move(description), std::move(parameters)};
}

// The listed keywords rank from 0 to 10 and the other names tested share 11. Matching is exact and
// respects case, so "Type" and "types" count as unknown.
TEST(GlmToolSchemaTextTest, SchemaKeyRanks) {
  const std::pair<std::string_view, int> cases[] = {
      {"type", 0},    {"description", 1},          {"properties", 2}, {"required", 3}, {"items", 4},
      {"enum", 5},    {"additionalProperties", 6}, {"default", 7},    {"anyOf", 8},    {"oneOf", 9},
      {"allOf", 10},  {"Type", 11},                {"types", 11},     {"", 11},        {"$ref", 11}};
  for (const auto& [key, rank] : cases) EXPECT_EQ(schema_key_rank(key), rank) << key;
}

// Members of equal rank are ordered by name: "a", "ab" and "b" all rank 11 and come out in that
// order. Arrays are not sorted, since their order carries meaning.
TEST(GlmToolSchemaTextTest, SchemaTextOrdersMembersAtEveryDepth) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"required":["a"],"properties":{},"type":"object"})",
       R"({"type": "object", "properties": {}, "required": ["a"]})"},
      {R"({"zeta":1,"additionalProperties":false})", R"({"additionalProperties": false, "zeta": 1})"},
      {R"({"b":1,"a":2,"ab":3})", R"({"a": 2, "ab": 3, "b": 1})"},
      // Parameter names are ordered by the same rule: "type" and "description"
      // move to the front of "properties".
      {R"({"properties":{"z":{"type":"string"},"description":{"type":"string"},"type":{"type":"integer"}}})",
       R"({"properties": {"type": {"type": "integer"}, "description": {"type": "string"}, "z": {"type": "string"}}})"},
      {R"({"items":{"enum":[1,2],"type":"integer","b":null}})",
       R"({"items": {"type": "integer", "enum": [1, 2], "b": null}})"},
      {R"({"allOf":[],"oneOf":[],"anyOf":[],"default":{},"enum":[]})",
       R"({"enum": [], "default": {}, "anyOf": [], "oneOf": [], "allOf": []})"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(schema_text(json(input)), expected) << input;
}

TEST(GlmToolSchemaTextTest, ScalarsAndStrings) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"10.50", "10.5"},
      {"3", "3"},
      {"-7", "-7"},
      {"1.0", "1.0"},
      {"1e3", "1000.0"},
      {"true", "true"},
      {"null", "null"},
      {R"("line\nbreak")", R"("line\nbreak")"},
      {R"("Grüße \u00e9 😀")", "\"Grüße é 😀\""},
      {R"("q\"b\\s\/\u001f\t")", R"("q\"b\\s/\u001f\t")"},
      {"[]", "[]"},
      {"{}", "{}"},
  };
  for (const auto& [input, expected] : cases) {
    // The two writers differ in member order alone, so a value without members must give the same
    // text from both.
    EXPECT_EQ(schema_text(json(input)), expected) << input;
    EXPECT_EQ(value_text(json(input)), expected) << input;
  }
}

// schema_text would move "a" ahead of "b" and "x" ahead of "y"; here both pairs stay as stored,
// also inside an array.
TEST(GlmToolSchemaTextTest, ValueTextKeepsStoredOrder) {
  EXPECT_EQ(value_text(json(R"({"b":1,"a":{"type":2,"description":[1.50,{"y":0,"x":1}]}})")),
            R"({"b": 1, "a": {"type": 2, "description": [1.5, {"y": 0, "x": 1}]}})");
}

// The line break in the description is a real one on input and an escape in the result, so the
// declaration stays on a single line.
TEST(GlmToolSchemaTextTest, ToolLine) {
  EXPECT_EQ(*glm_tool_line(spec(R"({"required":["q"],"properties":{"q":{"type":"string"}},"type":"object"})",
                                "Search\nthe wéb")),
            R"({"name": "f", "description": "Search\nthe wéb", "parameters": {"type": "object", "properties": {"q": {"type": "string"}}, "required": ["q"]}})");
  // Empty parameters text stands for an empty object; the type name is not written.
  chat::ToolSpecJson odd{"my_type_name", "g\"x", "", ""};
  EXPECT_EQ(*glm_tool_line(odd), R"({"name": "g\"x", "description": "", "parameters": {}})");
  // White space around the JSON value is accepted and does not reach the output.
  EXPECT_EQ(*glm_tool_line(spec(" \n{} \t")), R"({"name": "f", "description": "d", "parameters": {}})");
}

// Columns count from 1: in "{} x" the stray x is the fourth character, and "nope" departs from
// null at its second.
TEST(GlmToolSchemaTextTest, ParametersThatAreNotOneJsonValueFail) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{", "JSON serialization failed: EOF while parsing an object at line 1 column 1"},
      {"{} x", "JSON serialization failed: trailing characters at line 1 column 4"},
      {"nope", "JSON serialization failed: expected ident at line 1 column 2"},
  };
  for (const auto& [parameters, text] : cases) {
    auto line = glm_tool_line(spec(std::string(parameters)));
    ASSERT_FALSE(line.has_value()) << parameters;
    EXPECT_EQ(line.error().kind(), chat::RenderError::Kind::kJsonError);
    EXPECT_EQ(line.error().to_string(), text) << parameters;
  }
}

}  // namespace
}  // namespace wkz::glm
