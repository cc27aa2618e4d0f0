// Operations on span lists: coalescing neighbours, splitting into atomic
// units, token counts and per-token loss weights.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "spans/token_span.h"

namespace wkz::spans {

// The list with every run of mergeable neighbours merged (greedy, left to
// right). Never more spans than the input; token order is kept.
std::vector<TokenSpan> coalesce_token_spans(std::vector<TokenSpan>&& spans);

// The atomic units of every span, in order. Text and padding spans without
// tokens vanish.
std::vector<TokenSpan> split_into_atomic_spans(std::vector<TokenSpan>&& spans);

std::size_t total_token_count(std::span<const TokenSpan> spans);

// One weight per token: 1.0 for text, dmel and padding tokens, 0.0 for image
// tokens.
std::vector<float> default_token_loss_weights(std::span<const TokenSpan> spans);

// Each span's weight repeated once per token of that span. The two lists are
// walked in step; the walk ends with the shorter one.
std::vector<float> expand_span_weights(std::span<const TokenSpan> spans, std::span<const float> weights);

// Element-wise equality of the first n spans of both lists; both must hold at
// least n.
bool token_spans_equal(std::span<const TokenSpan> a, std::span<const TokenSpan> b, std::size_t n);

}  // namespace wkz::spans
