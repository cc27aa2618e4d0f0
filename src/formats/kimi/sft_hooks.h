// The Kimi hooks of the generic SFT builder: the prompt is the inference
// prompt of everything before the action, the action is rendered as the
// continuation of the generation prefix, and its weights are the default
// weights (0 per image token) times the loss weight of its first message.
#pragma once

#include "render/sft_hooks.h"

namespace wkz::kimi {

class KimiRendererBase;

class KimiSftHooks final : public render::RendererSftHooks {
 public:
  // Both must outlive the hooks.
  KimiSftHooks(const KimiRendererBase& renderer, render::Messages messages, bool last_action_only);

  // The shared validation, then every call id (validate_call_ids).
  std::expected<void, chat::RenderError> validate() const override;
  bool last_action_only() const override { return last_action_only_; }
  std::expected<std::vector<spans::TokenSpan>, chat::RenderError> render_action(std::size_t start,
                                                                                std::size_t end) const override;
  // A weight that turns an image token's 0 into NaN (an infinite message
  // weight) fails naming the message.
  std::expected<std::vector<float>, chat::RenderError> action_weights(
      std::size_t start, std::size_t end, std::span<const spans::TokenSpan> action) const override;
  std::unique_ptr<spans::PromptPlanner> prompt_planner(std::size_t last_end) const override;

 private:
  const KimiRendererBase& renderer_;
  bool last_action_only_;
};

}  // namespace wkz::kimi
