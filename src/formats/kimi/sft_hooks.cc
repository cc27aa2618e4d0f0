#include "formats/kimi/sft_hooks.h"

#include "chat/validation.h"
#include "formats/kimi/k2.h"
#include "spans/message_weights.h"
#include "spans/span_list.h"

namespace wkz::kimi {

std::expected<void, chat::RenderError> KimiSftHooks::validate() const { return chat::validate_messages(messages_); }

bool KimiSftHooks::is_trainable(std::size_t message) const { return renderer_.is_trainable(messages_[message]); }

bool KimiSftHooks::is_end_sampling(std::size_t message) const {
  return messages_[message].content_kind() == chat::ContentKind::kModelEndSampling;
}

std::optional<float> KimiSftHooks::end_sampling_weight(std::size_t message) const {
  return spans::model_end_sampling_weight(&messages_[message]);
}

std::expected<std::vector<spans::TokenSpan>, chat::RenderError> KimiSftHooks::render_prompt(std::size_t end) const {
  return renderer_.render_for_completion(messages_.first(end));
}

std::expected<std::vector<spans::TokenSpan>, chat::RenderError> KimiSftHooks::render_action(std::size_t start,
                                                                                            std::size_t end) const {
  auto parts = renderer_.render_actions(messages_.subspan(start, end - start));
  if (!parts) return std::unexpected(std::move(parts.error()));
  return renderer_.encode_parts(*parts);
}

std::expected<std::vector<float>, chat::RenderError> KimiSftHooks::action_weights(
    std::size_t start, std::size_t, std::span<const spans::TokenSpan> action) const {
  std::vector<float> weights = renderer_.token_loss_weights(action);
  if (auto scaled = spans::scale_by_message_loss_weight(weights, spans::message_loss_weight(messages_[start]), start);
      !scaled) {
    return std::unexpected(std::move(scaled.error()));
  }
  return weights;
}

std::expected<std::vector<spans::TokenId>, chat::RenderError> KimiSftHooks::stop_tokens() const {
  auto stop = renderer_.stop_tokens_for_phase(std::nullopt);
  if (!stop) return std::unexpected(std::move(stop.error()));
  if (const auto* ids = std::get_if<render::StopTokenIds>(&*stop)) return ids->ids;
  return std::vector<spans::TokenId>{};
}

}  // namespace wkz::kimi
