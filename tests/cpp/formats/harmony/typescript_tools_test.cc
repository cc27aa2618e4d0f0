/*
 * Pins the TypeScript-like namespace text that render_tool_namespace makes from tool specs whose
 * parameters are raw JSON Schema text. Tests of whole tools call render; the two large tables vary
 * one property through one_property and wrap the expected member lines with wrap. Together they
 * fix how types, optional marks, descriptions and defaults are written, and that malformed JSON is
 * an error while an unexpected schema shape falls back to a looser type.
 */
#include "formats/harmony/typescript_tools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/reader.h"

namespace wkz::harmony {
namespace {

chat::ToolSpecJson tool(std::string name, std::string description, std::string parameters) {
  return chat::ToolSpecJson{"function", std::move(name), std::move(description), std::move(parameters)};
}

std::string render(std::vector<chat::ToolSpecJson> tools) {
  auto text = render_tool_namespace(tools);
  EXPECT_TRUE(text.has_value());
  return text ? *text : std::string();
}

// The namespace text of one tool whose parameters have the single property
// `p` with schema `property`.
std::string one_property(const std::string& property, const std::string& required = "[]") {
  // Both arguments are spliced in as raw JSON, so a row can supply a schema that is not an object,
  // such as `true`, or a `required` that is not an array.
  return render({tool("f", "", R"({"type":"object","properties":{"p":)" + property + R"(},"required":)" + required +
                                   "}")});
}

// `members` brings its own commas and line breaks; nothing is added between the last member and
// the closing brace.
std::string wrap(const std::string& members) {
  return "## functions\n\nnamespace functions {\n\ntype f = (_: {\n" + members + "}) => any;\n\n} // namespace functions";
}

TEST(HarmonyTypeScriptTools, WorkedExample) {
  const std::string parameters =
      R"({"type":"object","properties":{"location":{"type":"string","description":"City name"},)"
      R"("unit":{"type":"string","enum":["c","f"],"default":"c"}},"required":["location"]})";
  // A name in `required` loses its question mark. The comma after a default is part of the comment
  // text, in addition to the one that ends the type.
  EXPECT_EQ(render({tool("get_weather", "Get the weather", parameters)}),
            "## functions\n"
            "\n"
            "namespace functions {\n"
            "\n"
            "// Get the weather\n"
            "type get_weather = (_: {\n"
            "// City name\n"
            "location: string,\n"
            "unit?: \"c\" | \"f\", // default: c,\n"
            "}) => any;\n"
            "\n"
            "} // namespace functions");
}

TEST(HarmonyTypeScriptTools, ToolsWithoutPropertiesAndDescriptions) {
  // Four shapes count as having no properties: the key is absent, it is an empty object, the
  // parameters are an array, or `properties` is an array. In a description of two lines just the
  // first gets the comment slashes.
  EXPECT_EQ(render({tool("a", "", R"({"type":"object"})"), tool("b", "two\nlines", R"({"properties":{}})"),
                    tool("c", "", R"([1,2])"), tool("d", "", R"({"properties":[1]})")}),
            "## functions\n\nnamespace functions {\n\n"
            "type a = () => any;\n\n"
            "// two\nlines\ntype b = () => any;\n\n"
            "type c = () => any;\n\n"
            "type d = () => any;\n\n"
            "} // namespace functions");
}

TEST(HarmonyTypeScriptTools, PropertyTypes) {
  struct Case {
    std::string property;
    std::string line;
  };
  // Members of a nested object put this between name and type: colon, space, line break and 16
  // spaces. It counts toward the 50-byte limit on array item types: a 21-character name gives 2 +
  // 21 + 1 + 19 + 6 + 1 = 50 bytes and is kept, while one more character turns the item type into
  // any.
  const std::string pad = ": \n                ";
  // `nullable` must be the JSON value true and takes effect on strings and arrays, not on numbers
  // or booleans. A list of types copies its names, so "integer" stays integer there but becomes
  // number as a single type; entries that are not strings are skipped. `oneOf` wins over a single
  // type or an empty list, but a non-empty list wins over `oneOf`. An object beside another
  // alternative makes the whole union any.
  const std::vector<Case> cases = {
      {R"({"type":"string"})", "p?: string,\n"},
      {R"({"type":"string","nullable":true})", "p?: string | null,\n"},
      {R"({"type":"string","nullable":"yes"})", "p?: string,\n"},
      {R"({"type":"number","nullable":true})", "p?: number,\n"},
      {R"({"type":"integer"})", "p?: number,\n"},
      {R"({"type":"boolean","nullable":true})", "p?: boolean,\n"},
      {R"({"type":"null"})", "p?: any,\n"},
      {R"({"type":["string","null"]})", "p?: string | null,\n"},
      {R"({"type":["integer","null"]})", "p?: integer | null,\n"},
      {R"({"type":["string",3,"null"],"nullable":true})", "p?: string | null,\n"},
      {R"({"type":[],"oneOf":[{"type":"string"}]})", "p?: string,\n"},
      {R"({"type":[]})", "p?: any,\n"},
      {R"({"type":5})", "p?: any,\n"},
      {R"({"anyOf":[{"type":"string"}]})", "p?: any,\n"},
      {R"(true)", "p?: any,\n"},
      {R"({"type":"string","enum":["a","b\"c"]})", "p?: \"a\" | \"b\"c\",\n"},
      {R"({"type":"string","enum":[1,2],"nullable":true})", "p?: \"\",\n"},
      {R"({"type":"string","enum":"a"})", "p?: string,\n"},
      {R"({"type":"array"})", "p?: any[],\n"},
      {R"({"type":"array","items":null,"nullable":true})", "p?: any[] | null,\n"},
      {R"({"type":"array","items":{"type":"integer"}})", "p?: number[],\n"},
      {R"({"type":"array","items":{"type":"number"},"nullable":true})", "p?: number[] | null,\n"},
      {R"({"type":"array","items":{"type":"string"}})", "p?: string[],\n"},
      {R"({"type":"array","items":{"type":"boolean"}})", "p?: boolean[],\n"},
      {R"({"type":"array","items":{"type":"object"}})", "p?: object[],\n"},
      {R"({"type":"array","items":{"type":"array","items":{"type":"string"}}})", "p?: string[][],\n"},
      {R"({"type":"array","items":{"oneOf":[{"type":"object"},{"type":"object"}]}})", "p?: any[],\n"},
      {R"({"type":"array","items":"x"})", "p?: any[],\n"},
      // The item type text of 50 bytes is kept, one of 51 bytes is not.
      {R"({"type":"array","items":{"type":"object","properties":{"k23456789012345678901":{"type":"string"}}}})",
       "p?: {\nk23456789012345678901?" + pad + "string}[],\n"},
      {R"({"type":"array","items":{"type":"object","properties":{"k234567890123456789012":{"type":"string"}}}})",
       "p?: any[],\n"},
      {R"({"type":"object"})", "p?: object,\n"},
      {R"({"type":"object","properties":{"a":{"type":"string","description":"ignored","default":"x"},)"
       R"("b":{"type":"integer"}},"required":["b"]})",
       "p?: {\na?" + pad + "string, b" + pad + "number},\n"},
      {R"({"oneOf":[{"type":"string"}]})", "p?: string,\n"},
      {R"({"oneOf":[]})", "p?: ,\n"},
      {R"({"oneOf":[{"type":"object"},{"type":"string"}]})", "p?: any,\n"},
      {R"({"oneOf":[{"type":"object"}]})", "p?: object,\n"},
      {R"({"oneOf":[{"type":"string","description":"s","default":"q"},{"type":"number"}]})",
       "p?: string// s\n// default: \"q\" | \nnumber,\n"},
      {R"({"type":"string","oneOf":[{"type":"number"}]})", "p?: number,\n"},
      {R"({"type":["boolean"],"oneOf":[{"type":"number"}]})", "p?: boolean,\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.property);
    EXPECT_EQ(one_property(c.property), wrap(c.line));
  }
}

