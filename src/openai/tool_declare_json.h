// The "content" text of a "tool_declare" message: a JSON array of
// {"type", "function": {"name", "description", "parameters"}} objects.
#pragma once

#include <string>
#include <string_view>

#include "chat/tool_declaration.h"
#include "core/status.h"

namespace wkz::openai {

// Reads the declaration text. "type" defaults to "function" and "description"
// to "" when absent or not strings; absent "parameters" is "{}"; other members
// are ignored. Failures are INVALID_ARGUMENT whose message is the text the
// caller raises ("tool_declare content must be valid JSON: ...", ...).
StatusOr<chat::ToolDeclareJson> tool_declare_from_oss(std::string_view text);

// Compact JSON of the declarations in the order type, function{name,
// description, parameters}; an empty parameters text is {}, any other is
// parsed and embedded with its members in text order. A parameters text that
// is not JSON fails with "could not parse tool parameters: ..." (INVALID_ARGUMENT).
StatusOr<std::string> tool_declare_to_oss(const chat::ToolDeclareJson& declaration);

}  // namespace wkz::openai
