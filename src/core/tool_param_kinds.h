// The declared kinds of every tool's parameters: each declaration's parameters
// text read once, each property's schema read into the kinds it admits.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "core/schema_kinds.h"

namespace wkz {

// One tool declaration as the reading takes it.
struct ToolParametersText {
  std::string_view name;
  std::string_view parameters;  // JSON Schema text
};

struct ToolSchemaError {
  enum class Kind : uint8_t {
    kJson,   // the parameters text is not JSON; `text` is the reader's error text
    kOther,  // a parameters value or "properties" member of the wrong kind
  };
  Kind kind;
  std::string text;
  bool operator==(const ToolSchemaError&) const = default;
};

class DeclaredParamKinds {
 public:
  // What parameter `param` of tool `tool` admits: every kind where the tool
  // does not declare it (or no tool of that name is declared).
  const SchemaKinds& of(std::string_view tool, std::string_view param) const;

  // Tool name -> parameter name -> kinds. A later declaration of the same
  // name replaces an earlier one.
  using Tools = std::map<std::string, std::map<std::string, SchemaKinds, std::less<>>, std::less<>>;
  const Tools& tools() const { return tools_; }

 private:
  friend std::expected<DeclaredParamKinds, ToolSchemaError> read_declared_param_kinds(
      std::span<const ToolParametersText>, bool);
  Tools tools_;
};

// Reads every declaration. Parameters that are not a JSON object, or whose
// "properties" is not one, are refused, except that with
// `boolean_parameters_declare_none` parameters given as true or false declare
// a tool without parameters.
std::expected<DeclaredParamKinds, ToolSchemaError> read_declared_param_kinds(
    std::span<const ToolParametersText> tools, bool boolean_parameters_declare_none);

}  // namespace wkz
