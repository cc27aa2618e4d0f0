#include "formats/qwen/duplicate_names_check.h"

#include <gtest/gtest.h>

#include "core/json/reader.h"
#include "formats/qwen/qwen_test_support.h"
#include "formats/qwen/tool_protocols.h"
#include "tokenizers/nfc.h"

namespace wkz::qwen {
namespace {

using namespace testing;

constexpr std::string_view kMadeOne =
    ", which this format cannot carry: its tokenizer's normalization (NFC) makes them one";

struct Dialect {
  QwenDialect dialect;
  std::string_view format;
};
constexpr Dialect kNormalizing[] = {
    {QwenDialect::kQwen3, "Qwen3"}, {QwenDialect::kQwen35, "Qwen3.5"}, {QwenDialect::kQwen38, "Qwen3.8"}};

// Names and keys that differ but are equal in NFC (composed and decomposed,
// marks in either order, a singleton that decomposes to ASCII) are refused,
// the later one named beside the one it repeats, both before rendering
// (check_tool_arguments) and by the writer of the call. Names and keys equal
// in NFC only in different objects, equal as given (one key to any JSON
// reader), or in a string that merely looks like an object are written; so is
// every call in Nemotron, whose tokenizer does not normalize.
TEST(QwenDuplicateNames, NamesAndKeysEqualInNfcAreRefused) {
  struct Case {
    std::vector<chat::ToolArg> args;
    std::string refusal;  // after "<format> tool call "f" ", before kMadeOne; "" writes the call
  };
  const Case cases[] = {
      {{{"\u00e9", "1"}, {"e\u0301", "2"}}, R"(argument name "e\u{301}" repeats the name "é")"},
      {{{"a", "1"}, {"e\u0301", "2"}, {"b", "3"}, {"\u00e9", "4"}, {"e\u0301x", "5"}},
       R"(argument name "é" repeats the name "e\u{301}")"},
      {{{"\u212a", "1"}, {"K", "2"}}, "argument name \"K\" repeats the name \"\\u{212a}\""},
      {{{"\u1100\u1161", "1"}, {"\uac00", "2"}}, "argument name \"\\u{ac00}\" repeats the name \"\\u{1100}\\u{1161}\""},
      {{{"e\u0301\u0323", "1"}, {"e\u0323\u0301", "2"}},
       R"(argument name "e\u{323}\u{301}" repeats the name "e\u{301}\u{323}")"},
      {{{"\u00e9", "1"}, {"\u00ea", "2"}, {"e", "3"}}, ""},
      {{{"o", "{\"\u00e9\": 1, \"e\u0301\": 2}"}}, R"(argument "o" holds the key "e\u{301}" repeating the key "é")"},
      {{{"o", R"({"\u00e9": 1, "e\u0301": 2})"}}, R"(argument "o" holds the key "e\u{301}" repeating the key "é")"},
      {{{"o", "[1, {\"a\": {\"\u212b\": 1, \"x\": [{}], \"\u00c5\": 2}}]"}},
       "argument \"o\" holds the key \"\\u{c5}\" repeating the key \"\\u{212b}\""},
      // The first repeat as written: the outer key after the inner pair.
      {{{"o", "{\"\u00e9\": {\"\u212a\": 1, \"K\": 2}, \"e\u0301\": 3}"}},
       "argument \"o\" holds the key \"K\" repeating the key \"\\u{212a}\""},
      {{{"o", "{\"\u00e9\": 1, \"e\u0301\": 2, \"\u00e9\": 3}"}},
       R"(argument "o" holds the key "e\u{301}" repeating the key "é")"},
      {{{"p", "1"}, {"o", "{\"k\": [{\"\u00e9\": 1}, {\"e\u0301\": 2}]}"}}, ""},
      {{{"o", "{\"\u00e9\": {\"e\u0301\": 1}}"}}, ""},
      {{{"o", "{\"\u00e9\": 1, \"\u00e9\": 2}"}}, ""},
      {{{"o", R"("{\"\u00e9\": 1, \"e\u0301\": 2}")"}}, ""},
  };
  for (const Case& c : cases) {
    const chat::InvokeTool call = invoke("f", c.args);
    const std::vector<chat::Message> messages = {testing::call("f", c.args)};
    for (const Dialect& d : kNormalizing) {
      auto checked = check_tool_arguments(d.dialect, messages);
      auto written = render_tool_call(d.dialect, call);
      if (c.refusal.empty()) {
        EXPECT_TRUE(checked.has_value()) << d.format << " " << c.args.back().value << ": "
                                         << checked.error().to_string();
        EXPECT_TRUE(written.has_value()) << d.format << " " << c.args.back().value;
        continue;
      }
      const std::string expected = std::string(d.format) + " tool call \"f\" " + c.refusal;
      ASSERT_FALSE(checked.has_value()) << expected;
      ASSERT_FALSE(written.has_value()) << expected;
      EXPECT_EQ(checked.error().to_string(), written.error().to_string());
      EXPECT_TRUE(checked.error().to_string().starts_with(expected)) << checked.error().to_string();
      EXPECT_TRUE(checked.error().to_string().ends_with(kMadeOne)) << checked.error().to_string();
    }
    EXPECT_TRUE(check_tool_arguments(QwenDialect::kNemotron3, messages).has_value());
    EXPECT_TRUE(render_tool_call(QwenDialect::kNemotron3, call).has_value());
  }
  // A whole refusal of each kind.
  const std::vector<chat::Message> keys = {testing::call("f", {{"o", "{\"\u00e9\": 1, \"e\u0301\": 2}"}})};
  EXPECT_EQ(check_tool_arguments(QwenDialect::kQwen35, keys).error().to_string(),
            R"(Qwen3.5 tool call "f" argument "o" holds the key "e\u{301}" repeating the key "é" of its object)" +
                std::string(kMadeOne));
}

// Where a conversation holds several faults, the refusal is the first one
// the writer of its calls meets, in message order: within a call, every
// name's join with its markup, then names equal in NFC, then argument by
// argument its text that is no JSON, its join, and its keys equal in NFC.
// The same where the calls stand in untrained turns after the last trained
// one, which no training example writes.
TEST(QwenDuplicateNames, RefusalsComeInTheOrderTheCallsAreWritten) {
  const chat::ToolArg repeated_keys{"r", "{\"\u00e9\": 1, \"e\u0301\": 2}"};
  const chat::ToolArg joined{"j", "{\"k\": \"a\\n\u0301b\"}"};
  const chat::ToolArg joined_and_repeated_keys{"b", "{\"\u00e9\": 1, \"e\u0301\": \"a\\n\u0301b\"}"};
  const chat::ToolArg not_json{"x", "[1,]"};
  const chat::ToolArg composed{"\u00e9", "1"};
  const chat::ToolArg decomposed{"e\u0301", "2"};
  // Joined with "=" before it in the XML dialects, with the "n" of "\n" in Qwen3's JSON.
  const chat::ToolArg joined_name{"\u0338a\n\u0301", "3"};
  const std::string keys_refusal = R"("f" argument "r" holds the key)";
  const std::string join_refusal = R"("f" argument "j" holds "\u{301}")";
  const std::string both_refusal = R"("f" argument "b" holds "\u{301}")";
  const std::string names_refusal = R"("f" argument name "e\u{301}" repeats)";
  const std::string name_join_refusal = R"("f" argument name "\u{338}a\n\u{301}" holds)";
  const std::string json_refusal = "JSON serialization failed: trailing comma at line 1 column 4";
  struct Case {
    std::vector<chat::Message> messages;
    std::string expected;  // the start of the refusal after "<format> tool call ", or the JSON error whole
  };
  const Case cases[] = {
      {{testing::call("f", {not_json, repeated_keys})}, json_refusal},
      {{testing::call("f", {repeated_keys, not_json})}, keys_refusal},
      {{testing::call("f", {joined, repeated_keys})}, join_refusal},
      {{testing::call("f", {repeated_keys, joined})}, keys_refusal},
      {{testing::call("f", {joined_and_repeated_keys})}, both_refusal},
      {{testing::call("f", {not_json, composed, decomposed})}, names_refusal},
      {{testing::call("f", {joined, composed, decomposed})}, names_refusal},
      {{testing::call("f", {composed, decomposed, joined_name})}, name_join_refusal},
      {{testing::call("g", {not_json}), testing::call("f", {composed, decomposed})}, json_refusal},
      {{testing::call("f", {composed, decomposed}), testing::call("g", {not_json})}, names_refusal},
      {{testing::call("f", {repeated_keys}), testing::call("f", {joined})}, keys_refusal},
      {{testing::call("f", {joined}), testing::call("f", {repeated_keys})}, join_refusal},
  };
  for (const Case& c : cases) {
    for (const Dialect& d : kNormalizing) {
      const std::vector<std::string> refusals =
          testing::refusals_in_completion_and_untrained_turns(d.dialect, c.messages);
      ASSERT_EQ(refusals.size(), 2u) << d.format << " " << c.expected;
      for (const std::string& error : refusals) {
        if (c.expected == json_refusal) {
          EXPECT_EQ(error, json_refusal) << d.format;
        } else {
          EXPECT_TRUE(error.starts_with(std::string(d.format) + " tool call " + c.expected))
              << d.format << ": " << error;
        }
      }
      // The writer of the first call meets the same fault first.
      if (c.messages.size() == 1 && c.expected != json_refusal) {
        const auto& call = std::get<chat::InvokeTool>(c.messages[0].content.get());
        auto written = render_tool_call(d.dialect, call);
        ASSERT_FALSE(written.has_value()) << d.format << " " << c.expected;
        EXPECT_EQ(written.error().to_string(), refusals[0]);
      }
    }
  }
}

// Whether a key of `value`, at any depth, is outside NFC: the answer the scan
// of its text must give, found here by reading the text whole.
bool any_key_outside_nfc(const JsonValue& value) {
  std::string storage;
  if (const JsonArray* array = value.if_array()) {
    for (const JsonValue& element : *array) {
      if (any_key_outside_nfc(element)) return true;
    }
  }
  if (const JsonObject* object = value.if_object()) {
    for (const JsonMember& member : *object) {
      if (tokenizers::normalize_nfc(member.key, storage).data() != member.key.data()) return true;
      if (any_key_outside_nfc(member.value)) return true;
    }
  }
  return false;
}

// The scan that decides whether a value is read for its keys looks at the
// strings holding a \u escape or text past ASCII alone: it must find a key
// outside NFC exactly where reading the whole text does, whatever the
// strings around it hold (escaped quotes and backslashes before a key,
// escapes of characters below U+0300, a pair of surrogates, blanks before
// the colon, values outside NFC).
TEST(QwenDuplicateNames, KeysOutsideNfcAreFoundFromTheTextAlone) {
  const std::string_view texts[] = {
      R"({"k": "e\u0301", "b": ["\u00e9", "e\u0301"]})",
      "{\"k\": \"e\u0301\", \"a\": {\"x\": \"\u212a\"}}",
      R"({"cl\u00e9": 1, "\u00fcber": [{"\u00ff\u02ff": 2}]})",
      "{\"cl\u00e9\": 1, \"\u4e2d\u6587\": 2, \"\u1100\u1161x\": 3}",
      R"({"e\u0301": 1})",
      "{\"e\u0301\": 1}",
      R"([1, {"a": {"b\u212a": 2}}])",
      "[{\"\u212b\" \n\t : 1}]",
      R"({"\"\u00e9\\": 1, "\\\"": "\u0301"})",
      R"({"a\\": "\u0301", "b": 1})",
      R"({"\\u0301": 1})",
      R"({"x\ud83d\ude00": 1, "y\u0308": 2})",
      R"({"\ud834\udd5e": 1})",
      "{\"\U0001d15e\": 1}",
      R"({"\u00e9\u0301": 1})",
      R"({"\u00e9\u0300": 1})",
      R"({"k": "\"", "\u00c5\u030a": 2})",
      R"("{\"e\u0301\": 1}")",
      "{\"k\": \"\u00e9\"}",
  };
  for (const std::string_view text : texts) {
    const auto value = parse_json(text);
    ASSERT_TRUE(value.has_value()) << text;
    EXPECT_EQ(may_hold_keys_equal_in_nfc(text), any_key_outside_nfc(*value)) << text;
  }
}

// Qwen3.5 and Qwen3.8 read tool declarations in NFC for the kinds of values
// a parameter admits: two properties that differ but are equal in NFC would
// be read as one, with the later schema (an integer parameter given back as
// the string "12"). Such a declaration is refused before anything renders,
// as the calls are, for keys equal in NFC in any object of the parameters;
// Qwen3, whose calls are JSON, and Nemotron, whose tokenizer does not
// normalize, render it.
TEST(QwenDuplicateNames, DeclaredKeysEqualInNfcAreRefusedWhereDeclarationsAreReadInNfc) {
  struct Case {
    std::string parameters;
    std::string refusal;  // after "<format> tool declaration "f" parameters hold the key ", before kMadeOne
  };
  const Case cases[] = {
      {R"({"type": "object", "properties": {"\u00e9": {"type": "integer"}, "e\u0301": {"type": "string"}}})",
       R"("e\u{301}" repeating the key "é" of its object)"},
      {"{\"type\": \"object\", \"properties\": {\"\u00e9\": {\"type\": \"integer\"}, \"e\u0301\": {}}}",
       R"("e\u{301}" repeating the key "é" of its object)"},
      {R"({"properties": {"o": {"type": "object", "properties": {"\u212b": {}, "x": {}, "\u00c5": {}}}}})",
       R"("\u{c5}" repeating the key "\u{212b}" of its object)"},
      {R"({"properties": {"a": {"items": [{"enum": [{"\u1100\u1161": 1, "\uac00": 2}]}]}}})",
       R"("\u{ac00}" repeating the key "\u{1100}\u{1161}" of its object)"},
      // The first repeat as written: the inner pair before the outer one.
      {R"({"properties": {"\u00e9": {"properties": {"\u212a": {}, "K": {}}}, "e\u0301": {}}})",
       R"("K" repeating the key "\u{212a}" of its object)"},
      {R"({"properties": {"\u00e9": {}, "\u00e9": {}}})", ""},
      {R"({"properties": {"\u00e9": {"properties": {"e\u0301": {}}}}})", ""},
      {R"({"properties": {"s": {"enum": ["\u00e9", "e\u0301"]}}})", ""},
      {R"({"properties": {"\u00e9": {}, "\u00ea": {}, "e": {}}})", ""},
  };
  for (const Case& c : cases) {
    const std::vector<chat::Message> messages = {
        declare({tool_spec("g", "", R"({"type": "object"})"), tool_spec("f", "", c.parameters)})};
    for (const QwenDialect dialect : {QwenDialect::kQwen35, QwenDialect::kQwen38}) {
      const auto rendered = check_tool_arguments(dialect, messages);
      if (c.refusal.empty()) {
        EXPECT_TRUE(rendered.has_value()) << c.parameters << ": " << rendered.error().to_string();
        continue;
      }
      ASSERT_FALSE(rendered.has_value()) << c.parameters;
      const std::string format = dialect == QwenDialect::kQwen35 ? "Qwen3.5" : "Qwen3.8";
      EXPECT_EQ(rendered.error().to_string(),
                format + R"( tool declaration "f" parameters hold the key )" + c.refusal + std::string(kMadeOne));
    }
    for (const QwenDialect dialect : {QwenDialect::kQwen3, QwenDialect::kNemotron3, QwenDialect::kNemotron3Ultra}) {
      EXPECT_TRUE(check_tool_arguments(dialect, messages).has_value()) << c.parameters;
    }
  }
  // Parameters that are no JSON keep the renderer's own error.
  const std::vector<chat::ToolSpecJson> broken = {tool_spec("f", "", "{\"\u00e9\": 1, \"e\u0301\": }")};
  EXPECT_TRUE(check_tool_arguments(QwenDialect::kQwen35, std::vector{declare(broken)}).has_value());
  EXPECT_TRUE(render_tool_declarations(QwenDialect::kQwen35, broken).error().to_string().starts_with("JSON"));
  // Every render refuses: a prompt, a training example, and one that trains
  // nothing (its parser would still read the declaration).
  const std::vector<chat::Message> messages = {declare({tool_spec("f", "", cases[0].parameters)}), user("q"),
                                               answer("a")};
  const std::vector<chat::Message> untrained = {declare({tool_spec("f", "", cases[0].parameters)}), user("q")};
  const auto renderer = testing::make_renderer(QwenDialect::kQwen35, QwenThinkingMode::kDisabled);
  EXPECT_FALSE(renderer->render_for_completion(messages).has_value());
  EXPECT_FALSE(renderer->render_for_sft(messages).has_value());
  EXPECT_FALSE(renderer->render_for_sft(untrained).has_value());
}

// Two tools whose names differ but are equal in NFC ("café" precomposed and
// "cafe" + U+0301) would be one tool to the Qwen3.5 and Qwen3.8 parsers, the
// later declaration kept: a call of the first passing 12 to an integer would
// come back as the string "12". Such declarations are refused before
// anything renders, wherever and by whomever they are declared, naming the
// later tool beside the one it repeats; a name declared twice as given (one
// tool to every reader) is not. Qwen3 and Nemotron render them.
TEST(QwenDuplicateNames, ToolNamesEqualInNfcAreRefusedWhereDeclarationsAreReadInNfc) {
  struct Case {
    std::vector<std::vector<std::string>> declared;  // the tool names of each declaring message
    std::string refusal;  // after "<format> tool declaration ", before kMadeOne; "" renders
  };
  const Case cases[] = {
      {{{"caf\u00e9", "cafe\u0301"}}, R"("cafe\u{301}" repeats the tool name "café")"},
      {{{"cafe\u0301", "g", "caf\u00e9"}}, R"("café" repeats the tool name "cafe\u{301}")"},
      {{{"caf\u00e9"}, {"g"}, {"cafe\u0301"}}, R"("cafe\u{301}" repeats the tool name "café")"},
      {{{"caf\u00e9", "caf\u00e9", "cafe\u0301"}}, R"("cafe\u{301}" repeats the tool name "café")"},
      {{{"\u212a", "K"}}, R"("K" repeats the tool name "\u{212a}")"},
      {{{"\u1100\u1161", "\uac00"}}, R"("\u{ac00}" repeats the tool name "\u{1100}\u{1161}")"},
      {{{"e\u0301\u0323", "e\u0323\u0301"}}, R"("e\u{323}\u{301}" repeats the tool name "e\u{301}\u{323}")"},
      {{{"caf\u00e9", "caf\u00e9"}}, ""},
      {{{"cafe\u0301", "cafe\u0301"}}, ""},
      {{{"caf\u00e9", "caf\u00ea", "cafe"}}, ""},
  };
  const std::string parameters = R"({"type": "object", "properties": {"x": {"type": "integer"}}})";
  for (const Case& c : cases) {
    std::vector<chat::Message> messages;
    for (size_t m = 0; m < c.declared.size(); ++m) {
      std::vector<chat::ToolSpecJson> specs;
      for (const std::string& name : c.declared[m]) specs.push_back(tool_spec(name, "", parameters));
      messages.push_back(declare(std::move(specs), m == 1 ? chat::AuthorKind::kUser : chat::AuthorKind::kSystem));
    }
    messages.push_back(user("q"));
    for (const QwenDialect dialect : {QwenDialect::kQwen35, QwenDialect::kQwen38}) {
      const std::string format = dialect == QwenDialect::kQwen35 ? "Qwen3.5" : "Qwen3.8";
      const auto checked = check_tool_arguments(dialect, messages);
      if (c.refusal.empty()) {
        EXPECT_TRUE(checked.has_value()) << format << ": " << checked.error().to_string();
        continue;
      }
      ASSERT_FALSE(checked.has_value()) << format << " " << c.refusal;
      EXPECT_EQ(checked.error().to_string(), format + " tool declaration " + c.refusal + std::string(kMadeOne));
    }
    for (const QwenDialect dialect : {QwenDialect::kQwen3, QwenDialect::kNemotron3, QwenDialect::kNemotron3Ultra}) {
      EXPECT_TRUE(check_tool_arguments(dialect, messages).has_value()) << c.refusal;
    }
  }
  // Tool names are looked at before the keys of any declaration's parameters.
  const std::vector<chat::Message> both = {
      declare({tool_spec("g", "", R"({"properties": {"\u00e9": {}, "e\u0301": {}}})"),
               tool_spec("caf\u00e9", "", parameters), tool_spec("cafe\u0301", "", parameters)})};
  EXPECT_EQ(check_tool_arguments(QwenDialect::kQwen35, both).error().to_string(),
            R"(Qwen3.5 tool declaration "cafe\u{301}" repeats the tool name "café")" + std::string(kMadeOne));
  // Every render refuses: a prompt, a training example, and one that trains nothing.
  const std::vector<chat::Message> declared = {
      declare({tool_spec("caf\u00e9", "", parameters), tool_spec("cafe\u0301", "", parameters)}), user("q")};
  std::vector<chat::Message> trained = declared;
  trained.push_back(answer("a"));
  for (const QwenDialect dialect : {QwenDialect::kQwen35, QwenDialect::kQwen38}) {
    const auto renderer = testing::make_renderer(dialect, QwenThinkingMode::kDisabled);
    EXPECT_FALSE(renderer->render_for_completion(declared).has_value());
    EXPECT_FALSE(renderer->render_for_sft(trained).has_value());
    EXPECT_FALSE(renderer->render_for_sft(declared).has_value());
  }
}

}  // namespace
}  // namespace wkz::qwen
