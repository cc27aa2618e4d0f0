/*
 * Builds whole messages from parts: one function swaps the content of an existing message, the
 * other two produce fixed control messages whose author and channel the caller cannot choose.
 */
#include "chat/message.h"

namespace wkz::chat {

Message Message::with_content(Content new_content) const {
  return Message(ContentBox(std::move(new_content)), author, channel, channel_enum, message_metadata);
}

Message end_sampling_message(bool synthetic) {
  std::optional<MessageMetadata> metadata;
  // Without the flag the optional stays empty, which is distinct from metadata present with weight
  // 0.0.
  if (synthetic) metadata = MessageMetadata::training(0.0, true);
  return Message(ContentBox(), Author::of(AuthorKind::kModel), "main", MessageChannel::kMain,
                 std::move(metadata));
}

std::expected<Message, std::string> thinking_effort_message(double effort) {
  auto millieffort = effort_to_millieffort(effort);
  // A rejected effort returns here, before any message is built.
  if (!millieffort) return std::unexpected(std::move(millieffort).error());
  return Message(ContentBox(ThinkingEffort{*millieffort}), Author::of(AuthorKind::kSystem), "",
                 MessageChannel::kMain, MessageMetadata::training(0.0, false));
}

}  // namespace wkz::chat
