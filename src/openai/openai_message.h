// OpenAIMessage: one author's turn with any number of content items, the way
// an OpenAI chat message holds a content list and tool calls side by side.
// Renderers and parsers work on single-content chat::Message values;
// to_messages and from_messages convert between the two forms.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "chat/author.h"
#include "chat/content.h"
#include "chat/message.h"

namespace wkz::openai {

// No invariant ties the fields together: any author may carry any content, and
// a tool_name may sit on a non-tool author.
struct OpenAIMessage {
  std::vector<chat::Content> content;
  std::string channel = "main";
  chat::Author author;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> tool_name;

  // One Message per content item (channel "", channel_enum Main, metadata
  // holding only tool_call_id when set); a Tool author is named by tool_name
  // when set. A Model turn with at least one item closes with a nameless Model
  // ModelEndSampling message. The channel is not carried.
  std::vector<chat::Message> to_messages() const;

  // Groups single-content messages into turns. ModelEndSampling messages end
  // the open group and belong to none; every Tool message stands alone; Model
  // messages join while their names are compatible (either absent, or equal;
  // a nameless group takes the first name a member brings); consecutive User or
  // System messages with the same name (or both nameless) merge into one turn.
  static std::vector<OpenAIMessage> from_messages(std::vector<chat::Message> messages);

  bool operator==(const OpenAIMessage&) const = default;
};

}  // namespace wkz::openai
