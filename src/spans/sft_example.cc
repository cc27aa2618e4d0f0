/*
 * Builds the training examples of one conversation through a renderer's hooks. Messages are
 * grouped into actions, each action is rendered into a pending prompt, action and weights, and the
 * pending examples are then assembled and merged. With a planner, prompts stay stretches of its
 * shared list and go to sft_merge_prefixed; without one, each example is assembled under the token
 * limits and goes to sft_merge. Stretches are mere positions in the planner's list, so the planner
 * has to live until that merge is done.
 */
#include "spans/sft_example.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <utility>

#include "spans/sft_merge.h"
#include "spans/span_list.h"

namespace wkz::spans {
namespace {

// to_chars without a precision writes the shortest text that reads back as the same float, such as
// "0.1", and "inf" for infinity.
std::string float_text(float value) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : std::string("?");
}

// The example reads as `shared`, then `prompt`, then `action`. With a plan, `prompt` is only the
// plan's tail; without one, `shared` is empty and `prompt` is whole. The weights cover the action
// alone.
struct PendingExample {
  std::vector<SharedStretch> shared;  // stretches of the planner's shared list
  std::vector<TokenSpan> prompt;
  std::vector<TokenSpan> action;
  std::vector<float> weights;
};

// The stop token that ends an action takes the smaller of its weight and the
// end-of-sampling message's; fmin passes over a NaN operand.
void apply_end_sampling_weight(const SftRendererHooks& hooks, const SftAction& action, PendingExample& pending) {
  // find_sft_actions yields no empty range, so end - 1 is the action's last message.
  std::optional<float> w = hooks.end_sampling_weight(action.end - 1);
  if (!w) return;
  auto stops = hooks.stop_tokens();
  if (!stops || pending.action.empty() || pending.weights.empty()) return;
  const auto* last = std::get_if<EncodedTextTokenSpan>(&pending.action.back());
  if (!last || last->tokens.empty()) return;
  // Only an action whose last id is a stop token is changed: with a message weight of 0.5, a last
  // weight of 1.0 becomes 0.5 and one of 0.25 stays.
  if (std::find(stops->begin(), stops->end(), last->tokens.back()) == stops->end()) return;
  pending.weights.back() = std::fmin(pending.weights.back(), *w);
}

std::expected<PendingExample, RenderError> render_action(const SftRendererHooks& hooks, const PromptPlanner* planner,
                                                         const SftAction& action) {
  PendingExample pending;
  std::optional<PromptPlan> plan = planner ? planner->plan(action.start) : std::nullopt;
  // Stretches are half-open: over a shared list of 5 spans {2, 5} passes, while {2, 6} or {3, 2}
  // discards the whole plan, and the prompt is rendered in full below.
  if (plan && std::any_of(plan->shared.begin(), plan->shared.end(), [&](const SharedStretch& stretch) {
        return stretch.begin > stretch.end || stretch.end > planner->shared().size();
      })) {
    plan.reset();  // never read past the shared list
  }
  if (plan) {
    pending.shared = std::move(plan->shared);
    pending.prompt = std::move(plan->tail);
  } else {
    auto prompt = hooks.render_prompt(action.start);
    if (!prompt) return std::unexpected(std::move(prompt.error()));
    pending.prompt = std::move(*prompt);
  }
  auto spans = hooks.render_action(action.start, action.end);
  if (!spans) return std::unexpected(std::move(spans.error()));
  pending.action = std::move(*spans);
  // The weights come after the rendering because the hook is given the rendered spans.
  auto weights = hooks.action_weights(action.start, action.end, pending.action);
  if (!weights) return std::unexpected(std::move(weights.error()));
  pending.weights = std::move(*weights);
  apply_end_sampling_weight(hooks, action, pending);
  // A NaN weight would fail the merge's uniformity check as a broken invariant
  // or spread through its sums; it is the caller's input, so it is reported.
  if (std::any_of(pending.weights.begin(), pending.weights.end(), [](float w) { return std::isnan(w); })) {
    return std::unexpected(RenderError::other("SFT action starting at message " + std::to_string(action.start) +
                                                " has a token loss weight that is not a number"));
  }
  return pending;
}

}  // namespace

// With message 0 untrainable, 1 and 2 trainable, 3 an end-of-sampling marker and 4 trainable, the
// actions are {1, 4} and {4, 5}.
std::vector<SftAction> find_sft_actions(const SftRendererHooks& hooks) {
  std::vector<SftAction> actions;
  std::size_t n = hooks.message_count();
  bool open = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Tested before trainability, so a marker that is itself trainable closes the run instead of
    // prolonging it. With no run open, a marker is treated like any other message.
    if (open && hooks.is_end_sampling(i)) {
      actions.push_back({start, i + 1});
      open = false;
    } else if (hooks.is_trainable(i)) {
      if (!open) start = i;
      open = true;
    } else if (open) {
      actions.push_back({start, i});
      open = false;
    }
  }
  if (open) actions.push_back({start, n});
  return actions;
}

