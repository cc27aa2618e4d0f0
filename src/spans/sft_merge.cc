#include "spans/sft_merge.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "spans/span_list.h"

namespace wkz::spans {
namespace {

struct Units {
  std::vector<TokenSpan> spans;
  std::vector<float> weights;  // one per unit, shared by the unit's tokens
};

StatusOrVoid check_weight_count(const TrainingExample& example) {
  std::size_t tokens = total_token_count(example.input_token_spans);
  std::size_t weights = example.per_token_loss_weight_unshifted.size();
  if (tokens == weights) return {};
  return internal_error("token count must equal weight count before merge (token count " + std::to_string(tokens) +
                        ", weight count " + std::to_string(weights) + ")");
}

// Splits one example into units, each with the weight all its tokens share.
// The weights are indexed by token position, so the counts are checked here
// too: restored examples never went through a builder.
StatusOr<Units> to_units(TrainingExample&& example) {
  WKZ_RETURN_IF_ERROR(check_weight_count(example));
  const std::vector<float>& weights = example.per_token_loss_weight_unshifted;
  Units units;
  units.spans = split_into_atomic_spans(std::move(example.input_token_spans));
  units.weights.reserve(units.spans.size());
  std::size_t offset = 0;
  for (const TokenSpan& unit : units.spans) {
    std::size_t n = token_count(unit);
    if (n == 0) {
      units.weights.push_back(0.0f);  // never expanded
      continue;
    }
    float first = weights[offset];
    for (std::size_t k = 0; k < n; ++k) {
      // NaN compares unequal to everything, itself included.
      if (!(weights[offset + k] == first)) {
        return internal_error("non-atomic token spans must have a uniform weight across all tokens");
      }
    }
    units.weights.push_back(first);
    offset += n;
  }
  return units;
}

bool is_prefix_pair(const Units& a, const Units& b) {
  std::size_t m = std::min(a.spans.size(), b.spans.size());
  return token_spans_equal(a.spans, b.spans, m);
}

}  // namespace

StatusOr<std::vector<TrainingExample>> sft_merge(std::vector<TrainingExample>&& examples) {
  for (const TrainingExample& example : examples) WKZ_RETURN_IF_ERROR(check_weight_count(example));

  std::vector<std::optional<Units>> slots;
  slots.reserve(examples.size());
  for (TrainingExample& example : examples) {
    WKZ_ASSIGN_OR_RETURN(Units units, to_units(std::move(example)));
    slots.emplace_back(std::move(units));
  }
  examples.clear();

  std::vector<TrainingExample> out;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i]) continue;
    std::size_t anchor = i;
    for (std::size_t j = i + 1; j < slots.size(); ++j) {
      if (!slots[j]) continue;
      Units& a = *slots[anchor];
      Units& b = *slots[j];
      if (!is_prefix_pair(a, b)) continue;
      if (a.spans.size() < b.spans.size()) {
        // The anchor is a strict prefix of j: j absorbs the running weights and
        // becomes the anchor.
        for (std::size_t p = 0; p < a.weights.size(); ++p) b.weights[p] = a.weights[p] + b.weights[p];
        slots[anchor].reset();
        anchor = j;
      } else {
        for (std::size_t p = 0; p < b.weights.size(); ++p) a.weights[p] += b.weights[p];
        slots[j].reset();
      }
    }
    Units& result = *slots[anchor];
    TrainingExample example;
    example.per_token_loss_weight_unshifted = expand_span_weights(result.spans, result.weights);
    example.input_token_spans = coalesce_token_spans(std::move(result.spans));
    out.push_back(std::move(example));
    slots[anchor].reset();
  }
  return out;
}

}  // namespace wkz::spans
