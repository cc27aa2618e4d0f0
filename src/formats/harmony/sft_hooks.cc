#include "formats/harmony/sft_hooks.h"

#include "formats/harmony/renderer.h"
#include "formats/harmony/turns.h"
#include "spans/span_list.h"

namespace wkz::harmony {

GptOssSftHooks::GptOssSftHooks(const GptOssRenderer& renderer, render::Messages messages)
    : RendererSftHooks(renderer, messages), renderer_(renderer) {}

std::expected<std::vector<spans::TokenSpan>, chat::RenderError> GptOssSftHooks::render_action(std::size_t start,
                                                                                              std::size_t end) const {
  auto parts = renderer_.render_messages(messages().subspan(start, end - start), true);
  if (!parts) return std::unexpected(std::move(parts.error()));
  return renderer_.encode_parts(*parts);
}

std::expected<std::vector<float>, chat::RenderError> GptOssSftHooks::action_weights(
    std::size_t start, std::size_t end, std::span<const spans::TokenSpan> action) const {
  auto conversation = group_turns(messages().subspan(start, end - start));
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
