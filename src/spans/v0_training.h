// Training examples of the v0 token format: every message is rendered on its
// own, runs of equally trainable messages form actions, and trained actions are
// weighted by the renderer. While everything up to the last trained action fits
// the primary limit the result is one example; otherwise one example per
// trained action, merged.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "spans/sft_failure.h"
#include "spans/token_span.h"
#include "spans/training_example.h"
#include "spans/truncation.h"

namespace wkz::spans {

// One message's spans, rendered alone, and whether it is trained on.
struct MessageRecord {
  std::vector<TokenSpan> spans;
  bool trainable = false;
};

// What the v0 renderer supplies to the builder.
class V0TrainingHooks {
 public:
  virtual ~V0TrainingHooks() = default;

  virtual std::size_t message_count() const = 0;
  virtual std::expected<void, RenderError> validate() const = 0;
  // The spans of message i rendered as a one-message conversation.
  virtual std::expected<std::vector<TokenSpan>, RenderError> render_message(std::size_t message) const = 0;
  // Model-authored with no training weight or one above 0 (default_rule_trainable).
  virtual bool is_trainable(std::size_t message) const = 0;
  // One weight per token of `spans`.
  virtual std::vector<float> token_loss_weights(std::span<const TokenSpan> spans) const = 0;

  virtual std::shared_ptr<const TruncationStrategy> truncation_strategy() const { return TruncateFromEnd::shared(); }
  virtual TokenLimit primary_token_limit() const { return std::nullopt; }
  virtual TokenLimit secondary_token_limit() const { return std::nullopt; }
};

SftResult<std::vector<TrainingExample>> build_training_example(std::vector<MessageRecord> records,
                                                               const V0TrainingHooks& hooks, TokenLimit primary_limit,
                                                               TokenLimit secondary_limit);

// Validates, renders every message, builds, and reports the builder's failures
// as render failures.
std::expected<std::vector<TrainingExample>, RenderError> render_v0_training_examples(const V0TrainingHooks& hooks);

}  // namespace wkz::spans
