// The hooks of the generic SFT builder that the formats share: the conversation
// is validated whole, a message is trainable by the renderer's rule, an end of
// sampling is a ModelEndSampling message weighted by its own loss weight, an
// action's prompt is the inference prompt of everything before it, and the
// stop tokens are the renderer's ids for the default phase (none when it stops
// otherwise). A format adds how an action is rendered and weighted.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "render/chat_renderer.h"
#include "spans/sft_example.h"

namespace wkz::render {

class RendererSftHooks : public spans::SftRendererHooks {
 public:
  // Both must outlive the hooks.
  RendererSftHooks(const ChatRenderer& renderer, Messages messages) : renderer_(renderer), messages_(messages) {}

  std::size_t message_count() const override { return messages_.size(); }
  std::expected<void, chat::RenderError> validate() const override;
  bool is_trainable(std::size_t message) const override;
  bool is_end_sampling(std::size_t message) const override;
  std::optional<float> end_sampling_weight(std::size_t message) const override;
  std::expected<std::vector<spans::TokenSpan>, chat::RenderError> render_prompt(std::size_t end) const override;
  std::expected<std::vector<spans::TokenId>, chat::RenderError> stop_tokens() const override;

 protected:
  Messages messages() const { return messages_; }

  // The renderer's default weights of `action` times the loss weight of its
  // first message, `start`; a product that is not a number fails naming it.
  std::expected<std::vector<float>, chat::RenderError> weights_scaled_by_first_message(
      std::size_t start, std::span<const spans::TokenSpan> action) const;

 private:
  const ChatRenderer& renderer_;
  Messages messages_;
};

}  // namespace wkz::render
