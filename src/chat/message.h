// Message: the unit every renderer reads and every parser produces.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "chat/author.h"
#include "chat/content.h"
#include "chat/message_channel.h"
#include "chat/message_metadata.h"
#include "serde/record.h"

namespace wkz::chat {

// `channel` and `channel_enum` are independent: neither is derived from or
// checked against the other. Copies share the content box.
struct Message {
  Author author;
  std::string channel;
  std::optional<MessageChannel> channel_enum;
  std::optional<MessageMetadata> message_metadata;
  ContentBox content;

  Message() = default;
  Message(ContentBox content, Author author, std::string channel = {},
          std::optional<MessageChannel> channel_enum = std::nullopt,
          std::optional<MessageMetadata> message_metadata = std::nullopt)
      : author(std::move(author)),
        channel(std::move(channel)),
        channel_enum(channel_enum),
        message_metadata(std::move(message_metadata)),
        content(std::move(content)) {}

  // A message with author User, channel "", no enum, no metadata.
  static Message of_content(Content content) { return Message(ContentBox(std::move(content)), Author{}); }

  ContentKind content_kind() const { return content.kind(); }
  // The payload when the content is of that variant, else null.
  template <class T>
  const T* content_if() const {
    return std::get_if<T>(&content.get());
  }

  // The same message with another content (a new box); every other field copied.
  Message with_content(Content new_content) const;

  // Field by field in declared order; contents that share a box are equal
  // without being compared; floats compare as numbers.
  bool operator==(const Message&) const = default;
};

// What a parser emits when a model turn ends: author Model, channel "main",
// channel_enum Main, ModelEndSampling; with `synthetic`, training metadata of
// weight 0.0 marked synthetic, else no metadata.
Message end_sampling_message(bool synthetic);

// The system message that carries a thinking effort: author System, channel
// "", channel_enum Main, training metadata weight 0.0 not synthetic, content
// ThinkingEffort. An effort outside [0, 1] returns the conversion's text.
std::expected<Message, std::string> thinking_effort_message(double effort);

namespace message_fields {
inline const Content& get_content(const Message& message) { return message.content.get(); }
inline void set_content(Message& message, Content&& content) { message.content = ContentBox(std::move(content)); }
}  // namespace message_fields

}  // namespace wkz::chat

namespace wkz::serde {

template <>
struct RecordSchema<chat::Message> {
  static constexpr std::string_view name = "Message";
  static constexpr auto fields = std::make_tuple(
      member_field("author", &chat::Message::author), member_field("channel", &chat::Message::channel),
      member_field("channel_enum", &chat::Message::channel_enum),
      member_field("message_metadata", &chat::Message::message_metadata),
      accessor_field<chat::Message, chat::Content>("content", &chat::message_fields::get_content,
                                                   &chat::message_fields::set_content));
};

}  // namespace wkz::serde
