// The Kimi tool declaration: one JSON array with an object per declared tool,
// {"function":{"description":..,"name":..,"parameters":..},"type":..}, every
// object's keys sorted at every depth and written as compact JSON without
// spaces.
#pragma once

#include <span>
#include <string>

#include "chat/render_error.h"
#include "chat/tool_declaration.h"

namespace wkz::kimi {

// `specs` in declaration order. The first parameters text that is not JSON
// fails with JsonError carrying the reader's message.
chat::RenderResult<std::string> kimi_tool_declaration_json(std::span<const chat::ToolSpecJson> specs);

}  // namespace wkz::kimi
