// Building supervised fine-tuning examples from a conversation, generic over
// the renderer: each example is the conversation before one trained action,
// rendered as an inference prompt (weight 0), followed by the action (the
// family's weights). Examples that are prefixes of others are merged.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "spans/sft_failure.h"
#include "spans/sft_merge.h"
#include "spans/token_span.h"
#include "spans/training_example.h"
#include "spans/truncation.h"

namespace wkz::spans {

// The prompt of messages [0, end) as stretches of a planner's shared list, in
// order, followed by a tail of its own.
struct PromptPlan {
  std::vector<SharedStretch> shared;
  std::vector<TokenSpan> tail;
};

// Prompts of one conversation that begin alike. The prompt before an action
// holds everything before it, so rendering each one whole costs time in the
// square of the conversation; a family whose prompts of longer and longer
// conversations begin with the same spans renders those once and plans each
// prompt as a stretch of them plus a short tail. A prompt that renders some
// parts otherwise than the longest one (history that a later answer changes,
// tools not declared yet) may take a second rendering of those parts from
// elsewhere in the list.
class PromptPlanner {
 public:
  virtual ~PromptPlanner() = default;
  virtual std::span<const TokenSpan> shared() const = 0;
  // The plan must give the same units (ids, images) as the whole prompt. None
  // when this prompt cannot be planned; the builder then renders it whole
  // (and so reports its rendering error, if any).
  virtual std::optional<PromptPlan> plan(std::size_t end) const = 0;
};

// What a renderer family supplies to the builder, for one conversation.
// Messages are named by their position in the conversation.
class SftRendererHooks {
 public:
  virtual ~SftRendererHooks() = default;

  virtual std::size_t message_count() const = 0;
  virtual std::expected<void, RenderError> validate() const = 0;
  virtual bool is_trainable(std::size_t message) const = 0;
  virtual bool is_end_sampling(std::size_t message) const = 0;
  // The loss weight of message i when its content is the end-of-sampling
  // marker, absent otherwise.
  virtual std::optional<float> end_sampling_weight(std::size_t message) const = 0;
  // Only the last action becomes an example (the other actions are context).
  virtual bool last_action_only() const { return false; }

  // The inference prompt of messages [0, end), generation prefix included.
  virtual std::expected<std::vector<TokenSpan>, RenderError> render_prompt(std::size_t end) const = 0;
  // The action [start, end) rendered as the model's completion.
  virtual std::expected<std::vector<TokenSpan>, RenderError> render_action(std::size_t start,
                                                                            std::size_t end) const = 0;
  // One weight per token of `action` (a count mismatch is reported later, as
  // the weight-count failure).
  virtual std::expected<std::vector<float>, RenderError> action_weights(std::size_t start, std::size_t end,
                                                                          std::span<const TokenSpan> action) const = 0;
  virtual std::expected<std::vector<TokenId>, RenderError> stop_tokens() const = 0;
  // A planner for the prompts of messages [0, end) for every end up to
  // `last_end`, or none (every prompt is rendered whole).
  virtual std::unique_ptr<PromptPlanner> prompt_planner(std::size_t /*last_end*/) const { return nullptr; }

  virtual std::shared_ptr<const TruncationStrategy> truncation_strategy() const { return TruncateFromEnd::shared(); }
  virtual TokenLimit primary_token_limit() const { return std::nullopt; }
  virtual TokenLimit secondary_token_limit() const { return std::nullopt; }
};

// A half-open range of message positions.
struct SftAction {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const SftAction&) const = default;
};

// Maximal runs of trainable messages, each extended by an end-of-sampling
// message right after it.
std::vector<SftAction> find_sft_actions(const SftRendererHooks& hooks);

// Scales default weights by the loss weight of the action's first message (the
// Kimi rule). A product that is not a number (0 x infinity on an image token)
// fails naming the message instead of reaching the merge.
std::expected<void, RenderError> scale_by_message_loss_weight(std::vector<float>& weights, float loss_weight,
                                                                std::size_t message);

// The examples of one conversation, merged; the builders' failure kinds.
SftResult<std::vector<TrainingExample>> build_sft_examples(const SftRendererHooks& hooks);

// build_sft_examples as the renderer's result.
std::expected<std::vector<TrainingExample>, RenderError> render_sft_example(const SftRendererHooks& hooks);

}  // namespace wkz::spans
