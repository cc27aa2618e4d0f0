// V0Renderer: the system's own v0 token format. Every message is framed by
// special tokens addressed by bare name: message_<author>, an optional author
// name as ordinary text, content_<kind>, the body, end_message.
// ModelEndSampling is the single token content_model_end_sampling, and a
// headerless tool call drops the message token and the author name.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chat/rendered_part.h"
#include "render/chat_renderer.h"
#include "spans/media_tokenizers.h"

namespace wkz::v0 {

using render::Messages;
using render::SpanList;

class V0Renderer final : public render::ChatRenderer {
 public:
  explicit V0Renderer(tokenizers::ChatTokenizerHandle tokenizer);

  V0Renderer with_audio_tokenizer(chat::AudioTokenizerHandle audio_tokenizer) &&;
  V0Renderer with_image_tokenizer(chat::ImageTokenizerHandle image_tokenizer) &&;

  chat::RenderResult<SpanList> render_conversation(Messages messages) const override;
  chat::RenderResult<render::ParseSession> new_parser() const override;
  // TokenIds with the id of content_model_end_sampling; empty when the
  // tokenizer lacks it (stop_tokens_for_phase reports that as an error).
  render::StopCondition stop_tokens() const override;
  chat::RenderResult<render::StopCondition> stop_tokens_for_phase(
      std::optional<std::string_view> phase) const override;
  const tokenizers::ChatTokenizerHandle& tokenizer() const override { return tokenizer_; }
  chat::RenderResult<SpanList> render_for_completion_with_effort(Messages messages, double effort) const override;
  const spans::TruncationStrategy& truncation_strategy() const override { return *truncation_strategy_; }
  spans::TokenLimit primary_token_limit() const override { return primary_token_limit_; }
  spans::TokenLimit secondary_token_limit() const override { return secondary_token_limit_; }
  // 1.0 per text and padding token; 0.0 per image and dmel token and per token
  // of the span right after a dmel span (the audio_end of an uncoalesced list).
  std::vector<float> token_loss_weights(std::span<const spans::TokenSpan> spans) const override;
  std::string_view renderer_type_name() const override { return "wkz_v0::renderer::V0Renderer"; }

  // One message in the v0 layout.
  chat::RenderResult<SpanList> render_message(const chat::Message& message) const;
  // The body of one content, one span per part.
  chat::RenderResult<SpanList> render_content(const chat::Content& content) const;

 private:
  tokenizers::ChatTokenizerHandle tokenizer_;
  std::optional<std::string> thinking_effort_prefix_;
  spans::TokenLimit primary_token_limit_;
  spans::TokenLimit secondary_token_limit_;
  std::shared_ptr<const spans::TruncationStrategy> truncation_strategy_;
  chat::ImageTokenizerHandle image_tokenizer_;
  chat::AudioTokenizerHandle audio_tokenizer_;
  // Looked up once at construction; the error of a failed lookup is kept for
  // stop_tokens_for_phase.
  tokenizers::TokenizerResult<tokenizers::TokenId> end_sampling_id_;
};

// The body parts of one content (the prefix is the thinking-effort prefix).
chat::RenderResult<std::vector<chat::RenderedPart>> v0_content_parts(const chat::Content& content,
                                                                     const std::optional<std::string>& prefix);

// The messages with the effort message inserted before the first message not
// authored by System (or appended when there is none); refused when a message
// already holds ThinkingEffort.
std::expected<std::vector<chat::Message>, std::string> insert_thinking_effort_message(Messages messages,
                                                                                      chat::Message effort_message);

}  // namespace wkz::v0
