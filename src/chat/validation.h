// The checks made on a whole conversation before it is rendered: every tool
// call must be well formed. Nothing else is looked at here.
#pragma once

#include <span>

#include "chat/message.h"
#include "chat/render_error.h"

namespace wkz::chat {

// The first malformed InvokeTool (InvokeTool::validate) becomes EncodingError
// with the Status text; later messages are not looked at.
RenderResultVoid validate_messages(std::span<const Message> messages);

// validate_messages over `history` followed by `new_messages`.
RenderResultVoid validate_conversation(std::span<const Message> history, std::span<const Message> new_messages);

}  // namespace wkz::chat