TEST(HarmonyTypeScriptTools, RequiredDescriptionsAndDefaults) {
  struct Case {
    std::string property;
    std::string required;
    std::string lines;
  };
  // `required` must be an array, and entries other than strings are passed over. A default is
  // written as compact JSON, so a string keeps its quotes, except that a string default beside a
  // string `enum` or a `oneOf` is written bare. An explicit null still counts as a default.
  const std::vector<Case> cases = {
      {R"({"type":"string"})", R"(["p"])", "p: string,\n"},
      {R"({"type":"string"})", R"(["q", 1, "p"])", "p: string,\n"},
      {R"({"type":"string"})", R"("p")", "p?: string,\n"},
      {R"({"type":"string","description":"Line one\nline two"})", "[]", "// Line one\nline two\np?: string,\n"},
      {R"({"type":"string","description":7})", "[]", "p?: string,\n"},
      {R"({"type":"string","default":"c"})", "[]", "p?: string, // default: \"c\",\n"},
      {R"({"type":"string","enum":["c"],"default":"c"})", "[]", "p?: \"c\", // default: c,\n"},
      {R"({"type":"integer","enum":[1,2],"default":2})", "[]", "p?: number, // default: 2,\n"},
      {R"({"type":"integer","default":3.5})", "[]", "p?: number, // default: 3.5,\n"},
      {R"({"type":"string","default":null})", "[]", "p?: string, // default: null,\n"},
      {R"({"type":"object","default":{"a":[1,"é"]}})", "[]", "p?: object, // default: {\"a\":[1,\"é\"]},\n"},
      {R"({"oneOf":[{"type":"string"},{"type":"number"}],"default":"z"})", "[]",
       "p?: string | \nnumber// default: z,\n"},
      {R"({"oneOf":[{"type":"string"}],"default":[1]})", "[]", "p?: string// default: [1],\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.property);
    EXPECT_EQ(one_property(c.property, c.required), wrap(c.lines));
  }
}

// Here z stays ahead of a, so members are neither sorted by name nor grouped by being required.
TEST(HarmonyTypeScriptTools, PropertiesKeepDocumentOrder) {
  EXPECT_EQ(render({tool("f", "", R"({"properties":{"z":{"type":"string"},"a":{"type":"number"}},"required":["a"]})")}),
            wrap("z?: string,\na: number,\n"));
}

TEST(HarmonyTypeScriptTools, InvalidParametersFailTheWholeText) {
  const std::vector<chat::ToolSpecJson> tools = {tool("ok", "", R"({"type":"object"})"), tool("bad", "", "{\"a\":")};
  auto text = render_tool_namespace(tools);
  ASSERT_FALSE(text.has_value());
  // The second schema stops after its colon, so the parser's end-of-input error must come through.
  // The valid first tool does not yield partial text.
  EXPECT_TRUE(text.error().is_eof());
  // Empty parameter text is an error too; it is not read as a tool without parameters.
  EXPECT_FALSE(render_tool_namespace(std::vector{tool("empty", "", "")}).has_value());
}

}  // namespace
}  // namespace wkz::harmony
