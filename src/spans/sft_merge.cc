#include "spans/sft_merge.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "spans/span_list.h"

namespace wkz::spans {
namespace {

// An atomic unit seen in place: one id of a text span, one token of a padding
// span, or a whole image or dmel span of the example. Comparing and rebuilding
// units this way gives what splitting into one-token spans gives, without an
// allocation per token.
struct Unit {
  const TokenSpan* span;
  TokenId id;  // text units only
};

struct Units {
  std::vector<TokenSpan> spans;  // the example's own spans; units point into them
  std::vector<Unit> units;
  std::vector<float> weights;  // one per unit, shared by the unit's tokens
};

std::size_t unit_token_count(const Unit& unit) {
  switch (span_kind(*unit.span)) {
    case TokenSpanKind::kEncodedText:
    case TokenSpanKind::kPadding:
      return 1;
    default:
      return token_count(*unit.span);
  }
}

bool units_equal(const Unit& a, const Unit& b) {
  if (a.span->index() != b.span->index()) return false;
  switch (span_kind(*a.span)) {
    case TokenSpanKind::kEncodedText:
      return a.id == b.id;
    case TokenSpanKind::kPadding:
      return true;
    default:
      return a.span == b.span || *a.span == *b.span;
  }
}

StatusOrVoid check_weight_count(const TrainingExample& example) {
  std::size_t tokens = total_token_count(example.input_token_spans);
  std::size_t weights = example.per_token_loss_weight_unshifted.size();
  if (tokens == weights) return {};
  return internal_error("token count must equal weight count before merge (token count " + std::to_string(tokens) +
                        ", weight count " + std::to_string(weights) + ")");
}

// A dmel span whose tensor has no dimensions counts no tokens, so as a unit it
// would carry no weight and could never rejoin a neighbour (concatenation
// needs a frame dimension): the example is refused instead of kept with a
// span that trains nothing.
bool is_dimensionless_dmel(const TokenSpan& span) {
  const auto* dmel = std::get_if<DmelTokenSpan>(&span);
  return dmel && (!dmel->dmel || dmel->dmel->dim_count() == 0);
}

// Splits one example into units, each with the weight all its tokens share.
// The weights are indexed by token position, so the counts are checked here
// too: restored examples never went through a builder.
SftResult<Units> to_units(TrainingExample&& example) {
  WKZ_RETURN_IF_ERROR(check_weight_count(example));
  for (std::size_t i = 0; i < example.input_token_spans.size(); ++i) {
    if (is_dimensionless_dmel(example.input_token_spans[i])) {
      return std::unexpected(RenderError::other("SFT example span " + std::to_string(i) +
                                                " is a dmel span whose tensor has no dimensions"));
    }
  }
  const std::vector<float>& weights = example.per_token_loss_weight_unshifted;
  Units units;
  units.spans = std::move(example.input_token_spans);
  units.units.reserve(weights.size());
  for (const TokenSpan& span : units.spans) {
    if (const auto* text = std::get_if<EncodedTextTokenSpan>(&span)) {
      for (TokenId id : text->tokens) units.units.push_back({&span, id});
    } else if (const auto* padding = std::get_if<PaddingTokenSpan>(&span)) {
      units.units.insert(units.units.end(), padding->num_tokens, Unit{&span, 0});
    } else {
      units.units.push_back({&span, 0});
    }
  }
  units.weights.reserve(units.units.size());
  std::size_t offset = 0;
  for (const Unit& unit : units.units) {
    std::size_t n = unit_token_count(unit);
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
  std::size_t m = std::min(a.units.size(), b.units.size());
  for (std::size_t p = 0; p < m; ++p) {
    if (!units_equal(a.units[p], b.units[p])) return false;
  }
  return true;
}

// The units joined back into spans, as coalescing one-token spans would: runs
// of text units become one text span, runs of padding units one padding span
// (several when the run passes the 32-bit count), and neighbouring dmel spans
// merge where they can.
TrainingExample rebuild(const Units& group) {
  TrainingExample example;
  std::vector<float>& weights = example.per_token_loss_weight_unshifted;
  std::vector<TokenSpan> spans;
  const std::vector<Unit>& units = group.units;
  for (std::size_t i = 0; i < units.size();) {
    TokenSpanKind kind = span_kind(*units[i].span);
    if (kind == TokenSpanKind::kEncodedText) {
      TokenIds::Buffer ids;
      for (; i < units.size() && span_kind(*units[i].span) == kind; ++i) {
        ids.push_back(units[i].id);
        weights.push_back(group.weights[i]);
      }
      spans.emplace_back(EncodedTextTokenSpan{TokenIds(std::move(ids))});
    } else if (kind == TokenSpanKind::kPadding) {
      uint32_t count = 0;
      for (; i < units.size() && span_kind(*units[i].span) == kind; ++i) {
        if (count == std::numeric_limits<uint32_t>::max()) {
          spans.emplace_back(PaddingTokenSpan{count});
          count = 0;
        }
        ++count;
        weights.push_back(group.weights[i]);
      }
      spans.emplace_back(PaddingTokenSpan{count});
    } else {
      weights.insert(weights.end(), token_count(*units[i].span), group.weights[i]);
      spans.push_back(*units[i].span);
      ++i;
    }
  }
  example.input_token_spans = coalesce_token_spans(std::move(spans));
  return example;
}

}  // namespace

SftResult<std::vector<TrainingExample>> sft_merge(std::vector<TrainingExample>&& examples) {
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
      if (a.units.size() < b.units.size()) {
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
    out.push_back(rebuild(*slots[anchor]));
    slots[anchor].reset();
  }
  return out;
}

}  // namespace wkz::spans
