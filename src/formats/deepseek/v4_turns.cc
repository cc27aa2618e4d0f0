/*
 * Groups a flat message list into system, user-and-tools and assistant turns. Tool declarations
 * are filtered out first; then the author of the next kept message picks the kind of turn, and a
 * shared index moves past the messages that turn takes. User and tool messages go through helpers
 * that may extend the last part instead of adding one, by rules that depend on the dialect. A
 * content that does not fit ends the whole grouping with an error.
 */
#include "formats/deepseek/v4_turns.h"

#include <utility>

#include "chat/content_debug_text.h"

namespace wkz::deepseek {
namespace {

using chat::AuthorKind;
using chat::Message;
using chat::RenderError;

RenderError unsupported(const Message& message) {
  return RenderError::unsupported_content_type(chat::content_debug_text(message.content.get()));
}

// The text of a Text or ToolError content; nullptr for any other.
const std::string* plain_text(const Message& message) {
  if (const auto* text = message.content_if<chat::Text>()) return &text->text;
  if (const auto* error = message.content_if<chat::ToolError>()) return &error->text;
  return nullptr;
}

std::optional<uint64_t> message_id_of(const Message& message) {
  if (!message.message_metadata || !message.message_metadata->product_metadata) return std::nullopt;
  return message.message_metadata->product_metadata->message_id;
}

std::optional<std::string> tool_call_id_of(const Message& message) {
  if (!message.message_metadata) return std::nullopt;
  return message.message_metadata->tool_call_id;
}

// Under kV4 adjacent user texts join with no separator, and the part keeps the first message's id.
// Otherwise they join only when the ids match, two absent ids counting as equal: ids 5, 5, 6 give
// two parts.
void add_user_text(DsmlDialect dialect, V4UserToolsTurn& turn, const Message& message, const std::string& text) {
  const std::optional<uint64_t> id = message_id_of(message);
  if (!turn.parts.empty()) {
    if (auto* last = std::get_if<V4UserPart>(&turn.parts.back())) {
      if (dialect == DsmlDialect::kV4 || last->message_id == id) {
        last->text += text;
        return;
      }
    }
  }
  turn.parts.emplace_back(V4UserPart{text, id});
}

// Stricter than for user texts: results join only under kV41, when both message ids are present
// and equal and the call ids agree. Two results without a message id therefore stay separate.
void add_tool_result(DsmlDialect dialect, V4UserToolsTurn& turn, const Message& message, const std::string& text) {
  const std::optional<uint64_t> id = message_id_of(message);
  std::optional<std::string> call_id = tool_call_id_of(message);
  if (dialect == DsmlDialect::kV41 && !turn.parts.empty()) {
    if (auto* last = std::get_if<V4ToolResultPart>(&turn.parts.back())) {
      if (last->message_id && id && *last->message_id == *id && last->tool_call_id == call_id) {
        last->text += text;
        return;
      }
    }
  }
  turn.parts.emplace_back(V4ToolResultPart{text, id, std::move(call_id)});
}

}  // namespace

chat::RenderResult<std::vector<V4Turn>> group_v4_turns(DsmlDialect dialect, std::span<const Message> messages,
                                                       V4TurnBounds* bounds) {
  std::vector<const Message*> kept;
  kept.reserve(messages.size());
  for (const Message& message : messages) {
    // Filtering before grouping keeps a declaration that stands between two user messages from
    // splitting their turn.
    if (!message.content_if<chat::ToolDeclareJson>()) kept.push_back(&message);
  }
  std::vector<V4Turn> turns;
  size_t i = 0;
  size_t turn_first = 0;
  // Must run while i is one past the turn's last kept message. The size test skips a model run
  // that made no turn, and relies on the caller's bounds starting empty. Positions count in the
  // unfiltered list: user, declaration, user gives begin 0 and end 3.
  auto record_end = [&] {
    if (bounds && bounds->ends.size() < turns.size()) {
      bounds->begins.push_back(static_cast<size_t>(kept[turn_first] - messages.data()));
      bounds->ends.push_back(static_cast<size_t>(kept[i - 1] - messages.data()) + 1);
    }
  };
  while (i < kept.size()) {
    turn_first = i;
    const Message& first = *kept[i];
    switch (first.author.kind) {
      case AuthorKind::kSystem: {
        const std::string* text = plain_text(first);
        if (!text) return std::unexpected(unsupported(first));
        turns.emplace_back(V4SystemTurn{*text});
        ++i;
        record_end();
        break;
      }
      case AuthorKind::kUser:
      case AuthorKind::kTool: {
        V4UserToolsTurn turn;
        for (; i < kept.size(); ++i) {
          const Message& message = *kept[i];
          const AuthorKind kind = message.author.kind;
          if (kind != AuthorKind::kUser && kind != AuthorKind::kTool) break;
          const std::string* text = plain_text(message);
          if (!text) return std::unexpected(unsupported(message));
          if (kind == AuthorKind::kUser) {
            add_user_text(dialect, turn, message, *text);
          } else {
            add_tool_result(dialect, turn, message, *text);
          }
        }
        turns.emplace_back(std::move(turn));
        record_end();
        break;
      }
      case AuthorKind::kModel: {
        V4AssistantTurn turn;
        bool made = false;
        bool ended = false;
        // The increment still runs after the marker sets ended, so the marker falls inside this
        // turn's range and a model message behind it opens a new turn. Interleaving is not kept:
        // text "a", thinking "b", text "c" gives the answer "ac" and the thinking "b".
        for (; i < kept.size() && !ended; ++i) {
          const Message& message = *kept[i];
          if (message.author.kind != AuthorKind::kModel) break;
          if (const auto* text = message.content_if<chat::Text>()) {
            turn.answer += text->text;
            made = true;
          } else if (const auto* thinking = message.content_if<chat::Thinking>()) {
            turn.thinking += thinking->text;
            made = true;
          } else if (const auto* call = message.content_if<chat::InvokeTool>()) {
            if (call->text) return std::unexpected(unsupported(message));
            turn.calls.push_back(*call);
            made = true;
          } else if (message.content_if<chat::ModelEndSampling>()) {
            ended = true;
          } else {
            return std::unexpected(unsupported(message));
          }
        }
        // An end-of-sampling marker that opens the run makes no turn.
        if (made) turns.emplace_back(std::move(turn));
        record_end();
        break;
      }
      default:
        return std::unexpected(unsupported(first));
    }
  }
  return turns;
}

}  // namespace wkz::deepseek
