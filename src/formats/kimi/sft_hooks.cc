#include "formats/kimi/sft_hooks.h"

#include "formats/kimi/k2.h"
#include "spans/span_list.h"

namespace wkz::kimi {

KimiSftHooks::KimiSftHooks(const KimiRendererBase& renderer, render::Messages messages, bool last_action_only)
    : RendererSftHooks(renderer, messages), renderer_(renderer), last_action_only_(last_action_only) {}

std::expected<std::vector<spans::TokenSpan>, chat::RenderError> KimiSftHooks::render_action(std::size_t start,
                                                                                            std::size_t end) const {
  auto parts = renderer_.render_actions(messages().subspan(start, end - start));
  if (!parts) return std::unexpected(std::move(parts.error()));
  return renderer_.encode_parts(*parts);
}

std::expected<std::vector<float>, chat::RenderError> KimiSftHooks::action_weights(
    std::size_t start, std::size_t, std::span<const spans::TokenSpan> action) const {
  return weights_scaled_by_first_message(start, action);
}

}  // namespace wkz::kimi
