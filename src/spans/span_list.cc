#include "spans/span_list.h"

#include <optional>
#include <utility>

#include "spans/span_arithmetic.h"

namespace wkz::spans {

std::vector<TokenSpan> coalesce_token_spans(std::vector<TokenSpan>&& spans) {
  std::vector<TokenSpan> out;
  out.reserve(spans.size());
  std::optional<TokenSpan> pending;
  for (TokenSpan& span : spans) {
    if (!pending) {
      pending.emplace(std::move(span));
      continue;
    }
    if (auto unmerged = try_merge(*pending, std::move(span))) {
      out.push_back(std::move(*pending));
      pending.emplace(std::move(*unmerged));
    }
  }
  if (pending) out.push_back(std::move(*pending));
  spans.clear();
  return out;
}

std::vector<TokenSpan> split_into_atomic_spans(std::vector<TokenSpan>&& spans) {
  std::vector<TokenSpan> out;
  out.reserve(spans.size());
  for (const TokenSpan& span : spans) append_atomic_units(span, out);
  spans.clear();
  return out;
}

std::size_t total_token_count(std::span<const TokenSpan> spans) {
  std::size_t total = 0;
  for (const TokenSpan& span : spans) total += token_count(span);
  return total;
}

std::vector<float> default_token_loss_weights(std::span<const TokenSpan> spans) {
  std::vector<float> weights;
  weights.reserve(total_token_count(spans));
  for (const TokenSpan& span : spans) {
    float w = std::holds_alternative<ImageAssetPointerTokenSpan>(span) ? 0.0f : 1.0f;
    weights.insert(weights.end(), token_count(span), w);
  }
  return weights;
}

std::vector<float> expand_span_weights(std::span<const TokenSpan> spans, std::span<const float> weights) {
  std::size_t n = std::min(spans.size(), weights.size());
  std::vector<float> out;
  out.reserve(total_token_count(spans.first(n)));
  for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), token_count(spans[i]), weights[i]);
  return out;
}

bool token_spans_equal(std::span<const TokenSpan> a, std::span<const TokenSpan> b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

}  // namespace wkz::spans
