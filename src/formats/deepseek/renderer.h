// DeepSeekRenderer: the older DeepSeek chat formats (the V2 text form, V3, R1
// and V3.1 with and without thinking) straight to token ids. Every piece is a
// special token looked up by bare name or a text encoded on its own; images,
// audio, tool declarations and thinking-effort controls have no place here.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "formats/deepseek/layout.h"
#include "formats/deepseek/variant.h"
#include "render/chat_renderer.h"

namespace wkz::deepseek {

class DeepSeekRenderer final : public render::ChatRenderer {
 public:
  DeepSeekRenderer(tokenizers::ChatTokenizerHandle tokenizer, DeepSeekVariant variant);

  // The layout of every message, unchanged: no validation, no
  // "begin_of_sentence", no opening.
  chat::RenderResult<render::SpanList> render_conversation(render::Messages messages) const override;
  // Fails with EncodingError "ParseError: ..." when the tokenizer lacks
  // "end_of_sentence".
  chat::RenderResult<render::ParseSession> new_parser() const override;
  // [id of "end_of_sentence"]; empty for a tokenizer without it, which
  // stop_tokens_for_phase reports as "DeepSeek tokenizer has an EOS token".
  render::StopCondition stop_tokens() const override;
  chat::RenderResult<render::StopCondition> stop_tokens_for_phase(
      std::optional<std::string_view> phase) const override;
  const tokenizers::ChatTokenizerHandle& tokenizer() const override { return tokenizer_; }
  // "begin_of_sentence", the layout, and the opening of the model's turn
  // (always for V2, V3 and R1; for V3.1 only when the last relevant message
  // is the user's), as one span.
  chat::RenderResult<render::SpanList> render_for_completion(render::Messages messages) const override;
  // The new messages laid out as a list of their own, then the opening by
  // the rule of render_for_completion over the whole conversation.
  chat::RenderResult<render::SpanList> render_next_message(render::Messages history,
                                                           render::Messages new_messages) const override;
  chat::RenderResult<std::vector<spans::TrainingExample>> render_for_sft(render::Messages messages) const override;
  // The opening of the model's turn, whatever the conversation.
  chat::RenderResult<render::SpanList> generation_prefix() const override;
  std::string_view renderer_type_name() const override { return "wkz_deepseek::renderer::DeepSeekRenderer"; }

  DeepSeekVariant variant() const { return variant_; }

 private:
  // Appends the opening span when the variant opens every turn or the last
  // relevant author is User, then coalesces.
  chat::RenderResult<render::SpanList> close_prompt(render::SpanList spans,
                                                    std::optional<chat::AuthorKind> last_author) const;

  tokenizers::ChatTokenizerHandle tokenizer_;
  DeepSeekVariant variant_;
};

}  // namespace wkz::deepseek
