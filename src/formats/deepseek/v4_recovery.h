// Salvages one tool call from a DeepSeek V4 completion whose DSML markup the
// strict reading refused: a missing DSML token, the parameter word with a
// capital letter, loose spacing, a missing string flag, a parameter written
// as an element named after it, attributes in place of parameter blocks, a
// parameter name that differs from the schema's in case or underscores. It
// reads the decoded text with substring tests and regular expressions, finds
// the tool name (in the text or among the declared tools), collects
// parameters in up to four passes and types each value by the tool's schema.
// What it looks up in the declarations is indexed once per parser
// (RecoveryTools); the answer is read with a fixed set of patterns and one
// scan for "<name>" tags, so its cost follows the answer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "chat/tool_call.h"
#include "core/json/value.h"
#include "formats/deepseek/v4_dsml.h"

namespace wkz::deepseek {

// A tool the conversation declared: its name and parsed parameter schema.
struct DeclaredTool {
  std::string name;
  JsonValue parameters;
};

// The schema properties of a tool.
using SchemaProperties = std::span<const JsonMember>;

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

// One declared tool's properties, looked up by name. Built once per parser
// (RecoveryTools), so a recovery spends time on what the answer holds, not on
// every declared parameter.
class ToolProperties {
 public:
  ToolProperties() = default;
  // `parameters` must outlive the object and stay where it is.
  explicit ToolProperties(const JsonValue& parameters);

  // The members of the schema's "properties" object, in order.
  SchemaProperties all() const { return properties_; }
  // The schema of the first property named `name`.
  const JsonValue* schema(std::string_view name) const;
  // Calls `visit(member index)` for every property named `name`, in order.
  template <typename Visit>
  void for_each_named(std::string_view name, Visit&& visit) const {
    const auto found = first_by_name_.find(name);
    if (found == first_by_name_.end()) return;
    for (uint32_t member = found->second; member != kNone; member = next_same_name_[member]) visit(member);
  }
  // Members whose name holds '<' or '>': their tag can overlap itself and its
  // closers, so the recovery reads it with a pattern of its own.
  std::span<const uint32_t> bracketed_members() const { return bracketed_; }

  // The property a written name stands for: exact, "cmd" for "command", else
  // the one property matching loosely; nothing when none or several match.
  std::optional<std::string> resolve(std::string_view written) const;
  // `flag`: the string="true|false" flag, when written; otherwise the
  // property's schema type decides, and a value that is not JSON stays text.
  RecoveryParameter typed(std::string name, std::string value, std::optional<bool> flag) const;

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct LooseMatch {
    uint32_t member = 0;
    uint32_t count = 0;
  };
  SchemaProperties properties_;
  boost::unordered_flat_map<std::string_view, uint32_t> first_by_name_;
  std::vector<uint32_t> next_same_name_;
  boost::unordered_flat_map<std::string, LooseMatch> by_loose_name_;
  std::vector<uint32_t> bracketed_;
};

// The tools a conversation declared, with their ToolProperties and, over all
// tools, the tools that have a property of a given name. It reads the tools
// where they are: they must outlive it and stay in place.
class RecoveryTools {
 public:
  explicit RecoveryTools(std::span<const DeclaredTool> tools);

  std::span<const DeclaredTool> tools() const { return tools_; }
  const ToolProperties& properties(size_t tool) const { return properties_[tool]; }
  // The first tool of that name.
  std::optional<size_t> find(std::string_view name) const;
  // Calls `visit(tool index)` once per property named `name` (names without
  // '<' and '>' only).
  template <typename Visit>
  void for_each_tool_with(std::string_view name, Visit&& visit) const {
    const auto found = first_owner_.find(name);
    if (found == first_owner_.end()) return;
    for (uint32_t at = found->second; at != kNone; at = owners_[at].next) visit(owners_[at].tool);
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Owner {
    uint32_t tool = 0;
    uint32_t next = kNone;
  };
  std::span<const DeclaredTool> tools_;
  std::vector<ToolProperties> properties_;
  boost::unordered_flat_map<std::string_view, uint32_t> first_by_name_;
  boost::unordered_flat_map<std::string_view, uint32_t> first_owner_;
  std::vector<Owner> owners_;
};

// `full_text`: the whole decoded completion, ending with the text of
// end_of_sentence. Nothing when no call can be salvaged, and nothing when the
// parameters found name one parameter twice (the call could not hold both).
// `tools` is null when the conversation declared none.
std::optional<RecoveryResult> recover_v4_tool_call(std::string_view full_text, DsmlDialect dialect, bool thinking,
                                                   const RecoveryTools* tools);
// The same over tools indexed for this call alone.
std::optional<RecoveryResult> recover_v4_tool_call(std::string_view full_text, DsmlDialect dialect, bool thinking,
                                                   const std::optional<std::vector<DeclaredTool>>& declared_tools);

// The schema properties of a tool: the members of its "properties" object.
SchemaProperties schema_properties(const JsonValue& parameters);

// The name without underscores, in Unicode lower case (full mapping).
std::string loose_name_key(std::string_view name);

chat::ToolArg parameter_value_json(const RecoveryParameter& parameter);

}  // namespace wkz::deepseek
