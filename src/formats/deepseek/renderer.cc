/*
 * Puts laid-out messages into the frame a prompt needs and hands parsing and training on to their
 * own classes. Both prompt methods validate first, lay messages out with render_v3_messages
 * whatever the variant, and end in close_prompt, which decides on the opening and merges the
 * spans. new_parser wraps a DeepSeekV3OutputParser in a session, and render_for_sft passes hooks
 * that call back into this renderer. Calls share only the tokenizer handle and the variant, both
 * set at construction.
 */
#include "formats/deepseek/renderer.h"

#include <memory>
#include <utility>

#include "chat/validation.h"
#include "formats/deepseek/parser.h"
#include "formats/deepseek/training.h"
#include "spans/span_list.h"

namespace wkz::deepseek {

DeepSeekRenderer::DeepSeekRenderer(tokenizers::ChatTokenizerHandle tokenizer, DeepSeekVariant variant)
    : tokenizer_(std::move(tokenizer)), variant_(variant) {}

chat::RenderResult<render::SpanList> DeepSeekRenderer::render_conversation(render::Messages messages) const {
  return render_v3_messages(*tokenizer_, variant_, messages);
}

chat::RenderResult<render::ParseSession> DeepSeekRenderer::new_parser() const {
  auto parser = DeepSeekV3OutputParser::create(tokenizer_, variant_);
  if (!parser) return std::unexpected(chat::RenderError::encoding_error(parser.error().display()));
  return render::ParseSession(std::move(*parser));
}

render::StopCondition DeepSeekRenderer::stop_tokens() const {
  render::StopTokenIds stop;
  if (auto id = tokenizer_->encode_special("end_of_sentence")) stop.ids.push_back(*id);
  return stop;
}

chat::RenderResult<render::StopCondition> DeepSeekRenderer::stop_tokens_for_phase(
    std::optional<std::string_view>) const {
  auto id = tokenizer_->encode_special("end_of_sentence");
  if (!id) {
    // The text states the requirement that was not met, followed by the tokenizer's own error.
    return std::unexpected(chat::RenderError::other("DeepSeek tokenizer has an EOS token: " + id.error().to_string()));
  }
  return render::StopTokenIds{{*id}};
}

chat::RenderResult<render::SpanList> DeepSeekRenderer::close_prompt(
    render::SpanList spans, std::optional<chat::AuthorKind> last_author) const {
  // An empty last_author compares unequal to kUser, so V3.1 with no relevant message gets no
  // opening, while V3 gets one even then.
  if (!is_v31(variant_) || last_author == chat::AuthorKind::kUser) {
    PieceWriter out(*tokenizer_);
    assistant_opening(out, variant_);
    if (!out.ok()) return std::unexpected(*out.error());
    spans.emplace_back(spans::EncodedTextTokenSpan{spans::TokenIds(out.take())});
  }
  return spans::coalesce_token_spans(std::move(spans));
}

chat::RenderResult<render::SpanList> DeepSeekRenderer::render_for_completion(render::Messages messages) const {
  if (auto valid = chat::validate_messages(messages); !valid) return std::unexpected(std::move(valid.error()));
  PieceWriter out(*tokenizer_);
  out.special("begin_of_sentence");
  // A failed lookup must stop here: take() would yield an empty span and the prompt would lack its
  // start.
  if (!out.ok()) return std::unexpected(*out.error());
  render::SpanList spans;
  spans.emplace_back(spans::EncodedTextTokenSpan{spans::TokenIds(out.take())});
  auto body = render_v3_messages(*tokenizer_, variant_, messages);
  if (!body) return std::unexpected(std::move(body.error()));
  for (spans::TokenSpan& span : *body) spans.push_back(std::move(span));
  return close_prompt(std::move(spans), last_relevant_author(messages));
}

chat::RenderResult<render::SpanList> DeepSeekRenderer::render_next_message(render::Messages history,
                                                                           render::Messages new_messages) const {
  if (auto valid = chat::validate_conversation(history, new_messages); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // The history is validated but not laid out, so the result holds only the ids that follow it,
  // with no second "begin_of_sentence".
  auto body = render_v3_messages(*tokenizer_, variant_, new_messages);
  if (!body) return std::unexpected(std::move(body.error()));
  return close_prompt(std::move(*body), last_relevant_author(history, new_messages));
}

chat::RenderResult<std::vector<spans::TrainingExample>> DeepSeekRenderer::render_for_sft(
    render::Messages messages) const {
  // The hooks lay out the trained messages through render_v3_sft_messages instead of
  // render_v3_messages, and ask this renderer's token_loss_weights for the weights.
  DeepSeekSftHooks hooks(*this, messages);
  return spans::render_sft_example(hooks);
}

// With no conversation to consult, this writes the opening for V3.1 too, even where close_prompt
// would leave it out.
chat::RenderResult<render::SpanList> DeepSeekRenderer::generation_prefix() const {
  PieceWriter out(*tokenizer_);
  assistant_opening(out, variant_);
  if (!out.ok()) return std::unexpected(*out.error());
  render::SpanList spans;
  spans.emplace_back(spans::EncodedTextTokenSpan{spans::TokenIds(out.take())});
  return spans;
}

}  // namespace wkz::deepseek
