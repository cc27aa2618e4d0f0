/*
 * Checks the JSON text of tool declarations and tool calls, and the reading of a call body back
 * into a call. Rendering takes parameters and arguments as JSON text and writes them in a normal
 * form, compared character by character because the text becomes tokens. Parsing keeps the order
 * found in the document and sorts its refusals into missing, mistyped, invalid, cut short or
 * malformed. The last tests join both directions and check that their depth limits fit together.
 */
#include "formats/v0/tool_json.h"

#include <gtest/gtest.h>

#include "core/json/reader.h"

namespace wkz::v0 {
namespace {

// Parameters are passed as raw JSON text, so a test can supply empty or broken input.
chat::ToolSpecJson spec(std::string parameters, std::string name = "f") {
  return chat::ToolSpecJson{"function", std::move(name), "d", std::move(parameters)};
}

TEST(V0ToolDeclaration, ExactTexts) {
  struct Case {
    std::vector<chat::ToolSpecJson> specs;
    std::string expected;
  };
  // The tool's own keys are sorted like the nested ones: description, name, parameters, type.
  // Empty parameters become {}, and blanks around " [1] " are dropped. A -0 is the integer that
  // doesn't stay one: it is written -0.0, which keeps its sign.
  const Case cases[] = {
      {{}, "[]"},
      {{spec("")}, R"([{"description":"d","name":"f","parameters":{},"type":"function"}])"},
      // Keys sorted at every depth; arrays keep their order.
      {{spec(R"({"type":"object","properties":{"b":{},"a":{"enum":[3,1]}}})")},
       R"([{"description":"d","name":"f","parameters":{"properties":{"a":{"enum":[3,1]},"b":{}},"type":"object"},"type":"function"}])"},
      // Declaration floats carry a signed exponent; integers stay integers.
      {{spec(R"({"big":1e16,"small":1e-7,"x":0.5,"n":10000000000000000,"neg":-0})")},
       R"([{"description":"d","name":"f","parameters":{"big":1e+16,"n":10000000000000000,"neg":-0.0,"small":1e-7,"x":0.5},"type":"function"}])"},
      // Strings: non-ASCII and "/" unchanged, controls escaped.
      {{chat::ToolSpecJson{"function", "a/é", "tab\tq\"", " [1] "}},
       "[{\"description\":\"tab\\tq\\\"\",\"name\":\"a/é\",\"parameters\":[1],\"type\":\"function\"}]"},
      {{spec(""), spec("", "g")},
       R"([{"description":"d","name":"f","parameters":{},"type":"function"},{"description":"d","name":"g","parameters":{},"type":"function"}])"},
  };
  for (const Case& c : cases) {
    auto text = v0_tool_declaration_json(c.specs);
    ASSERT_TRUE(text.has_value()) << c.expected;
    EXPECT_EQ(*text, c.expected);
  }
}

TEST(V0ToolDeclaration, UnreadableParameters) {
  // The text breaks off after its fifth character, where a value should start; hence column 5 in
  // the error.
  std::vector<chat::ToolSpecJson> specs = {spec("{\"a\":")};
  auto text = v0_tool_declaration_json(specs);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().to_string(),
            "Tokenizer encoding failed: failed to parse tool spec parameters JSON: EOF while parsing a value at line 1 "
            "column 5");
}

TEST(V0ToolCall, ExactTexts) {
  struct Case {
    std::vector<chat::ToolArg> args;
    std::string expected;
  };
  const Case cases[] = {
      {{}, R"({"name":"get","args":{}})"},
      {{{"b", "2"}, {"a", R"({"y": 1, "x": 2})"}}, R"({"name":"get","args":{"a":{"y":1,"x":2},"b":2}})"},
      // Argument floats: exponent signed only when negative.
      {{{"x", "1e16"}, {"y", "1E-7"}, {"z", "2.50"}}, R"({"name":"get","args":{"x":1e16,"y":1e-7,"z":2.5}})"},
      {{{"s", "\"\\u00e9\\/\""}}, R"({"name":"get","args":{"s":"é/"}})"},
  };
  for (const Case& c : cases) {
    chat::InvokeTool call;
    call.name = "get";
    call.args = c.args;
    auto text = v0_tool_call_json(call);
    ASSERT_TRUE(text.has_value()) << c.expected;
    EXPECT_EQ(*text, c.expected);
  }
}

TEST(V0ToolCall, UnreadableArgument) {
  chat::InvokeTool call;
  call.name = "get";
  // The n starts like null, and the o at column 2 breaks it. The column counts within the
  // argument's own text, not within the call.
  call.args = {{"a", "nope"}};
  auto text = v0_tool_call_json(call);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().to_string(),
            "Tokenizer encoding failed: failed to parse JSON value for arg a: expected ident at line 1 column 2");
}

TEST(V0ToolCallParse, ReadsArgumentsInDocumentOrder) {
  // The body ends with a newline, which must be accepted.
  auto call = parse_invoke_tool_json(R"({"name":"get","args":{"b":2,"a":"x","c":{"q":1,"p":[1.0,1e16]}}})" "\n");
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->name, "get");
  // Values come back as compact JSON text: the string keeps its quotes, and 1.0 and 1e16 keep
  // their spelling. Neither the arguments nor the keys inside c are sorted.
  EXPECT_EQ(call->args, (std::vector<chat::ToolArg>{{"b", "2"}, {"a", "\"x\""}, {"c", R"({"q":1,"p":[1.0,1e16]})"}}));
  EXPECT_FALSE(call->tool_call_id.has_value());
  EXPECT_FALSE(call->text.has_value());
  EXPECT_FALSE(call->headerless);

  // args may come before name, with blanks around the object.
  auto empty = parse_invoke_tool_json(R"( {"args":{},"name":"get"} )");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->args.empty());

  // Below the arguments object a repeated key keeps its place and takes the
  // last value.
  auto nested = parse_invoke_tool_json(R"({"name":"get","args":{"a":{"k":1,"j":0,"k":2}}})");
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(nested->args[0].value, R"({"k":2,"j":0})");
}

