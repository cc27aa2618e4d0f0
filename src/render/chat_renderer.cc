/*
 * Supplies the behaviour a chat renderer gets when it does not define its own: completion prompts,
 * next-message prompts, parser sessions and training examples. The methods forward to free
 * functions that take the renderer and call back into it for the conversation spans, the
 * generation prefix and a new parser, so a change to one of those shows up in the results built
 * from it. Training goes through an adapter that presents the renderer and its messages as hooks
 * to a per-message builder. Errors travel back as values, and the first one ends the work.
 */
#include "render/chat_renderer.h"

#include <memory>
#include <string>

#include "chat/validation.h"
#include "spans/message_weights.h"
#include "spans/span_list.h"
#include "spans/v0_training.h"

namespace wkz::render {
namespace {

// The renderer seen as the hooks of the per-message training builder.
class RendererTrainingHooks final : public spans::V0TrainingHooks {
 public:
  // Keeps a reference to the renderer and a view of the messages, copying neither, so both must
  // outlive the hooks object.
  RendererTrainingHooks(const ChatRenderer& renderer, Messages messages) : renderer_(renderer), messages_(messages) {}

  std::size_t message_count() const override { return messages_.size(); }
  std::expected<void, RenderError> validate() const override { return chat::validate_messages(messages_); }
  // Renders one message as a conversation of its own; index 2 gives the view holding just the
  // third message. The index must be below message_count().
  std::expected<std::vector<TokenSpan>, RenderError> render_message(std::size_t message) const override {
    return renderer_.render_conversation(messages_.subspan(message, 1));
  }
  bool is_trainable(std::size_t message) const override { return renderer_.is_trainable(messages_[message]); }
  std::vector<float> token_loss_weights(std::span<const TokenSpan> spans) const override {
    return renderer_.token_loss_weights(spans);
  }
  // The empty owner gives a use count of zero and deletes nothing, so holding a copy does not keep
  // the strategy alive.
  std::shared_ptr<const TruncationStrategy> truncation_strategy() const override {
    // Non-owning: the renderer outlives the build.
    return std::shared_ptr<const TruncationStrategy>(std::shared_ptr<void>(), &renderer_.truncation_strategy());
  }
  TokenLimit primary_token_limit() const override { return renderer_.primary_token_limit(); }
  TokenLimit secondary_token_limit() const override { return renderer_.secondary_token_limit(); }

