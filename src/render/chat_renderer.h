// ChatRenderer: the one interface through which the framework drives every
// chat format. A family implements render_conversation, new_parser,
// stop_tokens, tokenizer and renderer_type_name, and keeps or replaces the
// default bodies of the other operations. Renderers are immutable: every
// operation is const, may be called any number of times from any thread and
// gives the same answer for the same input.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "chat/message.h"
#include "chat/render_error.h"
#include "render/parse_session.h"
#include "render/stop_condition.h"
#include "spans/token_span.h"
#include "spans/training_example.h"
#include "spans/truncation.h"
#include "tokenizers/chat_tokenizer.h"

namespace wkz::render {

using chat::Message;
using chat::RenderError;
using chat::RenderResult;
using spans::TokenLimit;
using spans::TokenSpan;
using spans::TrainingExample;
using spans::TruncationStrategy;

using Messages = std::span<const Message>;
using SpanList = std::vector<TokenSpan>;

class ChatRenderer {
 public:
  virtual ~ChatRenderer() = default;

  // The conversation in the family's format, without a generation prefix.
  virtual RenderResult<SpanList> render_conversation(Messages messages) const = 0;
  // A fresh session around a new family OutputParser.
  virtual RenderResult<ParseSession> new_parser() const = 0;
  // Default: new_parser, then the registry seeded with seed_tool_call_ids.
  virtual RenderResult<ParseSession> new_parser_for(Messages messages) const;
  virtual StopCondition stop_tokens() const = 0;
  // Default: stop_tokens, whatever the phase. The fallible form: a family
  // whose stop tokens depend on a tokenizer it does not control reports a
  // missing token here, and the Python `stop` reads stop tokens through it
  // (with no phase).
  virtual RenderResult<StopCondition> stop_tokens_for_phase(std::optional<std::string_view> phase) const;
  virtual const tokenizers::ChatTokenizerHandle& tokenizer() const = 0;
  // Default: validate, render_conversation, generation_prefix appended,
  // adjacent spans coalesced.
  virtual RenderResult<SpanList> render_for_completion(Messages messages) const;
  // Default: validates history + new messages, renders the new messages alone,
  // strips the empty-conversation envelope (atomic spans), appends the
  // generation prefix, coalesces. Fails with Other "next-message rendering does
  // not begin with the empty-conversation envelope" when the rendering does not
  // start with the envelope.
  virtual RenderResult<SpanList> render_next_message(Messages history, Messages new_messages) const;
  // Default: Other "thinking effort is not supported by <renderer_type_name>".
  virtual RenderResult<SpanList> render_for_completion_with_effort(Messages messages, double effort) const;
  // Default: the per-message v0 training builder (render_v0_training_examples)
  // over render_conversation, is_trainable, the limits, token_loss_weights and
  // truncation_strategy.
  virtual RenderResult<std::vector<TrainingExample>> render_for_sft(Messages messages) const;
  // Default: no spans.
  virtual RenderResult<SpanList> generation_prefix() const;
  // Default: TruncateFromEnd. The reference lives as long as the renderer.
  virtual const TruncationStrategy& truncation_strategy() const;
  // Defaults: no limit.
  virtual TokenLimit primary_token_limit() const;
  virtual TokenLimit secondary_token_limit() const;
  // Default: 1.0 per text, dmel and padding token, 0.0 per image token.
  virtual std::vector<float> token_loss_weights(std::span<const TokenSpan> spans) const;
  // Default: model-authored, and no training weight or one above 0.0.
  virtual bool is_trainable(const Message& message) const;

  // The renderer's qualified type name as shown to users
  // ("wkz_qwen::renderer::QwenRenderer").
  virtual std::string_view renderer_type_name() const = 0;
};

// The default bodies as free functions, for families that wrap a default
// (call them with *this).
RenderResult<ParseSession> default_new_parser_for(const ChatRenderer& renderer, Messages messages);
RenderResult<SpanList> default_render_for_completion(const ChatRenderer& renderer, Messages messages);
RenderResult<SpanList> default_render_next_message(const ChatRenderer& renderer, Messages history,
                                                   Messages new_messages);
RenderResult<std::vector<TrainingExample>> default_render_for_sft(const ChatRenderer& renderer, Messages messages);

// "thinking effort is not supported by <type name>".
RenderError effort_not_supported(std::string_view renderer_type_name);

}  // namespace wkz::render
