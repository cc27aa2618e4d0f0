// The tool declarations of the harmony developer message: a TypeScript
// namespace with one function type per tool, generated from the tools' JSON
// schemas. Nothing is validated against the schemas; unknown or malformed
// schema parts fall back to "any".
#pragma once

#include <expected>
#include <span>
#include <string>

#include "chat/tool_declaration.h"
#include "core/json/reader.h"
#include "core/json/value.h"

namespace wkz::harmony {

// The whole "## functions" section, from the opening heading to the closing
// "} // namespace functions" (no line break after it). A tool whose
// `parameters` is not JSON fails the whole text with the reader's error.
std::expected<std::string, JsonError> render_tool_namespace(std::span<const chat::ToolSpecJson> tools);

// The TypeScript type of one schema value.
std::string schema_type_text(const JsonValue& schema);
// The inline object type of a schema whose "type" is "object".
std::string object_type_text(const JsonValue& schema);
// One member of a "oneOf" list: its type, its description and its default.
std::string one_of_variant_text(const JsonValue& schema);

}  // namespace wkz::harmony
