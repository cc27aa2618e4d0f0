/*
 * Boxes a partial chat message into a parse failure and takes it back out. Wrapping checks author
 * and content first; unwrapping tests each layer, so a failure of another shape gives null.
 */
#include "render/unfinished_message.h"

namespace wkz::render {

std::expected<ParseFailure, std::string> unterminated_with_message(chat::Message message) {
  if (message.author.kind != chat::AuthorKind::kModel || message.author.name) {
    return std::unexpected(std::string("unfinished message requires an anonymous model author"));
  }
  // Stays null when the content is neither kind, which the check below turns into a refusal.
  const std::string* text = nullptr;
  if (const auto* plain = message.content_if<chat::Text>()) text = &plain->text;
  if (const auto* thinking = message.content_if<chat::Thinking>()) text = &thinking->text;
  if (!text) return std::unexpected(std::string("unfinished message must have Text or Thinking content"));
  if (text->empty()) return std::unexpected(std::string("unfinished message content must not be empty"));
  // `text` points into the message, so nothing may read it after this move.
  return ParseFailure::unterminated_with_message(std::make_shared<const UnfinishedChatMessage>(std::move(message)));
}

const chat::Message* unfinished_message_of(const ParseFailure& failure) {
  const auto* content = std::get_if<ContentFailure>(&failure.kind.value);
  if (!content) return nullptr;
  const auto* unterminated = std::get_if<ContentFailure::UnterminatedContent>(&content->value);
  if (!unterminated || !unterminated->message) return nullptr;
  const auto* boxed = dynamic_cast<const UnfinishedChatMessage*>(unterminated->message.get());
  // Points into the box, so it is valid only while that box lives.
  return boxed ? &boxed->message : nullptr;
}

}  // namespace wkz::render
