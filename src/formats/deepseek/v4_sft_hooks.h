// The DeepSeek V4 hooks of the shared SFT builder: the context is the
// completion prompt of everything before the trained run, the run is rendered
// alone as a conversation (no opening; reasoning kept in thinking mode; closed
// by "end_of_sentence"), and its weights are the default weights: a message's
// loss weight only decides whether it is trained, as in the V3 family.
#pragma once

#include "render/sft_hooks.h"

namespace wkz::deepseek {

class DeepSeekV4Renderer;

class V4SftHooks final : public render::RendererSftHooks {
 public:
  // Both must outlive the hooks.
  V4SftHooks(const DeepSeekV4Renderer& renderer, render::Messages messages);

  // The shared validation, then every tool-call argument
  // (check_v4_tool_arguments).
  std::expected<void, chat::RenderError> validate() const override;

  std::expected<std::vector<spans::TokenSpan>, chat::RenderError> render_action(std::size_t start,
                                                                                std::size_t end) const override;
  std::expected<std::vector<float>, chat::RenderError> action_weights(
      std::size_t start, std::size_t end, std::span<const spans::TokenSpan> action) const override;
  std::unique_ptr<spans::PromptPlanner> prompt_planner(std::size_t last_end) const override;

 private:
  const DeepSeekV4Renderer& renderer_;
};

}  // namespace wkz::deepseek