TEST(V0ToolCallParse, FailureTable) {
  struct Case {
    std::string body;
    std::string text;  // ParseFailure::to_string without sampled tokens
  };
  // A null field counts as missing, while another wrong type is reported as such. Repeating name
  // or args makes the payload itself wrong, whereas a repeated argument is reported by name, the
  // first one when several repeat. With both id and extra present, the error names extra. Input
  // that ends too early is json_incomplete; text after a full object is json_syntax, at the column
  // of that text, here the x at 25.
  const Case cases[] = {
      {R"({"name":"get"})", "Error: tool_schema_missing_field\nDetail: missing field: args"},
      {R"({"name":"get","args":null})", "Error: tool_schema_missing_field\nDetail: missing field: args"},
      {R"({"name":"get","args":[]})", "Error: tool_schema_wrong_type\nDetail: args should be dictionary"},
      {R"([1])", "Error: tool_schema_wrong_type\nDetail: payload should be dictionary"},
      {R"("x")", "Error: tool_schema_wrong_type\nDetail: payload should be dictionary"},
      {R"({"name":"a","name":"b","args":{}})", "Error: tool_schema_wrong_type\nDetail: payload should be dictionary"},
      {R"({"name":"a","args":{},"args":{}})", "Error: tool_schema_wrong_type\nDetail: payload should be dictionary"},
      {R"({"name":"get","args":{},"id":"1","extra":0})", "unsupported tool-call field `extra`"},
      {R"({"args":{}})", "Error: tool_schema_missing_field\nDetail: missing field: name"},
      {R"({"name":null,"args":{}})", "Error: tool_schema_missing_field\nDetail: missing field: name"},
      {R"({"name":1,"args":{}})", "Error: tool_schema_wrong_type\nDetail: name should be string"},
      {R"({"name":"get","args":{"a":1,"a":2,"b":1,"b":2}})",
       "Error: tool_schema_invalid_value\nDetail: invalid args.a: duplicate argument name"},
      {R"({"name":"","args":{}})", "Error: tool_schema_invalid_value\nDetail: invalid name: structured tool name must not be empty"},
      {R"({"name":"get","args":{"a":1)", "Error: json_incomplete\nDetail: EOF while parsing an object at line 1 column 27"},
      {R"({"name":"get","args":{"a":"x)", "Error: json_incomplete\nDetail: EOF while parsing a string at line 1 column 28"},
      {R"({"name":"get","args":{}}x)", "Error: json_syntax\nDetail: trailing characters at line 1 column 25"},
      {"", "Error: json_incomplete\nDetail: EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    auto call = parse_invoke_tool_json(c.body);
    ASSERT_FALSE(call.has_value()) << c.body;
    EXPECT_EQ(call.error().to_string(), c.text) << c.body;
    // This function sees text and not ids, so it has none to attach. The token parser's failure
    // for a body without args does carry them.
    EXPECT_TRUE(call.error().sampled_tokens.empty());
  }
}

TEST(V0ToolCallParse, NestingBudget) {
  // Builds a call whose argument is depth nested arrays; a depth of 2 gives [[]].
  auto nested = [](int depth) {
    std::string value(depth, '[');
    value += std::string(depth, ']');
    return R"({"name":"get","args":{"a":)" + value + "}}";
  };
  // An argument may nest as deeply as the renderer reads one, inside the two
  // levels the body object and the arguments object take.
  EXPECT_TRUE(parse_invoke_tool_json(nested(kJsonMaxDepth)).has_value());
  auto deep = parse_invoke_tool_json(nested(kJsonMaxDepth + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().to_string().find("recursion limit exceeded"), std::string::npos);
}

// The deepest argument that renders must also be readable. If the parser counted the two enclosing
// objects against the same limit, such a call could be written but not read back.
TEST(V0ToolCall, DeepestRenderedArgumentParsesBack) {
  chat::InvokeTool call;
  call.name = "get";
  call.args = {{"a", std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']')}};
  auto text = v0_tool_call_json(call);
  ASSERT_TRUE(text.has_value());
  auto parsed = parse_invoke_tool_json(*text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
  EXPECT_EQ(parsed->args, call.args);
  // One more pair of brackets passes the limit, and the renderer refuses it too.
  call.args[0].value = "[" + call.args[0].value + "]";
  EXPECT_FALSE(v0_tool_call_json(call).has_value());
}

TEST(V0ToolCall, RenderedBodyParsesBackSorted) {
  chat::InvokeTool call;
  call.name = "look up";
  call.args = {{"zeta", "[1, 2.0, \"é\"]"}, {"alpha", "{\"b\": null, \"a\": true}"}, {"mid", "-12"}};
  auto text = v0_tool_call_json(call);
  ASSERT_TRUE(text.has_value());
  auto parsed = parse_invoke_tool_json(*text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->name, "look up");
  // Sorted by name, with the blanks between values gone. The order comes from rendering, since the
  // parser keeps what it finds; 2.0 is still a float after both steps.
  EXPECT_EQ(parsed->args, (std::vector<chat::ToolArg>{
                              {"alpha", R"({"b":null,"a":true})"}, {"mid", "-12"}, {"zeta", R"([1,2.0,"é"])"}}));
}

}  // namespace
}  // namespace wkz::v0
