#include "core/tool_param_kinds.h"

#include <utility>

#include "core/json/reader.h"
#include "core/json/writer.h"

namespace wkz {
namespace {

std::string tool_value_text(const JsonValue& value) {
  std::string text;
  write_compact_json(text, value, kSignedExponentFloatLayout);
  return text;
}

ToolSchemaError wrong_kind(std::string_view tool, std::string_view what, const JsonValue& value) {
  return ToolSchemaError{ToolSchemaError::Kind::kOther,
                         "tool `" + std::string(tool) + "` " + std::string(what) + " must be a JSON object, got " +
                             tool_value_text(value)};
}

}  // namespace

const SchemaKinds& DeclaredParamKinds::of(std::string_view tool, std::string_view param) const {
  static const SchemaKinds kUndeclared = SchemaKinds::all();
  auto declared = tools_.find(tool);
  if (declared == tools_.end()) return kUndeclared;
  auto found = declared->second.find(param);
  return found == declared->second.end() ? kUndeclared : found->second;
}

std::expected<DeclaredParamKinds, ToolSchemaError> read_declared_param_kinds(
    std::span<const ToolParametersText> tools, bool boolean_parameters_declare_none) {
  DeclaredParamKinds result;
  for (const ToolParametersText& tool : tools) {
    auto parameters = parse_json(tool.parameters);
    if (!parameters) return std::unexpected(ToolSchemaError{ToolSchemaError::Kind::kJson, parameters.error().to_string()});
    std::map<std::string, SchemaKinds, std::less<>> kinds;
    if (!(boolean_parameters_declare_none && parameters->is_bool())) {
      if (!parameters->is_object()) return std::unexpected(wrong_kind(tool.name, "parameters", *parameters));
      if (const JsonValue* properties = parameters->find("properties")) {
        if (!properties->is_object()) return std::unexpected(wrong_kind(tool.name, "properties", *properties));
        for (const JsonMember& property : properties->object()) {
          kinds.insert_or_assign(property.key, read_schema_kinds(property.value, *parameters));
        }
      }
    }
    result.tools_.insert_or_assign(std::string(tool.name), std::move(kinds));
  }
  return result;
}

}  // namespace wkz
