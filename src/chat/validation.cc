/*
 * Walks messages in order and stops at the first tool call that InvokeTool::validate refuses.
 */
#include "chat/validation.h"

namespace wkz::chat {

RenderResultVoid validate_messages(std::span<const Message> messages) {
  for (const Message& message : messages) {
    const auto* call = message.content_if<InvokeTool>();
    if (call == nullptr) continue;
    if (auto valid = InvokeTool::validate(*call); !valid) {
      return std::unexpected(RenderError::from_status(valid.error()));
    }
  }
  return {};
}

RenderResultVoid validate_conversation(std::span<const Message> history, std::span<const Message> new_messages) {
  // When both spans hold a malformed call, the one in history is reported and new_messages is not
  // read.
  if (auto valid = validate_messages(history); !valid) return valid;
  return validate_messages(new_messages);
}

}  // namespace wkz::chat
