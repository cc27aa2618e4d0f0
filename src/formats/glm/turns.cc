/*
 * Builds GLM turns in two passes: the first collects message pointers into runs of one author
 * kind, the second converts each run into one turn. Model runs go through assistant_turn, the rest
 * through visible_text. The runs only borrow the caller's messages and live no longer than the
 * call. The first content that cannot be rendered ends the work with an error and no partial
 * result.
 */
#include "formats/glm/turns.h"

#include <cmath>

#include "chat/content_debug_text.h"
#include "core/white_space.h"
#include "spans/message_weights.h"

namespace wkz::glm {
namespace {

using chat::AuthorKind;
using chat::ContentKind;
using chat::Message;
using chat::RenderError;

constexpr std::string_view kAudioReminder =
    "<reminder>You are unable to process this audio because you don't have multi-modal input ability. Try "
    "different methods.</reminder>";
constexpr std::string_view kImageReminder =
    "<reminder>You are unable to process this image because you don't have multi-modal input ability. Try "
    "different methods.</reminder>";

// The larger of the two, a NaN candidate ignored.
void raise_weight(float& weight, float candidate) {
  if (!std::isnan(candidate) && candidate > weight) weight = candidate;
}

// The group must not be empty, because its last message is read for the end weight. Weights start
// at 0 and only rise, so text weights 0.5 and 1 give an answer weight of 1.
chat::RenderResult<GlmAssistantTurn> assistant_turn(std::span<const Message* const> group, bool keep_thinking) {
  GlmAssistantTurn turn;
  for (const Message* message : group) {
    const float weight = spans::message_loss_weight(*message);
    const chat::Content& content = message->content.get();
    if (const auto* text = std::get_if<chat::Text>(&content)) {
      turn.content += text->text;
      raise_weight(turn.answer_weight, weight);
    } else if (const auto* thinking = std::get_if<chat::Thinking>(&content)) {
      turn.thinking += thinking->text;
      raise_weight(turn.thinking_weight, weight);
    } else if (const auto* call = std::get_if<chat::InvokeTool>(&content)) {
      turn.tool_calls.push_back(*call);
      raise_weight(turn.answer_weight, weight);
    } else if (!std::holds_alternative<chat::ModelEndSampling>(content)) {
      return std::unexpected(RenderError::unsupported_content_type(
          "GLM cannot render " + content_debug_text(content) + " in an assistant turn"));
    }
  }
  // Trimming waits until all pieces are joined, so white space between two text messages survives:
  // "a " and "b" give "a b".
  turn.content = std::string(trim_white_space(turn.content));
  // Dropped thinking has still passed through the loop, so thinking_weight keeps its value.
  if (!keep_thinking) turn.thinking.clear();
  turn.end_weight = spans::model_end_sampling_weight(group.back());
  return turn;
}

// Pieces are joined in message order with no separator; content other than text, tool errors,
// audio and images is an error.
chat::RenderResult<std::string> visible_text(std::span<const Message* const> group, bool text_only) {
  std::string text;
  for (const Message* message : group) {
    const chat::Content& content = message->content.get();
    if (const auto* plain = std::get_if<chat::Text>(&content)) {
      text += plain->text;
    } else if (const auto* error = std::get_if<chat::ToolError>(&content)) {
      text += error->text;
    } else if (std::holds_alternative<chat::AudioPointer>(content)) {
      if (text_only) return std::unexpected(RenderError::unsupported_content_type("GLM-5.3-Flash cannot render audio content"));
      text += kAudioReminder;
    } else if (std::holds_alternative<chat::ImagePointer>(content)) {
      if (text_only) return std::unexpected(RenderError::unsupported_content_type("GLM-5.3-Flash cannot render image content"));
      text += kImageReminder;
    } else {
      return std::unexpected(RenderError::unsupported_content_type(
          "GLM cannot render " + content_debug_text(content) + " as visible text"));
    }
  }
  return text;
}

}  // namespace

chat::RenderResult<std::vector<GlmTurn>> prepare_glm_turns(std::span<const Message> messages, bool clear_thinking,
                                                          bool text_only) {
  std::vector<std::vector<const Message*>> groups;
  for (const Message& message : messages) {
    // Skipped before grouping, so user messages on both sides of a declaration still join.
    if (message.content_kind() == ContentKind::kToolDeclareJson) continue;
    // The emptiness test must come first, since the others read the last group. User, user, model,
    // end marker from the model, model, tool, tool gives five groups: both users, model with
    // marker, model, tool, tool.
    const bool joins = !groups.empty() &&
                       groups.back().back()->content_kind() != ContentKind::kModelEndSampling &&
                       message.author.kind != AuthorKind::kTool &&
                       groups.back().front()->author.kind == message.author.kind;
    if (joins) {
      groups.back().push_back(&message);
    } else {
      groups.push_back({&message});
    }
  }
  std::optional<size_t> last_user;
  for (size_t i = 0; i < groups.size(); ++i) {
    if (groups[i].front()->author.kind == AuthorKind::kUser) last_user = i;
  }

  std::vector<GlmTurn> turns;
  turns.reserve(groups.size());
  for (size_t i = 0; i < groups.size(); ++i) {
    const std::vector<const Message*>& group = groups[i];
    const AuthorKind kind = group.front()->author.kind;
    if (kind == AuthorKind::kModel) {
      // With clear_thinking and the last user at group 2, group 1 loses its thinking and group 3
      // keeps it; without a user group nothing is cleared.
      const bool keep_thinking = !clear_thinking || !last_user || i > *last_user;
      auto turn = assistant_turn(group, keep_thinking);
      if (!turn) return std::unexpected(std::move(turn.error()));
      turns.emplace_back(std::move(*turn));
      continue;
    }
    auto text = visible_text(group, text_only);
    if (!text) return std::unexpected(std::move(text.error()));
    switch (kind) {
      case AuthorKind::kSystem:
        turns.emplace_back(GlmSystemTurn{std::move(*text)});
        break;
      case AuthorKind::kUser:
        turns.emplace_back(GlmUserTurn{std::move(*text)});
        break;
      // Model groups were handled above, so this takes tool messages and any author kind not named
      // here.
      default:
        turns.emplace_back(GlmToolTurn{std::move(*text)});
        break;
    }
  }
  return turns;
}

}  // namespace wkz::glm
