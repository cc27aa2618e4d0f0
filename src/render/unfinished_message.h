// The unfinished chat message an UnterminatedContent parse failure may carry:
// the text a model was still writing when its stream ended.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "chat/message.h"
#include "core/parse/parse_failure.h"

namespace wkz::render {

struct UnfinishedChatMessage final : UnfinishedMessage {
  explicit UnfinishedChatMessage(chat::Message message) : message(std::move(message)) {}
  chat::Message message;
};

// UnterminatedContent carrying `message`, which must be an anonymous Model
// message with non-empty Text or Thinking; otherwise the refusal text
// ("unfinished message requires an anonymous model author", "unfinished
// message must have Text or Thinking content", "unfinished message content
// must not be empty").
std::expected<ParseFailure, std::string> unterminated_with_message(chat::Message message);

// The message boxed in an UnterminatedContent failure, or null.
const chat::Message* unfinished_message_of(const ParseFailure& failure);

}  // namespace wkz::render
