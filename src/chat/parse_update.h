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
#include "chat/record.h"
#include "chat/text_content.h"

namespace wkz::chat {

struct StreamingMessageHeader {
  Author author;
  std::optional<MessageChannel> channel;
  bool operator==(const StreamingMessageHeader&) const = default;
};

using StreamingContentPart = std::variant<Text, Thinking>;

struct StreamingContent {
  uint32_t content_index = 0;
  StreamingContentPart content;  // default: an empty Text
  bool operator==(const StreamingContent&) const = default;
};

using Update = std::variant<StreamingMessageHeader, StreamingContent, Message>;

struct ParseUpdate {
  Update update;  // default: NewMessage with the default header
  bool operator==(const ParseUpdate&) const = default;

  static ParseUpdate new_message(StreamingMessageHeader header) { return ParseUpdate{Update(std::move(header))}; }
  static ParseUpdate append_content(StreamingContent piece) { return ParseUpdate{Update(std::move(piece))}; }
  static ParseUpdate complete(Message message) { return ParseUpdate{Update(std::move(message))}; }

  const StreamingMessageHeader* as_new_message() const { return std::get_if<StreamingMessageHeader>(&update); }
  const StreamingContent* as_append_content() const { return std::get_if<StreamingContent>(&update); }
  const Message* as_complete() const { return std::get_if<Message>(&update); }
};

template <>
struct UnionSchema<StreamingContentPart> {
  // The readers name this union as they name Content.
  static constexpr std::string_view name = "Content";
  static constexpr std::array<std::string_view, 2> variants = {"Text", "Thinking"};
};

template <>
struct UnionSchema<Update> {
  static constexpr std::string_view name = "Update";
  static constexpr std::array<std::string_view, 3> variants = {"NewMessage", "AppendContent", "Complete"};
};

template <>
struct RecordSchema<StreamingMessageHeader> {
  static constexpr std::string_view name = "StreamingMessageHeader";
  static constexpr auto fields = std::make_tuple(member_field("author", &StreamingMessageHeader::author),
                                                 member_field("channel", &StreamingMessageHeader::channel));
};

template <>
struct RecordSchema<StreamingContent> {
  static constexpr std::string_view name = "StreamingContent";
  static constexpr auto fields = std::make_tuple(member_field("content_index", &StreamingContent::content_index),
                                                 member_field("content", &StreamingContent::content));
};

template <>
struct RecordSchema<ParseUpdate> {
  static constexpr std::string_view name = "ParseUpdate";
  static constexpr auto fields = std::make_tuple(member_field("update", &ParseUpdate::update));
};

}  // namespace wkz::chat
