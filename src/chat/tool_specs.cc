/*
 * Flattens the tool declarations found in messages into one list, and sorts schema failures into
 * two sorts of render error.
 */
#include "chat/tool_specs.h"

#include <utility>

namespace wkz::chat {

std::vector<ToolParametersText> collect_tool_specs(std::span<const Message> messages) {
  std::vector<ToolParametersText> tools;
  for (const Message& message : messages) {
    // Messages with other content give null and are skipped; repeated tool names are all kept.
    if (const auto* declare = message.content_if<ToolDeclareJson>()) {
      for (const ToolSpecJson& tool : declare->tool_specs) tools.push_back({tool.name, tool.parameters});
    }
  }
  return tools;
}

RenderError tool_schema_render_error(ToolSchemaError error) {
  return error.kind == ToolSchemaError::Kind::kJson ? RenderError::json_error(std::move(error.text))
                                                    : RenderError::other(std::move(error.text));
}

}  // namespace wkz::chat
