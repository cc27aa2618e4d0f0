/*
 * Renders Kimi conversations, completions and training examples: the layout builds parts, and
 * encode_parts turns them into token spans. The base class holds the tokenizer, layout settings
 * and stop id that both renderers share. The completion and next-message operations first validate
 * messages and call ids, then pass this object to the shared default operations. Training hands
 * the renderer and the messages to KimiSftHooks, which drives the shared example builder.
 */
#include "formats/kimi/k2.h"

#include <memory>
#include <utility>

#include "chat/validation.h"
#include "formats/kimi/call_id.h"
#include "formats/kimi/output_parser.h"
#include "formats/kimi/sft_hooks.h"
#include "spans/message_weights.h"
#include "spans/rendered_part_encoder.h"

namespace wkz::kimi {

KimiRendererBase::KimiRendererBase(tokenizers::ChatTokenizerHandle tokenizer, KimiLayout layout)
    : tokenizer_(std::move(tokenizer)), layout_(layout) {
  // The parameter was moved from in the initializer list, so the lookup must go through the
  // member. A failed lookup leaves im_end_ empty instead of failing construction.
  if (auto id = tokenizer_->encode_special("im_end")) im_end_ = *id;
}

chat::RenderResult<render::SpanList> KimiRendererBase::encode_parts(std::span<const chat::RenderedPart> parts) const {
  // The image tokenizer pointer is null unless with_image_tokenizer has set one.
  return chat::encode_coalesced_parts(tokenizer_, image_tokenizer_.get(), nullptr, parts);
}

chat::RenderResult<render::SpanList> KimiRendererBase::render_conversation(render::Messages messages) const {
  auto parts = layout_.conversation_parts(messages);
  if (!parts) return std::unexpected(std::move(parts.error()));
  return encode_parts(*parts);
}

chat::RenderResult<render::SpanList> KimiRendererBase::render_for_completion(render::Messages messages) const {
  if (auto valid = chat::validate_messages(messages); !valid) return std::unexpected(std::move(valid.error()));
  if (auto ids = validate_call_ids(layout_.name(), messages); !ids) return std::unexpected(std::move(ids.error()));
  return render::default_render_for_completion(*this, messages);
}

chat::RenderResult<render::SpanList> KimiRendererBase::render_next_message(render::Messages history,
                                                                            render::Messages new_messages) const {
  if (auto valid = chat::validate_conversation(history, new_messages); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // History and new messages are checked separately, history first, so a bad id in the history is
  // the one reported.
  for (render::Messages messages : {history, new_messages}) {
    if (auto ids = validate_call_ids(layout_.name(), messages); !ids) return std::unexpected(std::move(ids.error()));
  }
  return render::default_render_next_message(*this, history, new_messages);
}

chat::RenderResult<render::SpanList> KimiRendererBase::generation_prefix() const {
  const std::vector<chat::RenderedPart> parts = layout_.generation_prefix_parts();
  // No image tokenizer is needed here, since the prefix holds only special tokens and text.
  return chat::encode_coalesced_parts(tokenizer_, nullptr, nullptr, parts);
}

chat::RenderResult<render::ParseSession> KimiRendererBase::new_parser() const {
  return render::ParseSession(std::make_unique<KimiOutputParser>(tokenizer_, layout_.support_thinking));
}

render::StopCondition KimiRendererBase::stop_tokens() const {
  render::StopTokenIds stop;
  if (im_end_) stop.ids.push_back(*im_end_);
  return stop;
}

chat::RenderResult<render::StopCondition> KimiRendererBase::stop_tokens_for_phase(
    std::optional<std::string_view>) const {
  if (!im_end_) return std::unexpected(chat::RenderError::other("Kimi tokenizer has im_end"));
  return stop_tokens();
}

bool KimiRendererBase::is_trainable(const chat::Message& message) const {
  return spans::model_rule_trainable(message);
}

KimiK2Renderer::KimiK2Renderer(tokenizers::ChatTokenizerHandle tokenizer, bool strip_thinking_from_history)
    : KimiRendererBase(std::move(tokenizer), KimiLayout{KimiVersion::kK2, true, strip_thinking_from_history}) {}

chat::RenderResult<render::StopCondition> KimiK2Renderer::stop_tokens_for_phase(
    std::optional<std::string_view> phase) const {
  // The thinking phase returns the id of "</think>" alone, without im_end. An absent phase or
  // another name falls through to the base rule.
  if (phase && *phase == "thinking") {
    auto id = tokenizer_->encode_special("</think>");
    if (!id) return std::unexpected(chat::RenderError::encoding_error(id.error().to_string()));
    return render::StopTokenIds{{*id}};
  }
  return KimiRendererBase::stop_tokens_for_phase(phase);
}

chat::RenderResult<std::vector<spans::TrainingExample>> KimiK2Renderer::render_for_sft(
    render::Messages messages) const {
  // Validation comes before the early return below, so an invalid conversation that ends with a
  // user message gives an error, not an empty list.
  if (auto valid = chat::validate_messages(messages); !valid) return std::unexpected(std::move(valid.error()));
  if (auto ids = validate_call_ids(layout_.name(), messages); !ids) return std::unexpected(std::move(ids.error()));
  if (messages.empty() || messages.back().author.kind != chat::AuthorKind::kModel) {
    return std::vector<spans::TrainingExample>{};
  }
  KimiSftHooks hooks(*this, messages, true);
  return spans::render_sft_example(hooks);
}

KimiK25Renderer::KimiK25Renderer(tokenizers::ChatTokenizerHandle tokenizer, bool support_thinking,
                                 bool strip_thinking_from_history)
    : KimiRendererBase(std::move(tokenizer),
                       KimiLayout{KimiVersion::kK25, support_thinking, strip_thinking_from_history}) {}

KimiK25Renderer KimiK25Renderer::with_image_tokenizer(chat::ImageTokenizerHandle image_tokenizer) && {
  // Works on an rvalue: this renderer is moved into the returned one, so call it on a temporary or
  // through std::move and go on with the result only.
  image_tokenizer_ = std::move(image_tokenizer);
  return std::move(*this);
}

chat::RenderResult<std::vector<spans::TrainingExample>> KimiK25Renderer::render_for_sft(
    render::Messages messages) const {
  // The flag is where training differs from K2, which passes true to train the last action alone.
  KimiSftHooks hooks(*this, messages, false);
  return spans::render_sft_example(hooks);
}

}  // namespace wkz::kimi
