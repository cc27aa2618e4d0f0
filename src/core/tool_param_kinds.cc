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

ToolSchemaError json_error(const JsonError& error) {
  return ToolSchemaError{ToolSchemaError::Kind::kJson, error.to_string()};
}

ToolSchemaError wrong_kind(std::string_view tool, std::string_view what, const JsonValue& value) {
  return ToolSchemaError{ToolSchemaError::Kind::kOther,
                         "tool `" + std::string(tool) + "` " + std::string(what) + " must be a JSON object, got " +
                             tool_value_text(value)};
}

// The refusal of a declaration whose parameters, or their "properties"
// (`what`), are of the wrong kind, with the value as the declaration's
// writers read it: native numbers, and integers past the double range as
// their digits.
ToolSchemaError refused(const ToolParametersText& tool, std::string_view what) {
  auto parameters = parse_json(tool.parameters, kToolSchemaReading);
  if (!parameters) return json_error(parameters.error());
  return wrong_kind(tool.name, what, what == "parameters" ? *parameters : *parameters->find(what));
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
    // A listed integer beyond 64 bits stays that integer, as an argument's
    // text reads it (kKeepLossyNumberText).
    auto parameters = parse_json(tool.parameters, {.numbers = JsonNumbers::kKeepLongIntegerText});
    if (!parameters) return std::unexpected(json_error(parameters.error()));
    std::map<std::string, SchemaKinds, std::less<>> kinds;
    if (!(boolean_parameters_declare_none && parameters->is_bool())) {
      if (!parameters->is_object()) return std::unexpected(refused(tool, "parameters"));
      if (const JsonValue* properties = parameters->find("properties")) {
        if (!properties->is_object()) return std::unexpected(refused(tool, "properties"));
        SchemaKindsReader reader(*parameters);
        for (const JsonMember& property : properties->object()) {
          kinds.insert_or_assign(property.key, reader.read(property.value));
        }
      }
    }
    result.tools_.insert_or_assign(std::string(tool.name), std::move(kinds));
  }
  return result;
}

}  // namespace wkz
