// A family's SFT hooks with every prompt rendered whole: the builder without a
// prompt planner, an oracle for the planned prompts and the prefixed merge.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "spans/sft_example.h"

namespace wkz::spans::testing {

class WholePromptHooks final : public SftRendererHooks {
 public:
  explicit WholePromptHooks(const SftRendererHooks& hooks) : hooks_(hooks) {}

  std::size_t message_count() const override { return hooks_.message_count(); }
  std::expected<void, RenderError> validate() const override { return hooks_.validate(); }
  bool is_trainable(std::size_t message) const override { return hooks_.is_trainable(message); }
  bool is_end_sampling(std::size_t message) const override { return hooks_.is_end_sampling(message); }
  std::optional<float> end_sampling_weight(std::size_t message) const override {
    return hooks_.end_sampling_weight(message);
  }
  bool last_action_only() const override { return hooks_.last_action_only(); }
  std::expected<std::vector<TokenSpan>, RenderError> render_prompt(std::size_t end) const override {
    return hooks_.render_prompt(end);
  }
  std::expected<std::vector<TokenSpan>, RenderError> render_action(std::size_t start, std::size_t end) const override {
    return hooks_.render_action(start, end);
  }
  std::expected<std::vector<float>, RenderError> action_weights(std::size_t start, std::size_t end,
                                                                std::span<const TokenSpan> action) const override {
    return hooks_.action_weights(start, end, action);
  }
  std::expected<std::vector<TokenId>, RenderError> stop_tokens() const override { return hooks_.stop_tokens(); }

 private:
  const SftRendererHooks& hooks_;
};

// Where two lists of examples differ, "" when they agree: in their count,
// an example's spans, or a weight's bits (-0.0 is not +0.0).
inline std::string example_difference(const std::vector<TrainingExample>& a, const std::vector<TrainingExample>& b) {
  if (a.size() != b.size()) return "example counts " + std::to_string(a.size()) + " and " + std::to_string(b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].input_token_spans != b[i].input_token_spans) return "spans of example " + std::to_string(i);
    const std::vector<float>& x = a[i].per_token_loss_weight_unshifted;
    const std::vector<float>& y = b[i].per_token_loss_weight_unshifted;
    if (x.size() != y.size()) return "weight counts of example " + std::to_string(i);
    for (std::size_t p = 0; p < x.size(); ++p) {
      if (std::bit_cast<uint32_t>(x[p]) != std::bit_cast<uint32_t>(y[p])) {
        return "weight " + std::to_string(p) + " of example " + std::to_string(i);
      }
    }
  }
  return "";
}

// What differs between the examples of `hooks` with prompts planned and with
// every prompt rendered whole, failures included; empty when nothing does.
inline std::string planned_whole_difference(const SftRendererHooks& hooks) {
  auto planned = render_sft_example(hooks);
  auto whole = render_sft_example(WholePromptHooks(hooks));
  if (planned.has_value() != whole.has_value()) {
    return planned ? "only the whole render fails: " + whole.error().to_string()
                   : "only the planned render fails: " + planned.error().to_string();
  }
  if (!planned) {
    const std::string a = planned.error().to_string();
    const std::string b = whole.error().to_string();
    return a == b ? "" : "planned fails with " + a + ", whole with " + b;
  }
  return example_difference(*planned, *whole);
}

}  // namespace wkz::spans::testing
