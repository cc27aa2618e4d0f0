/*
 * Builds one JSON tree of the declared tools, with each parameters text parsed into it, and writes
 * it only after all have parsed, so a bad schema gives an error and no partial text.
 */
#include "formats/kimi/tool_declaration.h"

#include <utility>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "openai/sort_json_keys.h"

namespace wkz::kimi {

chat::RenderResult<std::string> kimi_tool_declaration_json(std::span<const chat::ToolSpecJson> specs) {
  JsonArray tools;
  tools.reserve(specs.size());
  for (const chat::ToolSpecJson& spec : specs) {
    auto parameters = parse_json(spec.parameters, kToolSchemaReading);
    if (!parameters) return std::unexpected(chat::RenderError::json_error(parameters.error().to_string()));
    JsonObject function;
    function.insert_or_assign("description", JsonValue(spec.description));
    function.insert_or_assign("name", JsonValue(spec.name));
    function.insert_or_assign("parameters", std::move(*parameters));
    JsonObject tool;
    tool.insert_or_assign("function", JsonValue(std::move(function)));
    tool.insert_or_assign("type", JsonValue(spec.type_name));
    tools.emplace_back(std::move(tool));
  }
  // Sorting the finished tree also reaches the keys inside each parsed schema. Empty `specs` give
  // [].
  return to_compact_json(openai::sort_json_keys(JsonValue(std::move(tools))));
}

}  // namespace wkz::kimi
