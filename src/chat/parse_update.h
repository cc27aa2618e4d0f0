// The updates a family parser emits while it reads sampled tokens: a message
// begins, a piece of text or thinking is appended, a message is complete.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <variant>

#include "chat/author.h"
#include "chat/message.h"
#include "chat/message_channel.h"
#include "chat/text_content.h"
#include "serde/record.h"

namespace wkz::chat {

// Carries what is known when a message begins, before its content. An empty channel differs from
// kMain: only the former means that no enumerated channel was given, and equality tells the two
// apart.
struct StreamingMessageHeader {
  Author author;
  std::optional<MessageChannel> channel;
  bool operator==(const StreamingMessageHeader&) const = default;
};

using StreamingContentPart = std::variant<Text, Thinking>;

// One appended piece together with the index of the content it belongs to. The piece is either
// Text or Thinking, so two pieces with the same string but different alternatives compare unequal.
struct StreamingContent {
  uint32_t content_index = 0;
  StreamingContentPart content;  // default: an empty Text
  bool operator==(const StreamingContent&) const = default;
};

using Update = std::variant<StreamingMessageHeader, StreamingContent, Message>;

// Holds exactly one of the three updates. The factories below move their argument into the
// matching alternative, and the as_ accessors test which one is active.
struct ParseUpdate {
  Update update;  // default: NewMessage with the default header
  bool operator==(const ParseUpdate&) const = default;

  static ParseUpdate new_message(StreamingMessageHeader header) { return ParseUpdate{Update(std::move(header))}; }
  static ParseUpdate append_content(StreamingContent piece) { return ParseUpdate{Update(std::move(piece))}; }
  static ParseUpdate complete(Message message) { return ParseUpdate{Update(std::move(message))}; }

  // Points into this object's own update, or is null when another alternative is active. The
  // pointer must not outlive the ParseUpdate or be used after update is reassigned.
  const StreamingMessageHeader* as_new_message() const { return std::get_if<StreamingMessageHeader>(&update); }
  const StreamingContent* as_append_content() const { return std::get_if<StreamingContent>(&update); }
  const Message* as_complete() const { return std::get_if<Message>(&update); }
};

}  // namespace wkz::chat

namespace wkz::serde {

template <>
struct UnionSchema<chat::StreamingContentPart> {
  // The readers name this union as they name Content.
  static constexpr std::string_view name = "Content";
  // Listed in the order of the StreamingContentPart alternatives: index 1 is Thinking in both.
  // Reordering one without the other would attach the wrong name to a payload.
  static constexpr std::array<std::string_view, 2> variants = {"Text", "Thinking"};
};

template <>
struct UnionSchema<chat::Update> {
  static constexpr std::string_view name = "Update";
  // These names describe the event, not the C++ type, so only position links them: index 0 is
  // StreamingMessageHeader, 1 is StreamingContent and 2 is Message. Keep this order equal to that
  // of Update.
  static constexpr std::array<std::string_view, 3> variants = {"NewMessage", "AppendContent", "Complete"};
};

template <>
struct RecordSchema<chat::StreamingMessageHeader> {
  static constexpr std::string_view name = "StreamingMessageHeader";
  static constexpr auto fields = std::make_tuple(member_field("author", &chat::StreamingMessageHeader::author),
                                                 member_field("channel", &chat::StreamingMessageHeader::channel));
};

template <>
struct RecordSchema<chat::StreamingContent> {
  static constexpr std::string_view name = "StreamingContent";
  static constexpr auto fields = std::make_tuple(member_field("content_index", &chat::StreamingContent::content_index),
                                                 member_field("content", &chat::StreamingContent::content));
};

template <>
struct RecordSchema<chat::ParseUpdate> {
  static constexpr std::string_view name = "ParseUpdate";
  // The record has a single field, and its value is itself a union, so the kind of update is told
  // by the variant name inside "update" rather than by a field beside it.
  static constexpr auto fields = std::make_tuple(member_field("update", &chat::ParseUpdate::update));
};

}  // namespace wkz::serde
