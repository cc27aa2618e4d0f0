// The GptOss hooks of the generic SFT builder: one example per run of
// trainable model messages; the prompt is the inference prompt of everything
// before the run, the run is rendered as the continuation of its assistant
// header, and every run token carries the run's weight.
#pragma once

#include "render/sft_hooks.h"

namespace wkz::harmony {

class GptOssRenderer;

class GptOssSftHooks final : public render::RendererSftHooks {
 public:
  // Both must outlive the hooks.
  GptOssSftHooks(const GptOssRenderer& renderer, render::Messages messages);

  std::expected<std::vector<spans::TokenSpan>, chat::RenderError> render_action(std::size_t start,
                                                                                std::size_t end) const override;
  // The weight of the run's first model turn (the largest loss weight of its
  // messages) for every token; 0.0 when the run has no model turn.
  std::expected<std::vector<float>, chat::RenderError> action_weights(
      std::size_t start, std::size_t end, std::span<const spans::TokenSpan> action) const override;
  std::expected<std::vector<spans::TokenId>, chat::RenderError> stop_tokens() const override;
  std::unique_ptr<spans::PromptPlanner> prompt_planner(std::size_t last_end) const override;

 private:
  const GptOssRenderer& renderer_;
};

}  // namespace wkz::harmony
