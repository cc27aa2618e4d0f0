#include "formats/deepseek/v4_sft_hooks.h"

#include "chat/validation.h"
#include "formats/deepseek/v4_renderer.h"
#include "spans/message_weights.h"

namespace wkz::deepseek {

std::expected<void, chat::RenderError> V4SftHooks::validate() const { return chat::validate_messages(messages_); }

bool V4SftHooks::is_trainable(std::size_t message) const { return renderer_.is_trainable(messages_[message]); }

bool V4SftHooks::is_end_sampling(std::size_t message) const {
  return messages_[message].content_kind() == chat::ContentKind::kModelEndSampling;
}

std::optional<float> V4SftHooks::end_sampling_weight(std::size_t message) const {
  return spans::model_end_sampling_weight(&messages_[message]);
}

std::expected<std::vector<spans::TokenSpan>, chat::RenderError> V4SftHooks::render_prompt(std::size_t end) const {
  return renderer_.render_for_completion(messages_.first(end));
}

std::expected<std::vector<spans::TokenSpan>, chat::RenderError> V4SftHooks::render_action(std::size_t start,
                                                                                          std::size_t end) const {
  return renderer_.render_conversation(messages_.subspan(start, end - start));
}

std::expected<std::vector<float>, chat::RenderError> V4SftHooks::action_weights(
    std::size_t start, std::size_t, std::span<const spans::TokenSpan> action) const {
  std::vector<float> weights = renderer_.token_loss_weights(action);
  if (auto scaled = spans::scale_by_message_loss_weight(weights, spans::message_loss_weight(messages_[start]), start);
      !scaled) {
    return std::unexpected(std::move(scaled.error()));
  }
  return weights;
}

std::expected<std::vector<spans::TokenId>, chat::RenderError> V4SftHooks::stop_tokens() const {
  auto stop = renderer_.stop_tokens_for_phase(std::nullopt);
  if (!stop) return std::unexpected(std::move(stop.error()));
  if (const auto* ids = std::get_if<render::StopTokenIds>(&*stop)) return ids->ids;
  return std::vector<spans::TokenId>{};
}

}  // namespace wkz::deepseek
