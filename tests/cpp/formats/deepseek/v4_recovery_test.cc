/*
 * Checks how one tool call is recovered from DeepSeek V4 text whose markup is broken or
 * incomplete. A table feeds text, dialect, thinking mode and declared tools to
 * recover_v4_tool_call, and describe flattens the outcome into one line, so a failing row shows a
 * readable difference. Further tests go straight to the layers beneath, which match property names
 * loosely and run patterns over Unicode text. The last test times the recovery on long inputs full
 * of openers and attributes that lead to no argument.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "core/json/reader.h"
#include "formats/deepseek/v4_pattern.h"
#include "formats/deepseek/v4_recovery.h"

namespace wkz::deepseek {
namespace {

// The bars are full-width characters and the word separators are U+2581, not ASCII; retyped in
// ASCII, the token would no longer match. The table's "no end of sentence" row shows that text
// lacking this token recovers nothing.
const std::string kEos = "<｜end▁of▁sentence｜>";

// A schema that fails to parse is reported through EXPECT, since ASSERT cannot be used in a
// function returning a value; the tool then gets a default JsonValue and the test runs on.
DeclaredTool tool(std::string name, std::string_view parameters) {
  auto parsed = parse_json(parameters);
  EXPECT_TRUE(parsed) << parameters;
  return DeclaredTool{std::move(name), parsed ? std::move(*parsed) : JsonValue()};
}

// Gives "nothing" for an empty result, otherwise "[thinking|content] name(arg=value ...)". Values
// pass through parameter_value_json, so a string keeps its quotes and other JSON does not: n="42"
// and n=42 are different outcomes, and the schema rows depend on that.
std::string describe(const std::optional<RecoveryResult>& result) {
  if (!result) return "nothing";
  std::string out = "[" + result->thinking + "|" + result->content + "] ";
  // Recovery folds its findings into one call, even when the text holds two invokes.
  EXPECT_EQ(result->tool_calls.size(), 1u);
  const RecoveryToolCall& call = result->tool_calls.front();
  out += call.name + "(";
  for (size_t i = 0; i < call.parameters.size(); ++i) {
    const chat::ToolArg arg = parameter_value_json(call.parameters[i]);
    out += (i ? " " : "") + arg.name + "=" + arg.value;
  }
  return out + ")";
}

TEST(DeepSeekV4Recovery, Table) {
  // The "ok" ahead of the calls marker comes back as content, which is why rows built on this
  // opening expect "[|ok]". Neither this string nor weather_close ever closes the calls block.
  const std::string weather_open = "ok<｜DSML｜tool_calls>\n<｜DSML｜invoke name=\"get_weather\">\n";
  const std::string weather_close = "\n</｜DSML｜invoke>" + kEos;
  const std::string city_string = R"({"properties":{"city":{"type":"string"}}})";
  struct Case {
    const char* label;
    std::string text;
    // nullopt stands for no declarations at all: names are then kept as written, and a value
    // without a string flag is read as a string.
    std::optional<std::vector<DeclaredTool>> tools;
    std::string expected;
    // The two trailing defaults let most rows stop after the expected text. Rows are initialized
    // by position, so one that sets the dialect must also spell out the thinking flag.
    bool thinking = false;
    DsmlDialect dialect = DsmlDialect::kV4;
  };
  // Tool choice counts matching properties. With elements a, b, c and d, tool "two" matches a and
  // b, "three" matches c and d; the 2:2 tie goes to the later tool, and a and b are dropped
  // because "three" does not declare them. In the row about property order, b starts at its first
  // opener, skipping the stray closer before it, and runs to the parameter closer, giving "2<b>3";
  // the second a element is ignored, and a is listed first because the schema lists it first.
  const std::vector<Case> cases = {
      {"parameter without DSML token, no schema",
       weather_open + "<parameter name=\"city\">Paris</parameter>" + weather_close, std::nullopt,
       "[|ok] get_weather(city=\"Paris\")"},
      {"string schema", weather_open + "<parameter name=\"city\">Paris</parameter>" + weather_close,
       std::vector{tool("get_weather", city_string)}, "[|ok] get_weather(city=\"Paris\")"},
      {"capital parameter word and loose name",
       weather_open + "<Parameter name=\"City\">Paris</Parameter>" + weather_close,
       std::vector{tool("get_weather", city_string)}, "[|ok] get_weather(city=\"Paris\")"},
      {"underscores and case",
       weather_open + "<parameter name=\"MaxResults\" string=\"false\">5</parameter>" + weather_close,
       std::vector{tool("get_weather", R"({"properties":{"max_results":{"type":"integer"}}})")},
       "[|ok] get_weather(max_results=5)"},
      {"ambiguous loose name stays as written",
       weather_open + "<parameter name=\"MAXRESULTS\">5</parameter>" + weather_close,
       std::vector{tool("get_weather", R"({"properties":{"max_results":{},"maxresults":{}}})")},
       "[|ok] get_weather(MAXRESULTS=\"5\")"},
      {"integer schema reads the value as JSON", weather_open + "<parameter name=\"n\">42</parameter>" + weather_close,
       std::vector{tool("get_weather", R"({"properties":{"n":{"type":"integer"}}})")}, "[|ok] get_weather(n=42)"},
      {"integer schema, text value", weather_open + "<parameter name=\"n\">forty-two</parameter>" + weather_close,
       std::vector{tool("get_weather", R"({"properties":{"n":{"type":"integer"}}})")},
       "[|ok] get_weather(n=\"forty-two\")"},
      {"string flag wins over the schema",
       weather_open + "<parameter name=\"n\" string=\"true\">42</parameter>" + weather_close,
       std::vector{tool("get_weather", R"({"properties":{"n":{"type":"integer"}}})")}, "[|ok] get_weather(n=\"42\")"},
      {"element named after the property", weather_open + "<city>Paris</city>" + weather_close,
       std::vector{tool("get_weather", city_string)}, "[|ok] get_weather(city=\"Paris\")"},
      {"element closed by a parameter tag", weather_open + "<city>Paris</｜DSML｜parameter>" + weather_close,
       std::vector{tool("get_weather", city_string)}, "[|ok] get_weather(city=\"Paris\")"},
      {"elements in the order of the properties, each from its first opener to the first closer after it",
       weather_open + "</b><b>2<b>3</parameter></b><a>1</a><a>0</a>" + weather_close,
       std::vector{tool("get_weather", R"({"properties":{"a":{"type":"integer"},"b":{}}})")},
       "[|ok] get_weather(a=1 b=\"2<b>3\")"},
      {"elements of names holding < and >", weather_open + "<a<b>1</a<b><x>y>2</parameter>" + weather_close,
       std::vector{tool("get_weather", R"({"properties":{"x>y":{},"a<b":{},"a":{}}})")},
       "[|ok] get_weather(x>y=\"2\" a<b=\"1\")"},
      {"tool chosen by a property holding <, the later tool winning a tie",
       "<｜DSML｜tool_calls>\n<a<b>1</a<b><c>2</c>" + kEos,
       std::vector{tool("one", R"({"properties":{"a<b":{}}})"), tool("two", R"({"properties":{"c":{}}})"),
                   tool("three", R"({"properties":{"d":{}}})")},
       "[|] two(c=\"2\")"},
      {"attributes", "<｜DSML｜tool_calls>\n<｜DSML｜invoke name=\"run\" command=\"ls -la\"/>" + kEos,
       std::vector{tool("run", R"({"properties":{"command":{"type":"string"}}})")}, "[|] run(command=\"ls -la\")"},
      {"empty command attribute", "<｜DSML｜tool_calls>\n<｜DSML｜invoke name=\"shell\" cmd=\"\" pwd </x>" + kEos,
       std::vector{tool("shell", R"({"properties":{"command":{}}})")}, "[|] shell(command=\"pwd\")"},
      {"empty command attribute keeps a >", "<｜DSML｜tool_calls>\n<｜DSML｜invoke name=\"shell\" cmd=\"\">pwd</x>" + kEos,
       std::vector{tool("shell", R"({"properties":{"command":{}}})")}, "[|] shell(command=\">pwd\")"},
      {"tool chosen by its properties",
       "<｜DSML｜tool_calls>\n<a>1</a><b>2</b><c>3</c><d>4</d>" + kEos,
       std::vector{tool("one", R"({"properties":{"x":{}}})"), tool("two", R"({"properties":{"a":{},"b":{}}})"),
                   tool("three", R"({"properties":{"c":{},"d":{}}})")},
       "[|] three(c=\"3\" d=\"4\")"},
      {"no tool scores", "<｜DSML｜tool_calls>\n<z>1</z>" + kEos,
       std::vector{tool("one", R"({"properties":{"x":{}}})"), tool("two", R"({"properties":{"y":{}}})")},
       "nothing"},
      {"the only declared tool", "<｜DSML｜tool_calls>\n<x>1</x>" + kEos,
       std::vector{tool("one", R"({"properties":{"x":{}}})")}, "[|] one(x=\"1\")"},
      {"declared name in the text", "<｜DSML｜tool_calls>\n<call name=\"two\"><y>1</y>" + kEos,
       std::vector{tool("one", R"({"properties":{"x":{}}})"), tool("two", R"({"properties":{"y":{}}})")},
       "[|] two(y=\"1\")"},
      {"required parameter missing", "<｜DSML｜tool_calls>\n<｜DSML｜invoke name=\"read\">\n</｜DSML｜invoke>" + kEos,
       std::vector{tool("read", R"({"properties":{"path":{}},"required":["path"]})")}, "nothing"},
      {"nothing required", "<｜DSML｜tool_calls>\n<｜DSML｜invoke name=\"read\">\n</｜DSML｜invoke>" + kEos,
       std::vector{tool("read", R"({"properties":{"path":{}},"required":[]})")}, "[|] read()"},
      {"thinking mode without </think>", weather_open + weather_close, std::nullopt, "nothing", true},
      {"thinking mode", " why \n</think>" + weather_open + weather_close, std::nullopt, "[why|ok] get_weather()",
       true},
      {"no calls marker", "<｜DSML｜invoke name=\"f\">" + kEos, std::nullopt, "nothing"},
      {"no end of sentence", weather_open + "\n</｜DSML｜invoke>", std::nullopt, "nothing"},
      {"V4.1 calls word", "<｜DSML｜ calls>\n<｜DSML｜ invoke name=\"f\">\n<｜DSML｜ parameter name=\"a\" "
                          "string=\"false\">[1,2]</｜DSML｜ parameter>" + kEos,
       std::nullopt, "[|] f(a=[1, 2])", false, DsmlDialect::kV41},
      {"several invokes feed the first name",
       "<｜DSML｜tool_calls>\n<｜DSML｜invoke name=\"f\">\n<parameter name=\"a\">1</parameter>\n</｜DSML｜invoke>\n\n"
       "<｜DSML｜invoke name=\"g\">\n<parameter name=\"b\">2</parameter>" + kEos,
       std::nullopt, "[|] f(a=\"1\" b=\"2\")"},
      {"one parameter twice",
       "<｜DSML｜tool_calls>\n<｜DSML｜invoke name=\"f\">\n<parameter name=\"a\">1</parameter>\n</｜DSML｜invoke>\n\n"
       "<｜DSML｜invoke name=\"f\">\n<parameter name=\"a\">2</parameter>" + kEos,
       std::nullopt, "nothing"},
      {"two spellings of one property",
       weather_open + "<parameter name=\"City\">a</parameter><parameter name=\"city\">b</parameter>" + weather_close,
       std::vector{tool("get_weather", city_string)}, "nothing"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the trace names the
  // row that failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(describe(recover_v4_tool_call(c.text, c.dialect, c.thinking, c.tools)), c.expected);
  }
}

// A name resolves by exact match or by its loose key; without a match the result is nullopt and
// not the name itself.
TEST(DeepSeekV4Recovery, ParameterNames) {
  auto schema = parse_json(R"({"properties":{"command":{},"max_results":{},"Straße":{}}})");
  ASSERT_TRUE(schema);
  const ToolProperties properties(*schema);
  EXPECT_EQ(properties.resolve("command"), "command");
  // Lower-casing "CMD" gives "cmd", which is no spelling of "command", so this match needs an
  // alias beyond the loose key.
  EXPECT_EQ(properties.resolve("CMD"), "command");
  EXPECT_EQ(properties.resolve("Max_Results"), "max_results");
  EXPECT_EQ(properties.resolve("STRASSE"), std::nullopt) << "lower-casing is not case folding";
  // Capital sharp s lower-cases to the small one, so both sides meet. "STRASSE" above becomes
  // "strasse", which would equal the property only if folding also turned the small sharp s into
  // "ss".
  EXPECT_EQ(properties.resolve("STRAẞE"), "Straße");
  EXPECT_EQ(properties.resolve("other"), std::nullopt);
  EXPECT_EQ(ToolProperties().resolve("command"), std::nullopt);
  // Underscores must go before lower-casing. With the underscore still in place the sigma would
  // end a word and take its final form; once it is removed, the A follows directly and the sigma
  // stays medial.
  EXPECT_EQ(loose_name_key("ΟΔΟΣ_A"), "οδοσa");
  EXPECT_EQ(loose_name_key("A_ΟΔΟΣ"), "aοδος") << "a final sigma, as the whole-string mapping writes it";
  // A schema that is no object, or whose "properties" is no object, counts as having no properties
  // instead of failing.
  EXPECT_TRUE(schema_properties(*parse_json("[1]")).empty());
  EXPECT_TRUE(schema_properties(*parse_json(R"({"properties":[1]})")).empty());
}

TEST(DeepSeekV4Recovery, PatternsCountCharactersAndUseUnicodeWhiteSpace) {
  // The bound of two has to count characters: each é takes two bytes in UTF-8, so a byte count
  // would stop after the first and miss the closing bracket. The blank in the text is U+3000,
  // which an ASCII-only white space class would not accept.
  auto pattern = V4Pattern::compile(R"re(<\s*a([^>]{0,2})>)re");
  ASSERT_TRUE(pattern) << pattern.error();
  const std::string text = "<\u3000aéé>";
  auto match = pattern->find_at(text, 0);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->group(text, 1), "éé");
  EXPECT_EQ(escape_pattern_text("a.b*(c)"), "a\\.b\\*\\(c\\)");
  // Names holding pattern syntax are matched literally.
  auto schema = tool("f", R"({"properties":{"a.b":{},"x":{}}})");
  auto result = recover_v4_tool_call("<｜DSML｜tool_calls>\n<｜DSML｜invoke name=\"f\">\n<a.b>1</a.b><aXb>2</aXb>" + kEos,
                                     DsmlDialect::kV4, false, std::vector{schema});
  EXPECT_EQ(describe(result), "[|] f(a.b=\"1\")");
}

// Openers without closers, tens of thousands of them: every pass must stay
// near linear (a search from each opener to the end of the text would take
// minutes here).
TEST(DeepSeekV4Recovery, ManyUnclosedOpenersStayFast) {
  // Each repetition opens a parameter tag and a city element and closes neither, so both searches
  // meet 20000 starts without an end.
  std::string text = "<｜DSML｜tool_calls>";
  for (int i = 0; i < 20000; ++i) text += "<parameter name=\"a\" string=\"true\">x a=\"<city>";
  text += kEos;
  const auto started = std::chrono::steady_clock::now();
  auto result = recover_v4_tool_call(text, DsmlDialect::kV4, false,
                                     std::vector{tool("f", R"({"properties":{"city":{}}})")});
  // With no closed value there is no argument, yet the single declared tool is still chosen, and
  // it requires nothing.
  EXPECT_EQ(describe(result), "[|] f()");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

  std::string attributes = "<｜DSML｜tool_calls>";
  // These attributes are complete, unlike the openers above, so this loads the attribute pass. The
  // name "a" is not a property of "run", hence the call without arguments.
  for (int i = 0; i < 20000; ++i) attributes += " a=\"x\"y";
  attributes += kEos;
  const auto attributes_started = std::chrono::steady_clock::now();
  auto run = recover_v4_tool_call(attributes, DsmlDialect::kV4, false,
                                  std::vector{tool("run", R"({"properties":{"command":{}}})")});
  EXPECT_EQ(describe(run), "[|] run()");
  EXPECT_LT(std::chrono::steady_clock::now() - attributes_started, std::chrono::seconds(2));
}

}  // namespace
}  // namespace wkz::deepseek