 private:
  const ChatRenderer& renderer_;
  Messages messages_;
};

}  // namespace

RenderError effort_not_supported(std::string_view renderer_type_name) {
  return RenderError::other("thinking effort is not supported by " + std::string(renderer_type_name));
}

// The session starts as a plain new parser; its tool call ids are then replaced by ones seeded
// from the conversation so far.
RenderResult<ParseSession> default_new_parser_for(const ChatRenderer& renderer, Messages messages) {
  RenderResult<ParseSession> session = renderer.new_parser();
  if (!session) return session;
  session->replace_tool_call_ids(seed_tool_call_ids(messages));
  return session;
}

// Validation runs first, so invalid messages never reach the renderer. Coalescing comes last,
// after the prefix is appended, so that spans meeting at that seam can be merged too.
RenderResult<SpanList> default_render_for_completion(const ChatRenderer& renderer, Messages messages) {
  if (auto valid = chat::validate_messages(messages); !valid) return std::unexpected(std::move(valid.error()));
  RenderResult<SpanList> spans = renderer.render_conversation(messages);
  if (!spans) return spans;
  RenderResult<SpanList> prefix = renderer.generation_prefix();
  if (!prefix) return prefix;
  spans->insert(spans->end(), std::make_move_iterator(prefix->begin()), std::make_move_iterator(prefix->end()));
  return spans::coalesce_token_spans(std::move(*spans));
}

// Renders only the new messages; the history serves for validation alone. What the renderer emits
// for an empty conversation is cut from the front, since the earlier prompt already has it. With
// an envelope of 2 atoms and a rendering of 5, the first 2 must match and are dropped, and the
// other 3 are returned with the generation prefix behind them.
RenderResult<SpanList> default_render_next_message(const ChatRenderer& renderer, Messages history,
                                                   Messages new_messages) {
  if (auto valid = chat::validate_conversation(history, new_messages); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  RenderResult<SpanList> envelope = renderer.render_conversation({});
  if (!envelope) return envelope;
  // Both sides are split into atoms because a renderer may merge the envelope's last tokens with
  // the message's first ones, and whole spans would then not line up.
  SpanList envelope_atoms = spans::split_into_atomic_spans(std::move(*envelope));
  RenderResult<SpanList> rendering = renderer.render_conversation(new_messages);
  if (!rendering) return rendering;
  SpanList atoms = spans::split_into_atomic_spans(std::move(*rendering));
  // The size test must come first: it guards the comparison, which covers as many atoms as the
  // envelope has. An empty envelope passes and removes nothing.
  if (atoms.size() < envelope_atoms.size() || !spans::token_spans_equal(envelope_atoms, atoms, envelope_atoms.size())) {
    return std::unexpected(
        RenderError::other("next-message rendering does not begin with the empty-conversation envelope"));
  }
  atoms.erase(atoms.begin(), atoms.begin() + static_cast<std::ptrdiff_t>(envelope_atoms.size()));
  RenderResult<SpanList> prefix = renderer.generation_prefix();
  if (!prefix) return prefix;
  atoms.insert(atoms.end(), std::make_move_iterator(prefix->begin()), std::make_move_iterator(prefix->end()));
  return spans::coalesce_token_spans(std::move(atoms));
}

// The hooks live on the stack for the length of the build, which is enough because the examples
// are returned by value.
RenderResult<std::vector<TrainingExample>> default_render_for_sft(const ChatRenderer& renderer, Messages messages) {
  RendererTrainingHooks hooks(renderer, messages);
  return spans::render_v0_training_examples(hooks);
}

RenderResult<ParseSession> ChatRenderer::new_parser_for(Messages messages) const {
  return default_new_parser_for(*this, messages);
}

// Ignores the phase, so every phase, or none, gets the same stop condition.
RenderResult<StopCondition> ChatRenderer::stop_tokens_for_phase(std::optional<std::string_view>) const {
  return stop_tokens();
}

RenderResult<SpanList> ChatRenderer::render_for_completion(Messages messages) const {
  return default_render_for_completion(*this, messages);
}

RenderResult<SpanList> ChatRenderer::render_next_message(Messages history, Messages new_messages) const {
  return default_render_next_message(*this, history, new_messages);
}

RenderResult<SpanList> ChatRenderer::render_for_completion_with_effort(Messages, double) const {
  return std::unexpected(effort_not_supported(renderer_type_name()));
}

RenderResult<std::vector<TrainingExample>> ChatRenderer::render_for_sft(Messages messages) const {
  return default_render_for_sft(*this, messages);
}

// Empty by default: a prompt then ends where the conversation rendering ends.
RenderResult<SpanList> ChatRenderer::generation_prefix() const { return SpanList{}; }

// The static pointer keeps the strategy alive until program exit, so the returned reference stays
// valid, as the non-owning pointer in the training hooks needs. Renderers using this default share
// the one instance.
const TruncationStrategy& ChatRenderer::truncation_strategy() const {
  static const std::shared_ptr<const TruncationStrategy> strategy = spans::TruncateFromEnd::shared();
  return *strategy;
}

TokenLimit ChatRenderer::primary_token_limit() const { return std::nullopt; }
TokenLimit ChatRenderer::secondary_token_limit() const { return std::nullopt; }

std::vector<float> ChatRenderer::token_loss_weights(std::span<const TokenSpan> spans) const {
  return spans::default_token_loss_weights(spans);
}

bool ChatRenderer::is_trainable(const Message& message) const { return spans::default_rule_trainable(message); }

}  // namespace wkz::render
