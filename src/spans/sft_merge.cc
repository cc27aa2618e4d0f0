#include "spans/sft_merge.h"

#include <algorithm>
#include <cmath>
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
  TokenId id;          // text units only
  TokenSpanKind kind;  // the span's: comparing text units then reads no span
};

std::size_t unit_token_count(const Unit& unit) {
  switch (unit.kind) {
    case TokenSpanKind::kEncodedText:
    case TokenSpanKind::kPadding:
      return 1;
    default:
      return token_count(*unit.span);
  }
}

bool units_equal(const Unit& a, const Unit& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case TokenSpanKind::kEncodedText:
      return a.id == b.id;
    case TokenSpanKind::kPadding:
      return true;
    default:
      return a.span == b.span || *a.span == *b.span;
  }
}

void append_units(const TokenSpan& span, std::vector<Unit>& units) {
  if (const auto* text = std::get_if<EncodedTextTokenSpan>(&span)) {
    for (TokenId id : text->tokens) units.push_back({&span, id, TokenSpanKind::kEncodedText});
  } else if (const auto* padding = std::get_if<PaddingTokenSpan>(&span)) {
    units.insert(units.end(), padding->num_tokens, Unit{&span, 0, TokenSpanKind::kPadding});
  } else {
    units.push_back({&span, 0, span_kind(span)});
  }
}

// The shared leading spans as units, with the unit and token counts before
// each span.
struct Base {
  std::span<const TokenSpan> spans;
  std::vector<Unit> units;
  std::vector<std::size_t> units_before;   // spans.size() + 1 entries
  std::vector<std::size_t> tokens_before;  // spans.size() + 1 entries
  std::vector<std::size_t> others_before;  // spans other than text, spans.size() + 1 entries

  explicit Base(std::span<const TokenSpan> shared) : spans(shared) {
    units_before.reserve(shared.size() + 1);
    tokens_before.reserve(shared.size() + 1);
    others_before.reserve(shared.size() + 1);
    std::size_t tokens = 0;
    std::size_t others = 0;
    for (const TokenSpan& span : shared) {
      units_before.push_back(units.size());
      tokens_before.push_back(tokens);
      others_before.push_back(others);
      append_units(span, units);
      tokens += token_count(span);
      others += span_kind(span) == TokenSpanKind::kEncodedText ? 0 : 1;
    }
    units_before.push_back(units.size());
    tokens_before.push_back(tokens);
    others_before.push_back(others);
  }
};

// A stretch of the base as an example reads it: its spans, and its units from
// the example's position `at` on.
struct BaseStretch {
  SharedStretch spans;
  std::size_t at = 0;
  std::size_t from = 0;  // the base unit at `at`
  std::size_t count = 0;
};

// One example in the fold: stretches of base units, then units of its own.
// The weights of the first `implicit` units are +0.0 and not stored; the
// stored weights cover the units after them. Examples that share a long
// prompt then cost only their own units and the stretch where their weights
// differ from zero.
struct Slot {
  std::vector<BaseStretch> base;  // in the example's order
  std::size_t base_units = 0;     // the units read from the base
  std::vector<TokenSpan> spans;   // the example's own spans; own units point into them
  std::vector<Unit> units;
  std::size_t implicit = 0;
  std::vector<float> weights;
  // Some stored weight may be -0.0, which adding an implicit +0.0 turns into
  // +0.0; without one that addition changes nothing and is skipped.
  bool negative_zero = false;
  bool own_text_only = true;

  std::size_t size() const { return base_units + units.size(); }
};

// The positions [p, end) that a slot reads in one piece, a stretch of the base
// or its own units: the unit at position q is units[q - p].
struct Piece {
  const Unit* units;
  std::size_t end;
};

Piece piece_at(const Base& base, const Slot& slot, std::size_t p) {
  for (const BaseStretch& stretch : slot.base) {
    if (p < stretch.at + stretch.count) {
      return {base.units.data() + stretch.from + (p - stretch.at), stretch.at + stretch.count};
    }
  }
  return {slot.units.data() + (p - slot.base_units), slot.size()};
}

float weight_at(const Slot& slot, std::size_t p) { return p < slot.implicit ? 0.0f : slot.weights[p - slot.implicit]; }

