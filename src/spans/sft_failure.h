// Failures of the training-example builders.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "chat/render_error.h"
#include "core/status.h"
#include "spans/training_example.h"

namespace wkz::spans {

using chat::RenderError;

// A trained stretch with a different number of loss weights than tokens.
struct WeightCountMismatch {
  std::size_t weight_count = 0;
  std::size_t token_count = 0;
  bool operator==(const WeightCountMismatch&) const = default;
};

// The builders fail with a render error, a weight count mismatch, or a broken
// invariant of the merge (INTERNAL Status; the builders meet its preconditions,
// so it marks a fault in a builder or a renderer's hooks).
using SftFailure = std::variant<RenderError, WeightCountMismatch, Status>;

template <class T>
using SftResult = std::expected<T, SftFailure>;

// "SFT action has {} loss weights for {} tokens".
std::string weight_count_mismatch_text(const WeightCountMismatch& mismatch);

// The builders' result as the renderer's: the list passes through, a weight
// count mismatch becomes RenderError Other, a render error passes through
// unchanged. A broken invariant becomes RenderError Other with the Status text,
// so it still reaches the caller as an error rather than a crash.
std::expected<std::vector<TrainingExample>, RenderError> into_render_result(
    SftResult<std::vector<TrainingExample>>&& result);

}  // namespace wkz::spans
