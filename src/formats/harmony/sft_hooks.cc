#include "formats/harmony/sft_hooks.h"

#include "chat/validation.h"
#include "formats/harmony/renderer.h"
#include "formats/harmony/turns.h"
#include "spans/message_weights.h"
#include "spans/span_list.h"

namespace wkz::harmony {

std::expected<void, chat::RenderError> GptOssSftHooks::validate() const {
  return chat::validate_messages(messages_);
}

bool GptOssSftHooks::is_trainable(std::size_t message) const { return renderer_.is_trainable(messages_[message]); }

bool GptOssSftHooks::is_end_sampling(std::size_t message) const {
  return messages_[message].content_kind() == chat::ContentKind::kModelEndSampling;
}

std::optional<float> GptOssSftHooks::end_sampling_weight(std::size_t message) const {
  return spans::model_end_sampling_weight(&messages_[message]);
}

std::expected<std::vector<spans::TokenSpan>, chat::RenderError> GptOssSftHooks::render_prompt(std::size_t end) const {
  return renderer_.render_for_completion(messages_.first(end));
}

std::expected<std::vector<spans::TokenSpan>, chat::RenderError> GptOssSftHooks::render_action(std::size_t start,
                                                                                              std::size_t end) const {
  auto parts = renderer_.render_messages(messages_.subspan(start, end - start), true);
  if (!parts) return std::unexpected(std::move(parts.error()));
  return renderer_.encode_parts(*parts);
}

std::expected<std::vector<float>, chat::RenderError> GptOssSftHooks::action_weights(
    std::size_t start, std::size_t end, std::span<const spans::TokenSpan> action) const {
  auto conversation = group_turns(messages_.subspan(start, end - start));
  if (!conversation) return std::unexpected(std::move(conversation.error()));
  float weight = 0.0f;
  for (const HarmonyTurn& turn : conversation->turns) {
    if (const auto* model = std::get_if<ModelTurn>(&turn)) {
      weight = model->weight;
      break;
    }
  }
  return std::vector<float>(spans::total_token_count(action), weight);
}

std::expected<std::vector<spans::TokenId>, chat::RenderError> GptOssSftHooks::stop_tokens() const {
  const auto& ids = renderer_.stop_token_ids();
  return std::vector<spans::TokenId>(ids.begin(), ids.end());
}

}  // namespace wkz::harmony
