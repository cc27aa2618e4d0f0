#include "formats/deepseek/v4_recovery.h"

#include <utility>

#include <boost/unordered/unordered_flat_set.hpp>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/stable_json.h"
#include "core/utf8.h"
#include "core/white_space.h"
#include "formats/deepseek/v4_pattern.h"
#include "formats/deepseek/v4_text.h"

namespace wkz::deepseek {
namespace {

constexpr std::string_view kEndOfSentence = "<｜end▁of▁sentence｜>";

constexpr std::string_view kNamePattern =
    R"re(<(?:｜DSML｜(?!/)(?!\s*[Pp]arameter)[^"<>]{0,48}|\s*invoke[^"<>\n]{0,8}))re"
    R"re(name\s*=\s*"\s*([A-Za-z0-9_.\-]*)\s*")re";
constexpr std::string_view kParameterBlockPattern =
    R"re((?s)<(?:｜DSML｜)?\s*[Pp]arameter[ >]*name="([^"\n]+)"(?: string="(true|false)")?\s*>)re"
    R"re((.*?)</(?:｜DSML｜)?\s*[Pp]arameter>)re";
constexpr std::string_view kAttributePattern =
    R"re((?s)([A-Za-z_][A-Za-z0-9_]*)="(.*?)"(?=\s+[A-Za-z_][A-Za-z0-9_]*="|\s*[/<]|\s*$))re";

constexpr std::string_view kParameterClosePattern = R"re(</(?:｜DSML｜)?\s*[Pp]arameter>)re";

// The text up to the end of the last match of `close`. A pattern of the form
// "open(.*?)close" can match only there, and a search from an opener with no
// closer after it would otherwise scan to the end of the text for every
// opener.
std::string_view up_to_last_close(std::string_view close, std::string_view text) {
  auto compiled = V4Pattern::compile(close);
  if (!compiled) return text;
  size_t end = 0;
  for (const V4PatternMatch& match : compiled->find_all(text)) end = match.end;
  return text.substr(0, end);
}

// Every match of a pattern; none when it does not compile.
std::vector<V4PatternMatch> all_matches(std::string_view pattern, std::string_view text) {
  auto compiled = V4Pattern::compile(pattern);
  if (!compiled) return {};
  return compiled->find_all(text);
}

std::optional<V4PatternMatch> first_match(std::string_view pattern, std::string_view text) {
  auto compiled = V4Pattern::compile(pattern);
  if (!compiled) return std::nullopt;
  return compiled->find_at(text, 0);
}

const JsonValue* property_schema(SchemaProperties properties, std::string_view name) {
  for (const JsonMember& member : properties) {
    if (member.key == name) return &member.value;
  }
  return nullptr;
}

bool schema_says_string(SchemaProperties properties, std::string_view name) {
  const JsonValue* schema = property_schema(properties, name);
  if (!schema || !schema->is_object()) return true;
  const JsonValue* type = schema->find("type");
  if (!type || !type->is_string()) return true;
  return type->string() == "string";
}

std::optional<std::string> tool_name_in(std::string_view region,
                                        const std::optional<std::vector<DeclaredTool>>& declared_tools) {
  if (auto match = first_match(kNamePattern, region); match && !match->group(region, 1).empty()) {
    return std::string(match->group(region, 1));
  }
  if (!declared_tools || declared_tools->empty()) return std::nullopt;
  for (const DeclaredTool& tool : *declared_tools) {
    if (region.find("name=\"" + tool.name) != std::string_view::npos) return tool.name;
  }
  if (declared_tools->size() == 1) return declared_tools->front().name;
  const ScoredTool best = score_tools_by_properties(region, *declared_tools);
  if (best.score == 0) return std::nullopt;
  return best.tool->name;
}

void parameter_blocks(std::string_view region, SchemaProperties properties, std::vector<RecoveryParameter>& found) {
  region = up_to_last_close(kParameterClosePattern, region);
  for (const V4PatternMatch& match : all_matches(kParameterBlockPattern, region)) {
    std::string written(match.group(region, 1));
    std::optional<std::string> name = resolve_parameter_name(written, properties);
    std::optional<bool> flag;
    if (match.has_group(2)) flag = match.group(region, 2) == "true";
    found.push_back(type_recovery_parameter(name ? std::move(*name) : std::move(written),
                                            std::string(match.group(region, 3)), flag, properties));
  }
}

void parameter_elements(std::string_view region, SchemaProperties properties, std::vector<RecoveryParameter>& found) {
  for (const JsonMember& property : properties) {
    const std::string p = escape_pattern_text(property.key);
    const std::string close = "</(?:" + p + "|(?:｜DSML｜)?\\s*[Pp]arameter)>";
    const std::string_view searched = up_to_last_close(close, region);
    if (auto match = first_match("(?s)<" + p + ">(.*?)" + close, searched)) {
      found.push_back(
          type_recovery_parameter(property.key, std::string(match->group(region, 1)), std::nullopt, properties));
    }
  }
}

// A quote that can end an attribute value. The look-ahead never reads past a
// later such quote, so cutting the text after the last one keeps every match.
constexpr std::string_view kAttributeEndPattern = R"re("(?=\s+[A-Za-z_][A-Za-z0-9_]*="|\s*[/<]|\s*$))re";

void attributes(std::string_view region, SchemaProperties properties, std::vector<RecoveryParameter>& found) {
  region = up_to_last_close(kAttributeEndPattern, region);
  for (const V4PatternMatch& match : all_matches(kAttributePattern, region)) {
    const std::string_view value = trim_white_space(match.group(region, 2));
    if (value.empty()) continue;
    std::optional<std::string> name = resolve_parameter_name(match.group(region, 1), properties);
    if (!name) continue;
    found.push_back(type_recovery_parameter(std::move(*name), std::string(value), std::nullopt, properties));
  }
}

void empty_command_attribute(std::string_view region, SchemaProperties properties,
                             std::vector<RecoveryParameter>& found) {
  constexpr std::string_view kMarker = "cmd=\"\"";
  const size_t at = region.find(kMarker);
  if (at == std::string_view::npos) return;
  std::string_view rest = region.substr(at + kMarker.size());
  rest = rest.substr(0, rest.find("</"));
  const std::string_view value = trim_white_space(rest);
  if (value.empty()) return;
  std::optional<std::string> name = resolve_parameter_name("cmd", properties);
  if (!name) return;
  found.push_back(type_recovery_parameter(std::move(*name), std::string(value), std::nullopt, properties));
}

bool has_repeated_name(const std::vector<RecoveryParameter>& parameters) {
  boost::unordered_flat_set<std::string_view> seen;
  seen.reserve(parameters.size());
  for (const RecoveryParameter& parameter : parameters) {
    if (!seen.insert(parameter.name).second) return true;
  }
  return false;
}

}  // namespace

SchemaProperties schema_properties(const JsonValue& parameters) {
  if (!parameters.is_object()) return {};
  const JsonValue* properties = parameters.find("properties");
  if (!properties || !properties->is_object()) return {};
  return properties->object().members();
}

std::string loose_name_key(std::string_view name) {
  std::string without;
  without.reserve(name.size());
  for (char c : name) {
    if (c != '_') without.push_back(c);
  }
  return unicode_lower(without);
}

bool names_match_loosely(std::string_view key, std::string_view property) { return loose_name_key(property) == key; }

std::optional<std::string> resolve_parameter_name(std::string_view name, SchemaProperties properties) {
  if (properties.empty()) return std::nullopt;
  if (property_schema(properties, name)) return std::string(name);
  const std::string key = loose_name_key(name);
  if (key == "cmd" && property_schema(properties, "command")) return std::string("command");
  const JsonMember* match = nullptr;
  for (const JsonMember& property : properties) {
    if (!names_match_loosely(key, property.key)) continue;
    if (match) return std::nullopt;
    match = &property;
  }
  if (!match) return std::nullopt;
  return match->key;
}

RecoveryParameter type_recovery_parameter(std::string name, std::string value, std::optional<bool> flag,
                                          SchemaProperties properties) {
  bool is_string = flag ? *flag : schema_says_string(properties, name);
  if (!is_string && !parse_json(value, kKeepLossyNumberText)) is_string = true;
  return RecoveryParameter{std::move(name), std::move(value), is_string};
}

ScoredTool score_tools_by_properties(std::string_view region, std::span<const DeclaredTool> tools) {
  ScoredTool best;
  std::string tag;
  for (const DeclaredTool& tool : tools) {
    size_t score = 0;
    for (const JsonMember& property : schema_properties(tool.parameters)) {
      tag.clear();
      tag.append("<").append(property.key).append(">");
      if (region.find(tag) != std::string_view::npos) ++score;
    }
    if (!best.tool || score >= best.score) best = ScoredTool{&tool, score};
  }
  return best;
}

chat::ToolArg parameter_value_json(const RecoveryParameter& parameter) {
  chat::ToolArg arg{parameter.name, {}};
  if (parameter.is_string) {
    write_json_string(arg.value, parameter.value);
  } else {
    arg.value = format_stable_json(parameter.value);
  }
  return arg;
}

std::optional<RecoveryResult> recover_v4_tool_call(std::string_view full_text, DsmlDialect dialect, bool thinking,
                                                   const std::optional<std::vector<DeclaredTool>>& declared_tools) {
  if (!full_text.ends_with(kEndOfSentence) || !is_valid_utf8(full_text)) return std::nullopt;
  std::string_view rest = full_text.substr(0, full_text.size() - kEndOfSentence.size());
  std::string_view thinking_text;
  if (thinking) {
    const size_t close = rest.find("</think>");
    if (close == std::string_view::npos) return std::nullopt;
    thinking_text = rest.substr(0, close);
    rest.remove_prefix(close + std::string_view("</think>").size());
  }
  std::string marker = "<";
  marker += kDsmlToken;
  marker += dsml_calls_word(dialect);
  const size_t calls = rest.find(marker);
  if (calls == std::string_view::npos) return std::nullopt;
  const std::string_view content = rest.substr(0, calls);
  const std::string_view region = rest.substr(calls + marker.size());

  std::optional<std::string> tool_name = tool_name_in(region, declared_tools);
  if (!tool_name) return std::nullopt;
  const DeclaredTool* declared = nullptr;
  if (declared_tools) {
    for (const DeclaredTool& tool : *declared_tools) {
      if (tool.name == *tool_name) {
        declared = &tool;
        break;
      }
    }
  }
  const SchemaProperties properties = declared ? schema_properties(declared->parameters) : SchemaProperties{};

  std::vector<RecoveryParameter> parameters;
  parameter_blocks(region, properties, parameters);
  if (parameters.empty() && !properties.empty()) parameter_elements(region, properties, parameters);
  if (parameters.empty()) attributes(region, properties, parameters);
  if (parameters.empty()) empty_command_attribute(region, properties, parameters);

  // Parameters gathered from several calls, or written twice, may repeat a
  // name; one call cannot hold two values for it, and picking one would
  // silently drop what the model wrote.
  if (has_repeated_name(parameters)) return std::nullopt;
  if (declared && parameters.empty()) {
    const JsonValue* required = declared->parameters.is_object() ? declared->parameters.find("required") : nullptr;
    if (required && required->is_array() && !required->array().empty()) return std::nullopt;
  }
  RecoveryResult result;
  result.thinking = std::string(trim_white_space(thinking_text));
  result.content = std::string(trim_white_space(content));
  result.tool_calls.push_back(RecoveryToolCall{std::move(*tool_name), std::move(parameters)});
  return result;
}

}  // namespace wkz::deepseek
