// KimiK2Renderer and KimiK25Renderer: the Kimi chat format over the Kimi
// tokenizers. Both share the layout engine (layout.h) and differ in four
// points: K2 opens every conversation with a default system turn unless it
// starts with a system message, refuses images, always thinks, stops on
// "</think>" in the "thinking" phase and trains only the conversation's last
// action; K2.5 renders images as media blocks, may switch thinking off and
// trains every action.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "formats/kimi/layout.h"
#include "render/chat_renderer.h"
#include "spans/media_tokenizers.h"

namespace wkz::kimi {

// What the two renderers have in common; not used on its own.
class KimiRendererBase : public render::ChatRenderer {
 public:
  chat::RenderResult<render::SpanList> render_conversation(render::Messages messages) const override;
  // The default operations, after every call id of the messages is checked
  // (validate_call_ids): a Kimi call is named by its id alone.
  chat::RenderResult<render::SpanList> render_for_completion(render::Messages messages) const override;
  chat::RenderResult<render::SpanList> render_next_message(render::Messages history,
                                                           render::Messages new_messages) const override;
  chat::RenderResult<render::ParseSession> new_parser() const override;
  // [id of "im_end"]; the Kimi tokenizers always hold it (an empty list for a
  // tokenizer that does not, which stop_tokens_for_phase reports).
  render::StopCondition stop_tokens() const override;
  chat::RenderResult<render::StopCondition> stop_tokens_for_phase(
      std::optional<std::string_view> phase) const override;
  const tokenizers::ChatTokenizerHandle& tokenizer() const override { return tokenizer_; }
  chat::RenderResult<render::SpanList> generation_prefix() const override;
  // Model-authored, not an end-of-sampling marker, loss weight above 0.0 as a
  // float.
  bool is_trainable(const chat::Message& message) const override;

  // The parts of a run of model messages rendered as the model's completion
  // after the generation prefix.
  chat::RenderResult<std::vector<chat::RenderedPart>> render_actions(render::Messages messages) const {
    return layout_.action_parts(messages);
  }
  // Parts encoded with the tokenizer (and the image tokenizer, if any) and
  // coalesced.
  chat::RenderResult<render::SpanList> encode_parts(std::span<const chat::RenderedPart> parts) const;

  const KimiLayout& layout() const { return layout_; }
  const chat::ImageTokenizerHandle& image_tokenizer() const { return image_tokenizer_; }
  std::optional<uint32_t> im_end_id() const { return im_end_; }

 protected:
  KimiRendererBase(tokenizers::ChatTokenizerHandle tokenizer, KimiLayout layout);

  tokenizers::ChatTokenizerHandle tokenizer_;
  KimiLayout layout_;
  chat::ImageTokenizerHandle image_tokenizer_;
  std::optional<uint32_t> im_end_;
};

class KimiK2Renderer final : public KimiRendererBase {
 public:
  KimiK2Renderer(tokenizers::ChatTokenizerHandle tokenizer, bool strip_thinking_from_history);

  // "thinking" stops at "</think>"; every other phase at "im_end".
  chat::RenderResult<render::StopCondition> stop_tokens_for_phase(
      std::optional<std::string_view> phase) const override;
  // Empty unless the conversation ends with a model message; then the last
  // action only.
  chat::RenderResult<std::vector<spans::TrainingExample>> render_for_sft(render::Messages messages) const override;
  std::string_view renderer_type_name() const override { return "wkz_kimi::k2::KimiK2Renderer"; }

  bool strip_thinking_from_history() const { return layout_.strip_thinking_from_history; }
};

class KimiK25Renderer final : public KimiRendererBase {
 public:
  // Without an image tokenizer: an image then fails to encode.
  KimiK25Renderer(tokenizers::ChatTokenizerHandle tokenizer, bool support_thinking, bool strip_thinking_from_history);

  KimiK25Renderer with_image_tokenizer(chat::ImageTokenizerHandle image_tokenizer) &&;

  // One example per action.
  chat::RenderResult<std::vector<spans::TrainingExample>> render_for_sft(render::Messages messages) const override;
  std::string_view renderer_type_name() const override { return "wkz_kimi::k2::KimiK25Renderer"; }

  bool support_thinking() const { return layout_.support_thinking; }
  bool strip_thinking_from_history() const { return layout_.strip_thinking_from_history; }
};

}  // namespace wkz::kimi
