// Folding training examples that are prefixes of others into them.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "spans/sft_failure.h"
#include "spans/training_example.h"

namespace wkz::spans {

// Every example whose atomic units are a prefix of another example's is folded
// into it, the weights of the members of a group added position by position in
// input order (float32). The output is ordered by each group's first member and
// holds its longest member, re-coalesced.
//
// Preconditions that every builder meets, checked in input order before any
// other work; a violation is a broken invariant (INTERNAL):
// - one weight per token: "token count must equal weight count before merge";
// - all tokens of an image or dmel span weighted alike, and no weight NaN:
//   "non-atomic token spans must have a uniform weight across all tokens".
// A dmel span whose tensor has no dimensions (a span built without data) has
// no frames to train, so an example holding one is refused with RenderError
// Other: "SFT example span {i} is a dmel span whose tensor has no dimensions".
SftResult<std::vector<TrainingExample>> sft_merge(std::vector<TrainingExample>&& examples);

// A stretch [begin, end) of the spans shared by all examples of one merge.
struct SharedStretch {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const SharedStretch&) const = default;
};

// An example that begins with stretches of a list of spans shared by all
// examples of one merge, in order (every token of them weighted 0.0),
// followed by spans of its own with one weight per own token.
struct PrefixedExample {
  std::vector<SharedStretch> shared;
  std::vector<TokenSpan> own_spans;
  std::vector<float> own_weights;
};

// sft_merge of the examples written out in full, with the same result and the
// same failures (span positions counted in the written-out example), but in
// time that follows the own spans, the shared list and the output: examples
// that begin with one long prompt are compared and summed only where they
// differ. Stretches that two examples read from the same place of the shared
// list are equal without a look.
SftResult<std::vector<TrainingExample>> sft_merge_prefixed(std::span<const TokenSpan> shared,
                                                           std::vector<PrefixedExample>&& examples);

}  // namespace wkz::spans
