/*
 * Groups neighbouring messages into turns that point into the caller's span, which must therefore
 * outlive them.
 */
#include "formats/kimi/turns.h"

#include <optional>

namespace wkz::kimi {
namespace {

std::optional<uint64_t> product_message_id(const chat::Message& message) {
  if (message.message_metadata && message.message_metadata->product_metadata) {
    return message.message_metadata->product_metadata->message_id;
  }
  return std::nullopt;
}

}  // namespace

std::vector<KimiTurn> group_kimi_turns(std::span<const chat::Message> messages) {
  std::vector<KimiTurn> turns;
  for (const chat::Message& message : messages) {
    const chat::ContentKind kind = message.content_kind();
    // Skipped before any comparison, so a declaration between two messages does not split their
    // turn.
    if (kind == chat::ContentKind::kToolDeclareJson) continue;
    const std::optional<uint64_t> id = product_message_id(message);
    bool opens = turns.empty();
    if (!opens) {
      const chat::Message& first = *turns.back().messages.front();
      // Model messages with ids 7, 7, 8 make two turns, and neighbours without ids share one. Tool
      // messages without an id each stand alone. An end marker joins its author's turn whatever
      // its id.
      opens = message.author.kind != first.author.kind ||
              (message.author.kind == chat::AuthorKind::kTool && !id) ||
              (kind != chat::ContentKind::kModelEndSampling && id != product_message_id(first));
    }
    if (opens) turns.push_back(KimiTurn{message.author.kind, {}});
    turns.back().messages.push_back(&message);
  }
  return turns;
}

}  // namespace wkz::kimi
