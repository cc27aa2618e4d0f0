/*
 * Joins two neighbouring spans into one or breaks a span into its smallest units, choosing by the
 * variant's kind. try_merge changes the left span in place and hands the right one back when they
 * must stay apart, leaving the dmel case to merge_dmel. Cutting applies to text alone, since only
 * there can tokens be dropped one by one here.
 */
#include "spans/span_arithmetic.h"

#include <limits>
#include <utility>

namespace wkz::spans {
namespace {

bool merge_dmel(DmelTokenSpan& previous, const DmelTokenSpan& next) {
  // A tensor without dimensions has no frame axis to concatenate along.
  if (!previous.dmel || !next.dmel) return false;
  if (previous.dmel->dim_count() == 0 || next.dmel->dim_count() == 0) return false;
  if (previous.target_audio_token != next.target_audio_token) return false;
  // Two one-dimensional tensors both count 0 bins, so they pass this check and go on to the
  // concatenation.
  if (dmel_bin_count(previous) != dmel_bin_count(next)) return false;
  auto joined = previous.dmel->concat_frames(*next.dmel);
  // The only refusal is a tensor without dimensions, excluded above; should a
  // tensor still refuse, the two spans stay apart rather than lose frames.
  if (!joined) return false;
  // Assigned only after the join succeeded, so every refusal leaves the previous span as it was.
  previous.dmel = std::move(*joined);
  return true;
}

}  // namespace

int64_t dmel_bin_count(const DmelTokenSpan& span) {
  if (!span.dmel || span.dmel->dim_count() < 2) return 0;
  return span.dmel->size(1);
}

std::optional<TokenSpan> try_merge(TokenSpan& previous, TokenSpan&& next) {
  if (previous.index() == next.index()) {
    if (auto* prev = std::get_if<EncodedTextTokenSpan>(&previous)) {
      prev->tokens.append(std::get<EncodedTextTokenSpan>(next).tokens.view());
      return std::nullopt;
    }
    if (auto* prev = std::get_if<PaddingTokenSpan>(&previous)) {
      // Added in 64 bits so the sum cannot wrap: 4294967295 + 1 gives 4294967296, which exceeds
      // the limit, and both spans are kept.
      uint64_t sum = uint64_t{prev->num_tokens} + std::get<PaddingTokenSpan>(next).num_tokens;
      if (sum <= std::numeric_limits<uint32_t>::max()) {
        prev->num_tokens = static_cast<uint32_t>(sum);
        return std::nullopt;
      }
    } else if (auto* prev = std::get_if<DmelTokenSpan>(&previous)) {
      if (merge_dmel(*prev, std::get<DmelTokenSpan>(next))) return std::nullopt;
    }
  }
  return std::optional<TokenSpan>(std::move(next));
}

bool truncate_span(TokenSpan& span, std::size_t n) {
  auto* text = std::get_if<EncodedTextTokenSpan>(&span);
  if (!text) return false;
  // A list already at n ids or fewer keeps its shared buffer, and the answer is still true.
  text->tokens.truncate(n);
  return true;
}

void append_atomic_units(const TokenSpan& span, std::vector<TokenSpan>& out) {
  if (const auto* text = std::get_if<EncodedTextTokenSpan>(&span)) {
    out.reserve(out.size() + text->tokens.size());
    // Each id gets a buffer of its own, so later changes to a unit never touch the source span.
    for (TokenId id : text->tokens) out.emplace_back(EncodedTextTokenSpan{TokenIds{id}});
  } else if (const auto* padding = std::get_if<PaddingTokenSpan>(&span)) {
    out.reserve(out.size() + padding->num_tokens);
    for (uint32_t i = 0; i < padding->num_tokens; ++i) out.emplace_back(PaddingTokenSpan{1});
  } else {
    out.push_back(span);
  }
}

std::vector<TokenSpan> split_atomic(const TokenSpan& span) {
  std::vector<TokenSpan> out;
  append_atomic_units(span, out);
  return out;
}

}  // namespace wkz::spans
