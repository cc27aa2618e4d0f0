// The GLM tools prompt lists each declared tool as one line of JSON text, and
// the GLM parser writes parsed argument values back as JSON text. Both writers
// put ", " between items and ": " after keys at every depth; the schema writer
// orders object members by schema role ("type" first, then "description",
// "properties", ...), the value writer keeps their stored order.
#pragma once

#include <string>
#include <string_view>

#include "chat/render_error.h"
#include "chat/tool_declaration.h"
#include "core/json/value.h"

namespace wkz::glm {

// {"name": ..., "description": ..., "parameters": <schema_text>} without a line
// break; the type name is not written. Empty parameters text stands for {};
// parameters that are not one JSON value fail with JsonError carrying the
// reader's message.
chat::RenderResult<std::string> glm_tool_line(const chat::ToolSpecJson& spec);

std::string schema_text(const JsonValue& value);
std::string value_text(const JsonValue& value);

// 0 "type", 1 "description", 2 "properties", 3 "required", 4 "items", 5 "enum",
// 6 "additionalProperties", 7 "default", 8 "anyOf", 9 "oneOf", 10 "allOf",
// 11 any other key.
int schema_key_rank(std::string_view key);

}  // namespace wkz::glm
