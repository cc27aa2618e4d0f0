/*
 * Words a weight count mismatch and folds the builders' three failure kinds into the one error
 * type a renderer returns, keeping a render error as it is.
 */
#include "spans/sft_failure.h"

namespace wkz::spans {

std::string weight_count_mismatch_text(const WeightCountMismatch& mismatch) {
  return "SFT action has " + std::to_string(mismatch.weight_count) + " loss weights for " +
         std::to_string(mismatch.token_count) + " tokens";
}

std::expected<std::vector<TrainingExample>, RenderError> into_render_result(
    SftResult<std::vector<TrainingExample>>&& result) {
  if (result) return std::move(*result);
  if (auto* mismatch = std::get_if<WeightCountMismatch>(&result.error())) {
    return std::unexpected(RenderError::other(weight_count_mismatch_text(*mismatch)));
  }
  if (auto* broken = std::get_if<Status>(&result.error())) {
    return std::unexpected(RenderError::other(broken->to_string()));
  }
  // The other two alternatives were ruled out above, so std::get finds the render error here.
  return std::unexpected(std::move(std::get<RenderError>(result.error())));
}

}  // namespace wkz::spans
