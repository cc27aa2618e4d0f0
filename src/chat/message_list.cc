/*
 * Supplies the end-of-turn marker, the append that uses it, and the advancing step of the snapshot
 * iterator.
 */
#include "chat/message_list.h"

namespace wkz::chat {

Message model_end_sampling_marker() {
  return Message(ContentBox(), Author::of(AuthorKind::kModel), "", MessageChannel::kMain);
}

void MessageList::append_model_end_sampling() { messages.push_back(model_end_sampling_marker()); }

std::optional<Message> MessageListIterator::next() {
  const Message* current = peek();
  if (current == nullptr) return std::nullopt;
  // Copy before advancing: if the copy throws, position still points at this message.
  std::optional<Message> copy(*current);
  ++position;
  return copy;
}

}  // namespace wkz::chat
