// Failures of the training-example builders.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/status.h"
#include "spans/training_example.h"

namespace wkz::spans {

// Render failures travel as a Status until the chat layer's RenderError is
// available to this layer; render_failure_other makes the equivalent of its
// Other variant.
using RenderFailure = Status;
inline RenderFailure render_failure_other(std::string text) {
  return Status(CanonicalCode::kInvalidArgument, std::move(text));
}

// A trained stretch with a different number of loss weights than tokens.
struct WeightCountMismatch {
  std::size_t weight_count = 0;
  std::size_t token_count = 0;
  bool operator==(const WeightCountMismatch&) const = default;
};

using SftFailure = std::variant<RenderFailure, WeightCountMismatch>;

template <class T>
using SftResult = std::expected<T, SftFailure>;

// "SFT action has {} loss weights for {} tokens".
std::string weight_count_mismatch_text(const WeightCountMismatch& mismatch);

// The builders' result as the renderer's: the list passes through, a weight
// count mismatch becomes the Other render failure, a render failure passes
// through unchanged.
std::expected<std::vector<TrainingExample>, RenderFailure> into_render_result(
    SftResult<std::vector<TrainingExample>>&& result);

}  // namespace wkz::spans
