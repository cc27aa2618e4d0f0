// The tool declarations of a conversation as the parameter-kinds reading takes
// them, and its failures as render errors. Formats that write tool
// arguments as bare text ask these when they create a parser.
#pragma once

#include <span>
#include <vector>

#include "chat/message.h"
#include "chat/render_error.h"
#include "core/tool_param_kinds.h"

namespace wkz::chat {

// Every tool declaration of every ToolDeclareJson content, in message order and
// in declaration order within a message, whatever the author. The texts view
// the messages, which must outlive the list.
std::vector<ToolParametersText> collect_tool_specs(std::span<const Message> messages);

// A parameters text that is not JSON is a JsonError; the other failures carry
// their text as is.
RenderError tool_schema_render_error(ToolSchemaError error);

}  // namespace wkz::chat
