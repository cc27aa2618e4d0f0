// Operations on one span: merging a neighbour, cutting to a token count, and
// splitting into atomic units (a one-token text or padding span, or a whole
// image or dmel span).
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "spans/token_span.h"

namespace wkz::spans {

// Absorbs `next` into `previous` and returns nothing when the two can merge:
// text appends ids (copy-on-write), padding adds counts while the sum fits in
// 32 bits, dmel concatenates frames when both tensors have dimensions, equal
// mel-bin counts and equal target tokens. Otherwise `previous` is unchanged and
// `next` comes back as it was.
std::optional<TokenSpan> try_merge(TokenSpan& previous, TokenSpan&& next);

// Cuts a text span to at most n ids and answers true; any other kind is left
// untouched and answers false.
bool truncate_span(TokenSpan& span, std::size_t n);

// Appends the span's atomic units to `out`, in token order. Text and padding
// become one-token spans (a span without tokens gives none); image and dmel
// spans are copied whole, sharing their tensor handle.
void append_atomic_units(const TokenSpan& span, std::vector<TokenSpan>& out);
std::vector<TokenSpan> split_atomic(const TokenSpan& span);

// Number of mel bins of a dmel tensor: the size of dimension 1, 0 with fewer
// than two dimensions.
int64_t dmel_bin_count(const DmelTokenSpan& span);

}  // namespace wkz::spans
