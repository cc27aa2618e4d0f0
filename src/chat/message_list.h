// MessageList: an ordered conversation, and the iterator over a snapshot of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "chat/message.h"
#include "serde/record.h"

namespace wkz::chat {

struct MessageList {
  std::vector<Message> messages;

  // Appends the training end-of-turn marker: author Model, channel "" (unlike
  // the parsers' end_sampling_message, whose channel is "main"), channel_enum
  // Main, no metadata, ModelEndSampling. Appends unconditionally.
  void append_model_end_sampling();

  bool operator==(const MessageList&) const = default;
};

// The marker append_model_end_sampling appends.
Message model_end_sampling_marker();

// Iterates over a copy taken when it was made; later changes to the list are
// not seen.
struct MessageListIterator {
  std::vector<Message> snapshot;
  uint64_t position = 0;

  // The message at the position (a copy sharing its content box), advancing;
  // nullopt once exhausted, without moving. A copy that runs out of memory
  // does not move either.
  std::optional<Message> next();
  // The message at the position without advancing; null once exhausted.
  const Message* peek() const { return position < snapshot.size() ? &snapshot[position] : nullptr; }
};

}  // namespace wkz::chat

namespace wkz::serde {

template <>
struct RecordSchema<chat::MessageList> {
  static constexpr std::string_view name = "MessageList";
  static constexpr auto fields = std::make_tuple(member_field("messages", &chat::MessageList::messages));
};

}  // namespace wkz::serde
