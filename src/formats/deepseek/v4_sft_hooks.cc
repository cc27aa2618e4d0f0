#include "formats/deepseek/v4_sft_hooks.h"

#include "formats/deepseek/v4_renderer.h"

namespace wkz::deepseek {

V4SftHooks::V4SftHooks(const DeepSeekV4Renderer& renderer, render::Messages messages)
    : RendererSftHooks(renderer, messages), renderer_(renderer) {}

std::expected<std::vector<spans::TokenSpan>, chat::RenderError> V4SftHooks::render_action(std::size_t start,
                                                                                          std::size_t end) const {
  return renderer_.render_conversation(messages().subspan(start, end - start));
}

std::expected<std::vector<float>, chat::RenderError> V4SftHooks::action_weights(
    std::size_t, std::size_t, std::span<const spans::TokenSpan> action) const {
  return renderer_.token_loss_weights(action);
}

}  // namespace wkz::deepseek
