// One supervised fine-tuning example: the model input as token spans and one
// loss weight per token those spans stand for, in token order.
#pragma once

#include <cstddef>
#include <vector>

#include "spans/token_span.h"

namespace wkz::spans {

struct TrainingExample {
  std::vector<TokenSpan> input_token_spans;
  // The weight of a token sits at that token's own position. Builders keep one
  // weight per token; a restored example may not, so readers check the counts
  // before indexing (sft_merge does).
  std::vector<float> per_token_loss_weight_unshifted;

  // Span lists equal span by span and weights equal as floats (so NaN makes
  // two examples unequal).
  friend bool operator==(const TrainingExample&, const TrainingExample&) = default;
};

}  // namespace wkz::spans
