/*
 * Answers the SFT builder's questions about a conversation by passing them to the renderer, the
 * chat validator or the message-weight helpers. Messages are addressed by index, and no index is
 * checked here, so callers must keep them below message_count.
 */
#include "render/sft_hooks.h"

#include <utility>
#include <variant>

#include "chat/validation.h"
#include "spans/message_weights.h"

namespace wkz::render {

std::expected<void, chat::RenderError> RendererSftHooks::validate() const {
  return chat::validate_messages(messages_);
}

bool RendererSftHooks::is_trainable(std::size_t message) const { return renderer_.is_trainable(messages_[message]); }

bool RendererSftHooks::is_end_sampling(std::size_t message) const {
  return messages_[message].content_kind() == chat::ContentKind::kModelEndSampling;
}

std::optional<float> RendererSftHooks::end_sampling_weight(std::size_t message) const {
  return spans::model_end_sampling_weight(&messages_[message]);
}

// `end` is exclusive: with 3, messages 0 to 2 form the prompt and message 3 is left out.
std::expected<std::vector<spans::TokenSpan>, chat::RenderError> RendererSftHooks::render_prompt(
    std::size_t end) const {
  return renderer_.render_for_completion(messages_.first(end));
}

// A stop condition that holds no token ids gives an empty list, not an error.
std::expected<std::vector<spans::TokenId>, chat::RenderError> RendererSftHooks::stop_tokens() const {
  auto stop = renderer_.stop_tokens_for_phase(std::nullopt);
  if (!stop) return std::unexpected(std::move(stop.error()));
  if (const auto* ids = std::get_if<StopTokenIds>(&*stop)) return ids->ids;
  return std::vector<spans::TokenId>{};
}

// Scaling changes the weights in place, so they are returned only once it has succeeded.
std::expected<std::vector<float>, chat::RenderError> RendererSftHooks::weights_scaled_by_first_message(
    std::size_t start, std::span<const spans::TokenSpan> action) const {
  std::vector<float> weights = renderer_.token_loss_weights(action);
  if (auto scaled = spans::scale_by_message_loss_weight(weights, spans::message_loss_weight(messages_[start]), start);
      !scaled) {
    return std::unexpected(std::move(scaled.error()));
  }
  return weights;
}

}  // namespace wkz::render