bool has_negative_zero(std::span<const float> weights) {
  return std::any_of(weights.begin(), weights.end(), [](float w) { return w == 0.0f && std::signbit(w); });
}

// Adds +0.0 to the stored weights of units [from, to): -0.0 becomes +0.0.
void add_zero(Slot& slot, std::size_t from, std::size_t to) {
  if (!slot.negative_zero) return;
  from = std::max(from, slot.implicit);
  to = std::min(to, slot.size());
  for (std::size_t p = from; p < to; ++p) slot.weights[p - slot.implicit] += 0.0f;
}

StatusOrVoid check_weight_count(std::size_t tokens, std::size_t weights) {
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

// Splits the example's own spans into units, each with the weight all its
// tokens share. The weights are indexed by token position, so the counts were
// checked before: restored examples never went through a builder.
SftResult<Slot> to_slot(const Base& base, PrefixedExample&& example) {
  std::size_t base_spans = 0;
  for (const SharedStretch& stretch : example.shared) base_spans += stretch.end - stretch.begin;
  for (std::size_t i = 0; i < example.own_spans.size(); ++i) {
    if (is_dimensionless_dmel(example.own_spans[i])) {
      return std::unexpected(RenderError::other("SFT example span " + std::to_string(base_spans + i) +
                                                " is a dmel span whose tensor has no dimensions"));
    }
  }
  const std::vector<float>& weights = example.own_weights;
  Slot slot;
  slot.base.reserve(example.shared.size());
  for (const SharedStretch& stretch : example.shared) {
    const std::size_t from = base.units_before[stretch.begin];
    const std::size_t count = base.units_before[stretch.end] - from;
    slot.base.push_back({stretch, slot.base_units, from, count});
    slot.base_units += count;
  }
  slot.implicit = slot.base_units;
  slot.spans = std::move(example.own_spans);
  slot.own_text_only = std::all_of(slot.spans.begin(), slot.spans.end(), [](const TokenSpan& span) {
    return span_kind(span) == TokenSpanKind::kEncodedText;
  });
  slot.units.reserve(weights.size());
  for (const TokenSpan& span : slot.spans) append_units(span, slot.units);
  slot.weights.reserve(slot.units.size());
  std::size_t offset = 0;
  for (const Unit& unit : slot.units) {
    std::size_t n = unit_token_count(unit);
    if (n == 0) {
      slot.weights.push_back(0.0f);  // never expanded
      continue;
    }
    float first = weights[offset];
    for (std::size_t k = 0; k < n; ++k) {
      // NaN compares unequal to everything, itself included.
      if (!(weights[offset + k] == first)) {
        return internal_error("non-atomic token spans must have a uniform weight across all tokens");
      }
    }
    slot.weights.push_back(first);
    offset += n;
  }
  slot.negative_zero = has_negative_zero(slot.weights);
  return slot;
}

bool is_prefix_pair(const Base& base, const Slot& a, const Slot& b) {
  const std::size_t m = std::min(a.size(), b.size());
  for (std::size_t p = 0; p < m;) {
    const Piece x = piece_at(base, a, p);
    const Piece y = piece_at(base, b, p);
    const std::size_t end = std::min({x.end, y.end, m});
    // Where both read the same base units they are equal without a look.
    if (x.units != y.units) {
      for (std::size_t i = 0; i < end - p; ++i) {
        if (!units_equal(x.units[i], y.units[i])) return false;
      }
    }
    p = end;
  }
  return true;
}

// dst's weight at every position p below src's size becomes dst[p] + src[p]
// (float32; addition commutes, so which one runs is immaterial). src has no
// more units than dst and is dropped afterwards, so its stored weights may be
// taken over.
void accumulate(Slot& dst, Slot& src) {
  const std::size_t n = src.size();
  if (src.implicit >= dst.implicit) {
    add_zero(dst, dst.implicit, std::min(src.implicit, n));
    for (std::size_t p = src.implicit; p < n; ++p) dst.weights[p - dst.implicit] += src.weights[p - src.implicit];
    dst.negative_zero = dst.negative_zero || src.negative_zero;
    return;
  }
  // src stores weights below dst's implicit zeros: its stored list becomes
  // the start of dst's.
  std::vector<float> merged = std::move(src.weights);
  if (src.negative_zero) {
    for (std::size_t p = src.implicit; p < std::min(dst.implicit, n); ++p) merged[p - src.implicit] += 0.0f;
  }
  for (std::size_t p = dst.implicit; p < n; ++p) merged[p - src.implicit] += dst.weights[p - dst.implicit];
  if (n < dst.implicit) merged.resize(dst.implicit - src.implicit, 0.0f);
  const std::size_t kept_from = std::max(n, dst.implicit) - dst.implicit;
  merged.insert(merged.end(), dst.weights.begin() + static_cast<std::ptrdiff_t>(kept_from), dst.weights.end());
  dst.weights = std::move(merged);
  dst.implicit = src.implicit;
  dst.negative_zero = dst.negative_zero || src.negative_zero;
}

// The units joined back into spans, as coalescing one-token spans would: the
// shared spans as they are, runs of text units as one text span, runs of
// padding units as one padding span (several when the run passes the 32-bit
// count), and neighbouring dmel spans merged where they can.
TrainingExample rebuild(const Base& base, const Slot& slot) {
  TrainingExample example;
  const bool base_text_only = std::all_of(slot.base.begin(), slot.base.end(), [&](const BaseStretch& stretch) {
    return base.others_before[stretch.spans.end] == base.others_before[stretch.spans.begin];
  });
  if (slot.own_text_only && base_text_only) {
    // Text alone: one token per unit, one span of all ids.
    if (slot.size() == 0) return example;
    TokenIds::Buffer ids;
    ids.reserve(slot.size());
    for (const BaseStretch& stretch : slot.base) {
      for (std::size_t i = stretch.spans.begin; i < stretch.spans.end; ++i) {
        const TokenIds& tokens = std::get<EncodedTextTokenSpan>(base.spans[i]).tokens;
        ids.insert(ids.end(), tokens.begin(), tokens.end());
      }
    }
    for (const Unit& unit : slot.units) ids.push_back(unit.id);
    example.input_token_spans.emplace_back(EncodedTextTokenSpan{TokenIds(std::move(ids))});
    std::vector<float>& weights = example.per_token_loss_weight_unshifted;
    weights.reserve(slot.size());
    weights.assign(slot.implicit, 0.0f);
    weights.insert(weights.end(), slot.weights.begin(), slot.weights.end());
    return example;
  }
  std::vector<float>& weights = example.per_token_loss_weight_unshifted;
  std::vector<TokenSpan> spans;
  for (const BaseStretch& stretch : slot.base) {
    for (std::size_t i = stretch.spans.begin; i < stretch.spans.end; ++i) {
      const TokenSpan& span = base.spans[i];
      if (span_kind(span) == TokenSpanKind::kEncodedText && token_count(span) == 0) continue;
      spans.push_back(span);
    }
  }
  weights.reserve(slot.base_units + slot.weights.size());
  for (const BaseStretch& stretch : slot.base) {
    for (std::size_t q = 0; q < stretch.count; ++q) {
      weights.insert(weights.end(), unit_token_count(base.units[stretch.from + q]), weight_at(slot, stretch.at + q));
    }
  }
  const std::vector<Unit>& units = slot.units;
  const std::size_t offset = slot.base_units;
  for (std::size_t i = 0; i < units.size();) {
    TokenSpanKind kind = units[i].kind;
    if (kind == TokenSpanKind::kEncodedText) {
      TokenIds::Buffer ids;
      for (; i < units.size() && units[i].kind == kind; ++i) {
        ids.push_back(units[i].id);
        weights.push_back(weight_at(slot, offset + i));
      }
      spans.emplace_back(EncodedTextTokenSpan{TokenIds(std::move(ids))});
    } else if (kind == TokenSpanKind::kPadding) {
      uint32_t count = 0;
      for (; i < units.size() && units[i].kind == kind; ++i) {
        if (count == std::numeric_limits<uint32_t>::max()) {
          spans.emplace_back(PaddingTokenSpan{count});
          count = 0;
        }
        ++count;
        weights.push_back(weight_at(slot, offset + i));
      }
      spans.emplace_back(PaddingTokenSpan{count});
    } else {
      weights.insert(weights.end(), token_count(*units[i].span), weight_at(slot, offset + i));
      spans.push_back(*units[i].span);
      ++i;
    }
  }
  example.input_token_spans = coalesce_token_spans(std::move(spans));
  return example;
}

// Shared spans the prefixed fold keeps whole: text and image spans. A shared
// list holding others is written out into each example instead.
bool sharable(std::span<const TokenSpan> shared) {
  return std::all_of(shared.begin(), shared.end(), [](const TokenSpan& span) {
    return span_kind(span) == TokenSpanKind::kEncodedText || span_kind(span) == TokenSpanKind::kImageAssetPointer;
  });
}

std::vector<PrefixedExample> written_out(std::span<const TokenSpan> shared, std::vector<PrefixedExample>&& examples) {
  for (PrefixedExample& example : examples) {
    std::vector<TokenSpan> spans;
    for (const SharedStretch& stretch : example.shared) {
      spans.insert(spans.end(), shared.begin() + static_cast<std::ptrdiff_t>(stretch.begin),
                   shared.begin() + static_cast<std::ptrdiff_t>(stretch.end));
    }
    std::vector<float> weights(total_token_count(spans), 0.0f);
    spans.insert(spans.end(), std::make_move_iterator(example.own_spans.begin()),
                 std::make_move_iterator(example.own_spans.end()));
    weights.insert(weights.end(), example.own_weights.begin(), example.own_weights.end());
    example = PrefixedExample{{}, std::move(spans), std::move(weights)};
  }
  return std::move(examples);
}

}  // namespace