// Works in place, so on failure the weights before the failing one are already scaled. An infinite
// product passes; only NaN is refused.
std::expected<void, RenderError> scale_by_message_loss_weight(std::vector<float>& weights, float loss_weight,
                                                                std::size_t message) {
  for (float& w : weights) {
    w *= loss_weight;
    if (std::isnan(w)) {
      return std::unexpected(RenderError::other("SFT message " + std::to_string(message) + " has loss weight " +
                                                  float_text(loss_weight) +
                                                  ", which gives a token a loss weight that is not a number"));
    }
  }
  return {};
}

SftResult<std::vector<TrainingExample>> build_sft_examples(const SftRendererHooks& hooks) {
  if (auto valid = hooks.validate(); !valid) return std::unexpected(std::move(valid.error()));

  std::vector<SftAction> actions = find_sft_actions(hooks);
  // Earlier actions are dropped before rendering, so their rendering errors do not arise.
  if (hooks.last_action_only() && actions.size() > 1) actions.erase(actions.begin(), actions.end() - 1);

  std::shared_ptr<const TruncationStrategy> strategy = hooks.truncation_strategy();
  TokenLimit primary = hooks.primary_token_limit();
  TokenLimit secondary = hooks.secondary_token_limit();
  // Without limits nothing is cut, so prompts may stay shared up to the merge.
  std::unique_ptr<PromptPlanner> planner;
  // Actions are in ascending order, so the last start is the longest prompt the planner will be
  // asked for.
  if (!actions.empty() && !primary && !secondary && dynamic_cast<const TruncateFromEnd*>(strategy.get())) {
    planner = hooks.prompt_planner(actions.back().start);
  }

  // Every action is rendered before any example is assembled, so a render
  // failure of a later action wins over an assembly failure of an earlier one.
  std::vector<PendingExample> pending;
  pending.reserve(actions.size());
  for (const SftAction& action : actions) {
    auto rendered = render_action(hooks, planner.get(), action);
    if (!rendered) return std::unexpected(std::move(rendered.error()));
    pending.push_back(std::move(*rendered));
  }

  if (planner) {
    std::vector<PrefixedExample> prefixed;
    prefixed.reserve(pending.size());
    for (PendingExample& p : pending) {
      const std::size_t trained = total_token_count(p.action);
      // Checked here because sft_merge_prefixed would report the same mismatch as an internal
      // error instead of a WeightCountMismatch.
      if (p.weights.size() != trained) return std::unexpected(WeightCountMismatch{p.weights.size(), trained});
      // Zeros for the prompt part held here, then the action's weights: a 3-token tail and {1, 1}
      // give {0, 0, 0, 1, 1}. The shared stretches get no entries, as the merge takes their
      // weights as zero.
      std::vector<float> weights(total_token_count(p.prompt), 0.0f);
      weights.insert(weights.end(), p.weights.begin(), p.weights.end());
      std::vector<TokenSpan> own = std::move(p.prompt);
      own.insert(own.end(), std::make_move_iterator(p.action.begin()), std::make_move_iterator(p.action.end()));
      prefixed.push_back(PrefixedExample{std::move(p.shared), std::move(own), std::move(weights)});
    }
    auto merged = sft_merge_prefixed(planner->shared(), std::move(prefixed));
    if (!merged) return std::unexpected(std::move(merged.error()));
    return std::move(*merged);
  }

  std::vector<TrainingExample> examples;
  examples.reserve(pending.size());
  for (PendingExample& p : pending) {
    // There was no planner on this route, so `prompt` is the whole prompt. The strategy is
    // dereferenced, so a hook that overrides truncation_strategy must not return null.
    auto example = assemble_limited_example(std::move(p.prompt), std::move(p.action), p.weights, *strategy, primary,
                                            secondary);
    if (!example) return std::unexpected(std::move(example.error()));
    examples.push_back(std::move(*example));
  }

  auto merged = sft_merge(std::move(examples));
  if (!merged) return std::unexpected(std::move(merged.error()));
  return std::move(*merged);
}

std::expected<std::vector<TrainingExample>, RenderError> render_sft_example(const SftRendererHooks& hooks) {
  return into_render_result(build_sft_examples(hooks));
}

}  // namespace wkz::spans
