// libFuzzer target over the salvage of malformed DeepSeek V4 tool calls.
// Byte 0 picks the dialect (bit 0), thinking (bit 1) and the declared tools
// (bits 2-3: none, an empty list, or one of two tool sets); the rest is the
// decoded completion, to which the end-of-sentence text is appended when it
// does not already end with it.
//
// Every salvaged call must be one call with a name, parameters named once,
// thinking and content trimmed, valid UTF-8 throughout, and each parameter
// must become an argument whose value is JSON text. Each result is also
// compared with a second run on the same text (the recovery keeps no state).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/reader.h"
#include "core/utf8.h"
#include "core/white_space.h"
#include "formats/deepseek/v4_recovery.h"
#include "fuzz_support.h"

namespace {

using namespace wkz;
using namespace wkz::deepseek;
using fuzzing::check;

constexpr std::string_view kEndOfSentence = "<\xEF\xBD\x9C" "end\xE2\x96\x81of\xE2\x96\x81sentence\xEF\xBD\x9C>";

DeclaredTool tool(std::string name, std::string_view schema) {
  auto parsed = parse_json(schema);
  if (!parsed) fuzzing::fail("schema", parsed.error().to_string());
  return DeclaredTool{std::move(name), std::move(*parsed)};
}

const std::vector<std::optional<std::vector<DeclaredTool>>>& tool_sets() {
  static const std::vector<std::optional<std::vector<DeclaredTool>>> sets = {
      std::nullopt,
      std::vector<DeclaredTool>{},
      std::vector<DeclaredTool>{
          tool("get_weather", R"({"properties":{"city":{"type":"string"},"max_results":{"type":"integer"},)"
                              R"("units":{"type":["string","null"]}},"required":["city"]})")},
      std::vector<DeclaredTool>{
          tool("run", R"({"properties":{"command":{"type":"string"},"timeout":{"type":"number"}}})"),
          tool("read", R"({"properties":{"path":{},"Path_Name":{"type":"boolean"}},"required":["path"]})"),
          tool("plot", R"({"properties":{"points":{"type":"array"},"style":{"type":"object"}}})")},
  };
  return sets;
}

void check_result(const RecoveryResult& result) {
  check(result.tool_calls.size() == 1, "recovery", "not exactly one tool call");
  const RecoveryToolCall& call = result.tool_calls.front();
  check(!call.name.empty(), "recovery", "tool call without a name");
  check(is_valid_utf8(call.name), "recovery", "tool name is not UTF-8");
  check(trim_white_space(result.thinking) == result.thinking, "recovery", "thinking not trimmed");
  check(trim_white_space(result.content) == result.content, "recovery", "content not trimmed");
  check(is_valid_utf8(result.thinking) && is_valid_utf8(result.content), "recovery", "text is not UTF-8");
  for (size_t i = 0; i < call.parameters.size(); ++i) {
    const RecoveryParameter& parameter = call.parameters[i];
    check(is_valid_utf8(parameter.name) && is_valid_utf8(parameter.value), "recovery", "parameter is not UTF-8");
    for (size_t j = 0; j < i; ++j) check(call.parameters[j].name != parameter.name, "recovery", "parameter twice");
    chat::ToolArg arg = parameter_value_json(parameter);
    check(arg.name == parameter.name, "recovery", "argument renamed");
    auto value = parse_json(arg.value);
    if (!value) fuzzing::fail("recovery", "argument value is not JSON: " + arg.value);
    if (parameter.is_string) check(value->is_string() && value->string() == parameter.value, "recovery",
                                   "string argument does not read back as its text");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!fuzzing::seed_directory()) return 0;
  const std::string weather = "<\xEF\xBD\x9C" "DSML\xEF\xBD\x9Ctool_calls>\n<\xEF\xBD\x9C" "DSML\xEF\xBD\x9Cinvoke name=\"get_weather\">\n";
  const std::string seeds[] = {
      std::string(1, 0x08) + weather + "<parameter name=\"city\" string=\"true\">Paris</parameter>\n<Parameter name=\"MaxResults\">5</Parameter>",
      std::string(1, 0x0A) + "Let me look.</think>It is " + weather + "<city>Paris</city><units>null</units>",
      std::string(1, 0x0C) + "<\xEF\xBD\x9C" "DSML\xEF\xBD\x9Ctool_calls>\n<\xEF\xBD\x9C" "DSML\xEF\xBD\x9Cinvoke name=\"run\" command=\"ls -la\" timeout=\"2.5\"/>",
      std::string(1, 0x0D) + "<\xEF\xBD\x9C" "DSML\xEF\xBD\x9C calls>\n<\xEF\xBD\x9C" "DSML\xEF\xBD\x9C invoke name=\"read\">\n<\xEF\xBD\x9C" "DSML\xEF\xBD\x9C parameter name=\"path_name\" string=\"false\">true</\xEF\xBD\x9C" "DSML\xEF\xBD\x9C parameter>",
      std::string(1, 0x0C) + "<\xEF\xBD\x9C" "DSML\xEF\xBD\x9Ctool_calls>\n<points>[1, 2]</points><style>{\"c\": 1}</style>",
      std::string(1, 0x00) + "<\xEF\xBD\x9C" "DSML\xEF\xBD\x9Ctool_calls>\n<call name=\"f\"><x>1</x>",
  };
  int n = 0;
  for (const std::string& seed : seeds) fuzzing::write_seed("seed_" + std::to_string(n++), seed);
  std::exit(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::InputReader input(data, size);
  const uint8_t setting = input.byte();
  const DsmlDialect dialect = (setting & 1) ? DsmlDialect::kV41 : DsmlDialect::kV4;
  const bool thinking = (setting & 2) != 0;
  const auto& tools = tool_sets()[(setting >> 2) & 3];
  std::string text(input.rest_text());
  if (!text.ends_with(kEndOfSentence)) text += kEndOfSentence;

  auto result = recover_v4_tool_call(text, dialect, thinking, tools);
  auto again = recover_v4_tool_call(text, dialect, thinking, tools);
  check(result.has_value() == again.has_value(), "recovery", "a second run changed the outcome");
  if (!result) return 0;
  check(result->thinking == again->thinking && result->content == again->content &&
            result->tool_calls == again->tool_calls,
        "recovery", "a second run changed the result");
  check(is_valid_utf8(text), "recovery", "a call salvaged from text that is not UTF-8");
  check_result(*result);
  return 0;
}