SftResult<std::vector<TrainingExample>> sft_merge_prefixed(std::span<const TokenSpan> shared,
                                                           std::vector<PrefixedExample>&& examples) {
  for (const PrefixedExample& example : examples) {
    for (const SharedStretch& stretch : example.shared) {
      if (stretch.begin > stretch.end || stretch.end > shared.size()) {
        return internal_error("merged example reads past the shared spans");
      }
    }
  }
  if (!sharable(shared)) return sft_merge_prefixed({}, written_out(shared, std::move(examples)));
  const Base base(shared);
  for (const PrefixedExample& example : examples) {
    std::size_t shared_tokens = 0;
    for (const SharedStretch& stretch : example.shared) {
      shared_tokens += base.tokens_before[stretch.end] - base.tokens_before[stretch.begin];
    }
    WKZ_RETURN_IF_ERROR(check_weight_count(shared_tokens + total_token_count(example.own_spans),
                                           shared_tokens + example.own_weights.size()));
  }

  std::vector<std::optional<Slot>> slots;
  slots.reserve(examples.size());
  for (PrefixedExample& example : examples) {
    WKZ_ASSIGN_OR_RETURN(Slot slot, to_slot(base, std::move(example)));
    slots.emplace_back(std::move(slot));
  }
  examples.clear();

  std::vector<TrainingExample> out;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i]) continue;
    std::size_t anchor = i;
    for (std::size_t j = i + 1; j < slots.size(); ++j) {
      if (!slots[j]) continue;
      Slot& a = *slots[anchor];
      Slot& b = *slots[j];
      if (!is_prefix_pair(base, a, b)) continue;
      if (a.size() < b.size()) {
        // The anchor is a strict prefix of j: j absorbs the running weights and
        // becomes the anchor.
        accumulate(b, a);
        slots[anchor].reset();
        anchor = j;
      } else {
        accumulate(a, b);
        slots[j].reset();
      }
    }
    out.push_back(rebuild(base, *slots[anchor]));
    slots[anchor].reset();
  }
  return out;
}

SftResult<std::vector<TrainingExample>> sft_merge(std::vector<TrainingExample>&& examples) {
  std::vector<PrefixedExample> prefixed;
  prefixed.reserve(examples.size());
  for (TrainingExample& example : examples) {
    prefixed.push_back(PrefixedExample{{}, std::move(example.input_token_spans),
                                       std::move(example.per_token_loss_weight_unshifted)});
  }
  examples.clear();
  return sft_merge_prefixed({}, std::move(prefixed));
}

}  // namespace wkz::spans
