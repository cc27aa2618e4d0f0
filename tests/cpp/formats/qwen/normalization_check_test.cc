#include "formats/qwen/normalization_check.h"

#include <gtest/gtest.h>

#include "formats/qwen/qwen_test_support.h"
#include "formats/qwen/text_trim.h"
#include "formats/qwen/tool_protocols.h"
#include "tokenizers/nfc.h"

namespace wkz::qwen {
namespace {

using namespace testing;

constexpr std::string_view kJoins =
    ", which this format cannot carry: its tokenizer's normalization (NFC) joins them";

std::string refusal(std::string_view format, std::string_view subject, std::string_view characters,
                    std::string_view markup) {
  return std::string(format) + " tool call " + std::string(subject) + " \"" + std::string(characters) +
         "\" right after the \"" + std::string(markup) + "\" written before it" + std::string(kJoins);
}

// A call refused where the dialects that normalize would write a name or a
// value joined with the markup or escape before it, both before rendering
// (check_tool_arguments) and by the writer of the call; every other call,
// and every call in Nemotron, whose tokenizer does not normalize, is written.
TEST(QwenNormalization, CallsJoinedWithTheirMarkupAreRefused) {
  struct Case {
    std::string tool, argument, value;
    std::string qwen3, xml;  // the refusal by Qwen3, by Qwen3.5 and Qwen3.8 ("<format>" for its name); "" writes
  };
  const Case cases[] = {
      // The "n" of an escaped line feed and U+0301 compose into U+0144.
      {"f", "s", "\"a\\n\u0301b\"", R"("f" argument "s" holds)", ""},
      // Qwen3 writes the \u escape of U+0301 as the character.
      {"f", "s", "\"a\\n\\u0301b\"", R"("f" argument "s" holds)", ""},
      {"f", "o", "{\"k\": \"a\\n\u0301b\"}", R"("f" argument "o" holds)", R"("f" argument "o" holds)"},
      {"f", "o", "{\"a\\t\u0307\": 1}", R"("f" argument "o" holds)", R"("f" argument "o" holds)"},
      {"f", "o", "[\"\\u001f\u0307\"]", R"("f" argument "o" holds)", R"("f" argument "o" holds)"},
      // The "=" before a name and U+0338 compose into U+2260.
      {"\u0338f", "s", "\"v\"", "", R"("\u{338}f" has a name holding)"},
      {"f", "\u0338s", "\"v\"", "", R"("f" argument name "\u{338}s" holds)"},
      {"f\n\u0301", "s", "\"v\"", R"("f\n\u{301}" has a name holding)", ""},
      // Joined with characters of the value itself, or with markup that
      // composes with nothing: the value comes back in NFC.
      {"cafe\u0301", "s\u0301", "\"e\u0301\\\"\u0338\\\\\u0338\"", "", ""},
      {"f", "s", "\"\u0301\"", "", ""},
      {"f", "o", "{\"\u0338\": \"\\u00e9\u0301\"}", "", ""},
  };
  for (const Case& c : cases) {
    const chat::InvokeTool call = [&] {
      chat::InvokeTool out;
      out.name = c.tool;
      out.args = {{c.argument, c.value}};
      return out;
    }();
    const std::vector<chat::Message> messages = {testing::call(c.tool, call.args)};
    struct Dialect {
      QwenDialect dialect;
      std::string_view format;
      const std::string& subject;
    };
    const std::string none;
    for (const Dialect& d :
         {Dialect{QwenDialect::kQwen3, "Qwen3", c.qwen3}, Dialect{QwenDialect::kQwen35, "Qwen3.5", c.xml},
          Dialect{QwenDialect::kQwen38, "Qwen3.8", c.xml}, Dialect{QwenDialect::kNemotron3, "Nemotron 3", none}}) {
      auto checked = check_tool_arguments(d.dialect, messages);
      auto written = render_tool_call(d.dialect, call);
      if (d.subject.empty()) {
        EXPECT_TRUE(checked.has_value()) << d.format << " " << c.value << ": " << checked.error().to_string();
        EXPECT_TRUE(written.has_value()) << d.format << " " << c.value;
        continue;
      }
      ASSERT_FALSE(checked.has_value()) << d.format << " " << c.value;
      ASSERT_FALSE(written.has_value()) << d.format << " " << c.value;
      EXPECT_EQ(checked.error().to_string(), written.error().to_string());
      EXPECT_TRUE(checked.error().to_string().starts_with(std::string(d.format) + " tool call " + d.subject))
          << checked.error().to_string();
      EXPECT_TRUE(checked.error().to_string().ends_with(kJoins)) << checked.error().to_string();
    }
  }
  // The texts the refusals name.
  const std::vector<chat::Message> escaped = {testing::call("f", {{"s", "\"a\\n\\u0301b\""}})};
  EXPECT_EQ(check_tool_arguments(QwenDialect::kQwen3, escaped).error().to_string(),
            refusal("Qwen3", R"("f" argument "s" holds)", "\\u{301}", "\\\\n"));
  const std::vector<chat::Message> named = {testing::call("\u0338\u0327f", {{"s", "\"v\""}})};
  EXPECT_EQ(check_tool_arguments(QwenDialect::kQwen35, named).error().to_string(),
            refusal("Qwen3.5", R"("\u{338}\u{327}f" has a name holding)", "\\u{338}\\u{327}", "="));
}

// Where a conversation also holds an argument that is no JSON value, the
// refusal is the first one the renderer meets, in message order and then in
// argument order, whichever check gives it: the joined value refused before
// rendering, or the renderer's own error for the text that is no JSON. The
// same where the calls stand in untrained turns after the last trained one,
// which no training example writes: the conversation is refused all the same.
TEST(QwenNormalization, RefusalsComeInTheOrderTheCallsAreWritten) {
  const chat::ToolArg joined{"j", "{\"k\": \"a\\n\u0301b\"}"};
  const chat::ToolArg not_json{"x", "[1,]"};
  const std::string join_refusal = R"("f" argument "j" holds)";
  const std::string json_refusal = "JSON serialization failed: trailing comma at line 1 column 4";
  struct Case {
    std::vector<chat::Message> messages;
    std::string expected;  // the start of the refusal after "<format> tool call ", or the JSON error whole
  };
  const Case cases[] = {
      {{testing::call("f", {not_json, joined})}, json_refusal},
      {{testing::call("f", {joined, not_json})}, join_refusal},
      {{testing::call("g", {not_json}), testing::call("f", {joined})}, json_refusal},
      {{testing::call("f", {joined}), testing::call("g", {not_json})}, join_refusal},
  };
  for (const Case& c : cases) {
    for (const auto& [dialect, format] : {std::pair{QwenDialect::kQwen3, "Qwen3"},
                                         std::pair{QwenDialect::kQwen35, "Qwen3.5"}}) {
      const std::vector<std::string> refusals =
          testing::refusals_in_completion_and_untrained_turns(dialect, c.messages);
      ASSERT_EQ(refusals.size(), 2u) << format << " " << c.expected;
      for (const std::string& error : refusals) {
        if (c.expected == json_refusal) {
          EXPECT_EQ(error, json_refusal) << format;
        } else {
          EXPECT_TRUE(error.starts_with(std::string(format) + " tool call " + c.expected)) << format << ": " << error;
        }
      }
    }
  }
}

// The XML parsers end a name at ">" and a value at "</parameter>"; in the
// dialects that normalize, a U+0338 after the ">" joins it into U+226F, and
// the name or value is read whole.
TEST(QwenNormalization, EndsAreLookedForInTheTextAsRead) {
  const std::vector<chat::Message> value = {testing::call("f", {{"s", "\"a</parameter>\u0338b\""}})};
  const std::vector<chat::Message> tool = {testing::call("f>\u0338g", {{"s", "\"v\""}})};
  const std::vector<chat::Message> argument = {testing::call("f", {{"s>\u0338t", "\"v\""}})};
  for (const auto* messages : {&value, &tool, &argument}) {
    const chat::InvokeTool& call = std::get<chat::InvokeTool>((*messages)[0].content.get());
    for (QwenDialect dialect : {QwenDialect::kQwen35, QwenDialect::kQwen38}) {
      EXPECT_TRUE(check_tool_arguments(dialect, *messages).has_value());
      auto written = render_tool_call(dialect, call);
      ASSERT_TRUE(written.has_value()) << written.error().to_string();
      std::string normalized;
      const std::string body = std::string(tokenizers::normalize_nfc(std::get<chat::TextPart>((*written)[1]).text,
                                                                     normalized));
      auto parsed = parse_tool_call_body(dialect, trim_white_space(body), DeclaredParams{});
      ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
      std::string name, argument_name, argument_value;
      EXPECT_EQ(parsed->name, tokenizers::normalize_nfc(call.name, name));
      EXPECT_EQ(parsed->args[0].name, tokenizers::normalize_nfc(call.args[0].name, argument_name));
      EXPECT_EQ(parsed->args[0].value, tokenizers::normalize_nfc(call.args[0].value, argument_value));
    }
    EXPECT_FALSE(check_tool_arguments(QwenDialect::kNemotron3, *messages).has_value());
    EXPECT_FALSE(render_tool_call(QwenDialect::kNemotron3, call).has_value());
  }
}

// The parser of a dialect that normalizes reads the declarations as the
// model does, in NFC: a tool and a parameter declared decomposed keep their
// kinds for the composed names it reads ("5" of a string parameter is the
// string, not the number an undeclared parameter reads).
TEST(QwenNormalization, DeclarationsAreReadInNfc) {
  const std::vector<ToolParametersText> tools = {
      {"cafe\u0301", R"({"properties":{"s\u0301":{"type":"string"},"n":{"type":"number"}}})"},
      {"g\u0301", "{\"properties\":{\"s\u0301\":{\"type\":\"string\"}}}"}};
  for (QwenDialect dialect : {QwenDialect::kQwen35, QwenDialect::kQwen38}) {
    auto params = declared_params(dialect, tools);
    ASSERT_TRUE(params.has_value());
    EXPECT_EQ(params->of("caf\u00e9", "\u015b"), SchemaKinds(SchemaKinds::kString));
    EXPECT_EQ(params->of("caf\u00e9", "n"),
              declared_params(QwenDialect::kNemotron3, tools)->of("cafe\u0301", "n"));
    EXPECT_EQ(params->of("\u01f5", "\u015b"), SchemaKinds(SchemaKinds::kString));
    auto call = parse_tool_call_body(
        dialect, "<function=caf\u00e9>\n<parameter=\u015b>\n5\n</parameter>\n</function>", *params);
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->args[0].value, "\"5\"");
  }
  // Nemotron's tokenizer writes the names as they are.
  auto params = declared_params(QwenDialect::kNemotron3, tools);
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ(params->of("cafe\u0301", "s\u0301"), SchemaKinds(SchemaKinds::kString));
  EXPECT_TRUE(params->of("caf\u00e9", "\u015b").is_all());
  // A parameters text that is not JSON keeps the reading's own error.
  const std::vector<ToolParametersText> broken = {{"f", "{\"properties\": \"e\u0301"}};
  EXPECT_EQ(declared_params(QwenDialect::kQwen35, broken).error(),
            declared_params(QwenDialect::kNemotron3, broken).error());
}

}  // namespace
}  // namespace wkz::qwen
