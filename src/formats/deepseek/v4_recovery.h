// Salvages one tool call from a DeepSeek V4 completion whose DSML markup the
// strict reading refused: a missing DSML token, the parameter word with a
// capital letter, loose spacing, a missing string flag, a parameter written
// as an element named after it, attributes in place of parameter blocks, a
// parameter name that differs from the schema's in case or underscores. It
// reads the decoded text with substring tests and regular expressions, finds
// the tool name (in the text or among the declared tools), collects
// parameters in up to four passes and types each value by the tool's schema.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chat/tool_call.h"
#include "core/json/value.h"
#include "formats/deepseek/v4_dsml.h"

namespace wkz::deepseek {

// A tool the conversation declared: its name and parsed parameter schema.
struct DeclaredTool {
  std::string name;
  JsonValue parameters;
};

struct RecoveryParameter {
  std::string name;
  std::string value;
  bool is_string = true;
  bool operator==(const RecoveryParameter&) const = default;
};

struct RecoveryToolCall {
  std::string name;
  std::vector<RecoveryParameter> parameters;
  bool operator==(const RecoveryToolCall&) const = default;
};

struct RecoveryResult {
  std::string thinking;  // trimmed
  std::string content;   // trimmed
  std::vector<RecoveryToolCall> tool_calls;  // exactly one
};

// `full_text`: the whole decoded completion, ending with the text of
// end_of_sentence. Nothing when no call can be salvaged, and nothing when the
// parameters found name one parameter twice (the call could not hold both).
std::optional<RecoveryResult> recover_v4_tool_call(std::string_view full_text, DsmlDialect dialect, bool thinking,
                                                   const std::optional<std::vector<DeclaredTool>>& declared_tools);

// The schema properties of a tool: the members of its "properties" object.
using SchemaProperties = std::span<const JsonMember>;
SchemaProperties schema_properties(const JsonValue& parameters);

// The name without underscores, in Unicode lower case (full mapping).
std::string loose_name_key(std::string_view name);
bool names_match_loosely(std::string_view key, std::string_view property);
// The property a written name stands for: exact, "cmd" for "command", else
// the one property matching loosely; nothing when none or several match.
std::optional<std::string> resolve_parameter_name(std::string_view name, SchemaProperties properties);
// `flag`: the string="true|false" flag, when written.
RecoveryParameter type_recovery_parameter(std::string name, std::string value, std::optional<bool> flag,
                                          SchemaProperties properties);

struct ScoredTool {
  const DeclaredTool* tool = nullptr;
  size_t score = 0;
};
// The tool with the most properties P present as "<P>" in the region; the
// later tool wins a tie.
ScoredTool score_tools_by_properties(std::string_view region, std::span<const DeclaredTool> tools);

chat::ToolArg parameter_value_json(const RecoveryParameter& parameter);

}  // namespace wkz::deepseek
