// Training rendering of the V3-family formats: the hooks of the generic SFT
// builder and render_v3_sft_messages, the form of a trained run that
// continues right after the prompt's assistant opening.
#pragma once

#include "formats/deepseek/layout.h"
#include "render/sft_hooks.h"

namespace wkz::deepseek {

class DeepSeekRenderer;

// Whether the prompt before a run already ends with "<think>": always for R1,
// for V3.1 thinking when the context's last relevant author is User.
bool training_opening_emitted(DeepSeekVariant variant, Messages context);

// A run of model messages as the completion after the opening: one span per
// message that produced tokens, not coalesced.
chat::RenderResult<SpanList> render_v3_sft_messages(const tokenizers::ChatTokenizer& tokenizer,
                                                    DeepSeekVariant variant, Messages run, bool opening_emitted);

// Prompt: render_for_completion of the context; action: the training form;
// default weights; the default trainable rule; stop token "end_of_sentence".
class DeepSeekSftHooks final : public render::RendererSftHooks {
 public:
  // Both must outlive the hooks.
  DeepSeekSftHooks(const DeepSeekRenderer& renderer, Messages messages);

  std::expected<std::vector<spans::TokenSpan>, chat::RenderError> render_action(std::size_t start,
                                                                                std::size_t end) const override;
  std::expected<std::vector<float>, chat::RenderError> action_weights(
      std::size_t start, std::size_t end, std::span<const spans::TokenSpan> action) const override;
  std::unique_ptr<spans::PromptPlanner> prompt_planner(std::size_t last_end) const override;

 private:
  const DeepSeekRenderer& renderer_;
};

}  // namespace wkz::deepseek
