// QwenRenderer: the chat markup of the Qwen model family and the Nemotron 3
// models. Every turn is framed by im_start, a role line and im_end; reasoning
// stands in "<think>" blocks, tool results in "<tool_response>" blocks and
// images between vision_start and vision_end. One renderer serves every
// dialect; QwenRendererOptions chooses the variant. Training renders attach a
// loss weight to every token themselves and are neither merged nor truncated.
#pragma once

#include <optional>
#include <vector>

#include "chat/message.h"
#include "chat/rendered_part.h"
#include "formats/qwen/options.h"
#include "render/chat_renderer.h"
#include "spans/media_tokenizers.h"

namespace wkz::qwen {

using Turn = std::vector<chat::Message>;

// Spans with one loss weight per token.
struct WeightedSpans {
  render::SpanList spans;
  std::vector<float> weights;
};

class QwenRenderer final : public render::ChatRenderer {
 public:
  QwenRenderer(tokenizers::ChatTokenizerHandle tokenizer, QwenRendererOptions options);

  // The same renderer with `image_tokenizer` as its image geometry.
  QwenRenderer with_image_tokenizer(chat::ImageTokenizerHandle image_tokenizer) &&;

  chat::RenderResult<render::SpanList> render_conversation(render::Messages messages) const override;
  chat::RenderResult<render::ParseSession> new_parser() const override;
  // The parser of the XML dialects reads each bare-text argument by what its
  // declared parameter admits (core/bare_text_argument.h): a text that only
  // an admitted string is written as stays a string, the dialect's null word
  // is null where null is admitted, and a text shared by a string and another
  // admitted value reads as JSON.
  chat::RenderResult<render::ParseSession> new_parser_for(render::Messages messages) const override;
  // im_end; empty when the tokenizer lacks it (stop_tokens_for_phase reports it).
  render::StopCondition stop_tokens() const override;
  chat::RenderResult<render::StopCondition> stop_tokens_for_phase(
      std::optional<std::string_view> phase) const override;
  const tokenizers::ChatTokenizerHandle& tokenizer() const override { return tokenizer_; }
  chat::RenderResult<render::SpanList> render_for_completion(render::Messages messages) const override;
  chat::RenderResult<render::SpanList> render_next_message(render::Messages history,
                                                           render::Messages new_messages) const override;
  chat::RenderResult<std::vector<spans::TrainingExample>> render_for_sft(render::Messages messages) const override;
  chat::RenderResult<render::SpanList> generation_prefix() const override;
  std::string_view renderer_type_name() const override { return "wkz_qwen::renderer::QwenRenderer"; }

  const QwenRendererOptions& options() const { return options_; }
  const chat::ImageTokenizerHandle& image_tokenizer() const { return image_tokenizer_; }

  // The steps of a render, exposed for tests.
  std::vector<chat::Message> normalize_messages(render::Messages messages) const;
  // `target`: the only turn trained (all model turns when absent).
  chat::RenderResult<WeightedSpans> render_turns(std::span<const Turn> turns, std::optional<size_t> target,
                                                 bool training) const;

 private:
  chat::RenderResult<render::SpanList> encode(std::span<const chat::RenderedPart> parts) const;
  chat::RenderResultVoid append(WeightedSpans& out, std::span<const chat::RenderedPart> parts, float weight) const;
  chat::RenderResult<render::SpanList> render_with_generation_prefix(std::vector<Turn> turns) const;
  std::vector<chat::RenderedPart> generation_prefix_parts() const;
  chat::RenderResultVoid check_qwen3_framing(std::span<const Turn> turns) const;

  tokenizers::ChatTokenizerHandle tokenizer_;
  QwenRendererOptions options_;
  chat::ImageTokenizerHandle image_tokenizer_;
  chat::AudioTokenizerHandle audio_tokenizer_;
  tokenizers::TokenizerResult<tokenizers::TokenId> im_end_id_;
};

// Consecutive messages of one author kind form a turn; ModelEndSampling always
// ends its turn.
std::vector<Turn> group_turns(std::span<const chat::Message> messages);
// Turns made only of tool declarations join the system turn before them.
std::vector<Turn> fold_tool_declaration_turns(std::vector<Turn> turns);

}  // namespace wkz::qwen
