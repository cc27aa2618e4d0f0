/*
 * Walks span lists from left to right, leaving per-kind decisions to try_merge,
 * append_atomic_units and token_count. Coalescing holds one pending span that absorbs its
 * successors until one is refused. The weight builders repeat one value per token, so their output
 * lines up with token positions, not span positions.
 */
#include "spans/span_list.h"

#include <optional>
#include <utility>

#include "spans/span_arithmetic.h"

namespace wkz::spans {

namespace {

// A text span that the text spans after it will be merged into gets room for
// all of them at once: a long run then costs one copy of its ids, not one per
// doubling of the buffer.
void reserve_text_run(TokenSpan& pending, std::span<const TokenSpan> rest) {
  auto* text = std::get_if<EncodedTextTokenSpan>(&pending);
  if (!text) return;
  std::size_t total = text->tokens.size();
  for (const TokenSpan& span : rest) {
    const auto* next = std::get_if<EncodedTextTokenSpan>(&span);
    // Text always merges with text, so the run ends exactly at the first span of another kind.
    if (!next) break;
    total += next->tokens.size();
  }
  // With no text following, total equals the current size and a shared buffer is not copied.
  text->tokens.reserve(total);
}

}  // namespace

// Text [1,2], text [3], an image, padding 4 and padding 5 become text [1,2,3], the image and
// padding 9.
std::vector<TokenSpan> coalesce_token_spans(std::vector<TokenSpan>&& spans) {
  std::vector<TokenSpan> out;
  out.reserve(spans.size());
  std::optional<TokenSpan> pending;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const std::span<const TokenSpan> rest = std::span<const TokenSpan>(spans).subspan(i + 1);
    if (!pending) {
      pending.emplace(std::move(spans[i]));
      // Looks only at spans after i, which have not been moved from yet.
      reserve_text_run(*pending, rest);
      continue;
    }
    if (auto unmerged = try_merge(*pending, std::move(spans[i]))) {
      out.push_back(std::move(*pending));
      pending.emplace(std::move(*unmerged));
      reserve_text_run(*pending, rest);
    }
  }
  // The last run has no successor to push it out.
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

// Spans of 2 and 3 tokens with weights 0.5 and 1 give 0.5, 0.5, 1, 1, 1; a span beyond the last
// weight adds nothing.
std::vector<float> expand_span_weights(std::span<const TokenSpan> spans, std::span<const float> weights) {
  std::size_t n = std::min(spans.size(), weights.size());
  std::vector<float> out;
  out.reserve(total_token_count(spans.first(n)));
  for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), token_count(spans[i]), weights[i]);
  return out;
}

// Compares span by span, so text [1,2] differs from [1] followed by [2]; both lists need the same
// splitting first.
bool token_spans_equal(std::span<const TokenSpan> a, std::span<const TokenSpan> b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

}  // namespace wkz::spans
