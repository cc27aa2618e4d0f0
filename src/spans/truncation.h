// Fitting span lists to token budgets, and assembling one training example
// from a context and a trained stretch under a renderer's two token limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "spans/sft_failure.h"
#include "spans/token_span.h"
#include "spans/training_example.h"

namespace wkz::spans {

// Absent means unlimited.
using TokenLimit = std::optional<uint32_t>;

// How a renderer shortens a span list that is too long. Immutable; renderers
// hand it out behind a shared handle.
class TruncationStrategy {
 public:
  virtual ~TruncationStrategy() = default;
  virtual std::string debug_name() const = 0;
  // The number of tokens to keep of `total`.
  virtual std::expected<std::size_t, RenderError> kept_token_count(std::size_t total, TokenLimit limit) const = 0;
  // Whether `total` needs no cutting.
  virtual std::expected<bool, RenderError> fits(std::size_t total, TokenLimit limit) const = 0;
};

// Keeps the first tokens. A list of exactly `limit` tokens does not fit.
class TruncateFromEnd final : public TruncationStrategy {
 public:
  std::string debug_name() const override { return "TruncateFromEnd"; }
  std::expected<std::size_t, RenderError> kept_token_count(std::size_t total, TokenLimit limit) const override;
  std::expected<bool, RenderError> fits(std::size_t total, TokenLimit limit) const override;

  // One shared instance: the strategy has no state.
  static std::shared_ptr<const TruncationStrategy> shared();
};

// Shortens `spans` in place to at most `budget` tokens and returns the count
// kept. The span at which the running total reaches the budget is cut when it
// is text, kept when it fits exactly, removed otherwise (image, dmel and
// padding spans are never cut); every span after it is removed.
std::size_t truncate_spans_to_budget(std::vector<TokenSpan>& spans, std::size_t budget);

// Leaves `spans` untouched when the strategy says they fit the limit;
// otherwise cuts them to the strategy's kept count. Returns the count kept.
std::expected<std::size_t, RenderError> truncate_to_token_limit(std::vector<TokenSpan>& spans,
                                                                  const TruncationStrategy& strategy,
                                                                  TokenLimit limit);

// The context fitted to the primary limit (weight 0.0 per token) followed by the
// trained spans fitted to the secondary limit (their first kept weights).
// Fails before cutting anything when the trained weights do not number one per
// trained token.
SftResult<TrainingExample> assemble_limited_example(std::vector<TokenSpan> context, std::vector<TokenSpan> trained,
                                                    std::span<const float> trained_weights,
                                                    const TruncationStrategy& strategy, TokenLimit primary_limit,
                                                    TokenLimit secondary_limit);

}  // namespace wkz::spans
