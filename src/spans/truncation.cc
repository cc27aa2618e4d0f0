/*
 * Cuts token span lists down to a budget and joins a cut context and a cut trained stretch into
 * one example with matching weights. A strategy first decides whether a list fits and then how
 * many of its tokens stay; truncate_to_token_limit asks both questions and passes the answer to
 * truncate_spans_to_budget, which edits the list in place. assemble_limited_example takes that
 * path once per list, each with its own limit, and sizes the weights by what is left.
 */
#include "spans/truncation.h"

#include <algorithm>
#include <utility>

#include "spans/span_arithmetic.h"
#include "spans/span_list.h"

namespace wkz::spans {

std::expected<std::size_t, RenderError> TruncateFromEnd::kept_token_count(std::size_t total,
                                                                            TokenLimit limit) const {
  if (!limit) return total;
  return std::min<std::size_t>(total, *limit);
}

std::expected<bool, RenderError> TruncateFromEnd::fits(std::size_t total, TokenLimit limit) const {
  if (!limit) return true;
  // Strictly below: spans of 4, 3 and 0 tokens under limit 7 do not fit and are cut with budget 7.
  // No token is lost, but the empty span after the one that reaches 7 is removed.
  return total < *limit;
}

std::shared_ptr<const TruncationStrategy> TruncateFromEnd::shared() {
  static const std::shared_ptr<const TruncationStrategy> instance = std::make_shared<const TruncateFromEnd>();
  return instance;
}

std::size_t truncate_spans_to_budget(std::vector<TokenSpan>& spans, std::size_t budget) {
  std::size_t kept = 0;
  std::size_t i = 0;
  for (; i < spans.size(); ++i) {
    std::size_t n = token_count(spans[i]);
    // Stopping at equality too keeps `kept` below any budget above 0, so the subtraction below
    // cannot wrap and the boundary span has room left. Spans of 4, 5 and 3 tokens under budget 7
    // stop at the second with 3 remaining: text is cut to 3 and 7 are kept, an image is removed
    // and 4 are kept.
    if (kept + n >= budget) break;
    kept += n;
  }
  if (i == spans.size()) return kept;

  std::size_t remaining = budget - kept;
  std::size_t end = i;  // spans from `end` on are removed
  if (remaining > 0) {
    TokenSpan& boundary = spans[i];
    if (truncate_span(boundary, remaining)) {
      kept += remaining;
      end = i + 1;
    } else if (token_count(boundary) == remaining) {
      kept += remaining;
      end = i + 1;
    }
  }
  spans.erase(spans.begin() + static_cast<std::ptrdiff_t>(end), spans.end());
  return kept;
}

std::expected<std::size_t, RenderError> truncate_to_token_limit(std::vector<TokenSpan>& spans,
                                                                  const TruncationStrategy& strategy,
                                                                  TokenLimit limit) {
  std::size_t total = total_token_count(spans);
  auto fits = strategy.fits(total, limit);
  if (!fits) return std::unexpected(std::move(fits.error()));
  if (*fits) return total;
  auto budget = strategy.kept_token_count(total, limit);
  if (!budget) return std::unexpected(std::move(budget.error()));
  return truncate_spans_to_budget(spans, *budget);
}

SftResult<TrainingExample> assemble_limited_example(std::vector<TokenSpan> context, std::vector<TokenSpan> trained,
                                                    std::span<const float> trained_weights,
                                                    const TruncationStrategy& strategy, TokenLimit primary_limit,
                                                    TokenLimit secondary_limit) {
  std::size_t n = total_token_count(trained);
  // Compared with the uncut spans, because weights are matched to tokens by position and the cut
  // comes later.
  if (trained_weights.size() != n) return std::unexpected(WeightCountMismatch{trained_weights.size(), n});

  auto context_kept = truncate_to_token_limit(context, strategy, primary_limit);
  if (!context_kept) return std::unexpected(std::move(context_kept.error()));
  auto trained_kept = truncate_to_token_limit(trained, strategy, secondary_limit);
  if (!trained_kept) return std::unexpected(std::move(trained_kept.error()));

  TrainingExample example;
  // Keeps the end iterator below inside trained_weights, which holds exactly n values.
  std::size_t weighted = std::min(*trained_kept, n);
  // The context count is recomputed from the spans kept, so the weights match
  // the spans even under a strategy whose reported count is off.
  std::size_t context_tokens = total_token_count(context);
  example.per_token_loss_weight_unshifted.reserve(context_tokens + weighted);
  // A context cut to 8 tokens and 5 trained tokens cut to 4 give 12 weights: eight 0.0, then the
  // first four trained ones.
  example.per_token_loss_weight_unshifted.assign(context_tokens, 0.0f);
  example.per_token_loss_weight_unshifted.insert(example.per_token_loss_weight_unshifted.end(),
                                                 trained_weights.begin(),
                                                 trained_weights.begin() + static_cast<std::ptrdiff_t>(weighted));
  example.input_token_spans = std::move(context);
  example.input_token_spans.reserve(example.input_token_spans.size() + trained.size());
  for (TokenSpan& span : trained) example.input_token_spans.push_back(std::move(span));
  return example;
}

}  // namespace wkz::spans
