/*
 * Turns a renderer's messages into weighted training examples. render_v0_training_examples
 * validates, renders each message and passes the records to build_training_example, which groups
 * them into actions and picks one of two builders by whether the tokens up to the last trained
 * action fit the primary limit. Both builders take weights from the hooks and cut trained actions
 * by the secondary limit; they move spans out of the actions as they go, so a list of actions
 * serves one build only.
 */
#include "spans/v0_training.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "spans/sft_merge.h"
#include "spans/span_list.h"

namespace wkz::spans {
namespace {

struct Action {
  std::vector<TokenSpan> spans;
  bool trained = false;
};

// Messages flagged untrained, untrained, trained, untrained become three actions. Neighbouring
// actions thus always differ in `trained`, and a message without spans still counts when its flag
// changes.
std::vector<Action> group_actions(std::vector<MessageRecord>&& records) {
  std::vector<Action> actions;
  for (MessageRecord& record : records) {
    if (actions.empty() || actions.back().trained != record.trainable) actions.push_back(Action{{}, record.trainable});
    auto& spans = actions.back().spans;
    for (TokenSpan& span : record.spans) spans.push_back(std::move(span));
  }
  return actions;
}

// The builders index these weights by token position, so a hook that returns any other number of
// them is reported as a failure before they are used.
SftResult<std::vector<float>> action_weights(const V0TrainingHooks& hooks, std::span<const TokenSpan> spans) {
  std::size_t n = total_token_count(spans);
  std::vector<float> weights = hooks.token_loss_weights(spans);
  if (weights.size() != n) return std::unexpected(WeightCountMismatch{weights.size(), n});
  return weights;
}

bool is_empty_text_or_padding(const TokenSpan& span) {
  return (std::holds_alternative<EncodedTextTokenSpan>(span) || std::holds_alternative<PaddingTokenSpan>(span)) &&
         token_count(span) == 0;
}

// Keeps one weight per token throughout. Text actions of 3 untrained, 5 trained, 2 untrained and 6
// trained tokens under a secondary limit of 4 give 3 zeros, 4 weights and a zero, 2 zeros, then 4
// weights: 14 weights for 14 tokens, since only the last action really loses tokens.
SftResult<TrainingExample> build_one_example(std::vector<Action>& actions, std::size_t last_trained,
                                             const V0TrainingHooks& hooks, const TruncationStrategy& strategy,
                                             TokenLimit secondary_limit) {
  TrainingExample example;
  auto& spans = example.input_token_spans;
  auto& weights = example.per_token_loss_weight_unshifted;
  for (std::size_t a = 0; a <= last_trained; ++a) {
    Action& action = actions[a];
    std::size_t n = total_token_count(action.spans);
    if (!action.trained) {
      weights.insert(weights.end(), n, 0.0f);
    } else {
      auto computed = action_weights(hooks, action.spans);
      if (!computed) return std::unexpected(std::move(computed.error()));
      std::expected<std::size_t, RenderError> kept;
      if (a < last_trained) {
        // The tokens past the secondary limit stay in the example, untrained.
        std::vector<TokenSpan> copy = action.spans;
        // Truncation edits its list in place, so it runs on a copy here and only the count is
        // used.
        kept = truncate_to_token_limit(copy, strategy, secondary_limit);
      } else {
        kept = truncate_to_token_limit(action.spans, strategy, secondary_limit);
      }
      if (!kept) return std::unexpected(std::move(kept.error()));
      std::size_t weighted = std::min(*kept, n);
      weights.insert(weights.end(), computed->begin(), computed->begin() + static_cast<std::ptrdiff_t>(weighted));
      if (a < last_trained) weights.insert(weights.end(), n - weighted, 0.0f);
    }
    for (TokenSpan& span : action.spans) {
      // Dropped spans stand for no tokens, so the weights already appended stay aligned.
      if (!is_empty_text_or_padding(span)) spans.push_back(std::move(span));
    }
  }
  spans = coalesce_token_spans(std::move(spans));
  return example;
}

// Each trained action becomes an example whose context is everything before it, trained or not, at
// weight 0.0. For actions A (untrained), B (trained), C (untrained), D (trained), the examples are
// A+B and A+B+C+D, with B untrained in the second; sft_merge then combines the list.
SftResult<std::vector<TrainingExample>> build_per_action(std::vector<Action>& actions, const V0TrainingHooks& hooks,
                                                         const TruncationStrategy& strategy, TokenLimit primary_limit,
                                                         TokenLimit secondary_limit) {
  std::vector<TokenSpan> context;
  std::vector<TrainingExample> examples;
  for (Action& action : actions) {
    if (action.trained) {
      auto weights = action_weights(hooks, action.spans);
      if (!weights) return std::unexpected(std::move(weights.error()));
      // `context` and `action.spans` are passed as copies: the limits shorten those copies, while
      // the full spans are still needed for later contexts.
      auto example = assemble_limited_example(context, action.spans, *weights, strategy, primary_limit, secondary_limit);
      if (!example) return std::unexpected(std::move(example.error()));
      examples.push_back(std::move(*example));
    }
    for (TokenSpan& span : action.spans) context.push_back(std::move(span));
  }
  auto merged = sft_merge(std::move(examples));
  if (!merged) return std::unexpected(std::move(merged.error()));
  return std::move(*merged);
}

}  // namespace

SftResult<std::vector<TrainingExample>> build_training_example(std::vector<MessageRecord> records,
                                                               const V0TrainingHooks& hooks, TokenLimit primary_limit,
                                                               TokenLimit secondary_limit) {
  std::vector<Action> actions = group_actions(std::move(records));
  std::optional<std::size_t> last_trained;
  for (std::size_t a = 0; a < actions.size(); ++a) {
    if (actions[a].trained) last_trained = a;
  }
  // Nothing to train on is a success with no examples, not an error.
  if (!last_trained) return std::vector<TrainingExample>{};

  std::size_t total = 0;
  // Untrained actions after the last trained one are not counted, and neither builder puts them
  // into an example.
  for (std::size_t a = 0; a <= *last_trained; ++a) total += total_token_count(actions[a].spans);

  // Dereferenced without a check, so the hook must return a non-null handle. Holding it here keeps
  // the strategy alive while the builders use it by reference.
  std::shared_ptr<const TruncationStrategy> strategy = hooks.truncation_strategy();
  auto fits = strategy->fits(total, primary_limit);
  // An error from `fits` also leads to the per-action path, where every cut asks the strategy
  // again and returns its error.
  if (fits && *fits) {
    auto example = build_one_example(actions, *last_trained, hooks, *strategy, secondary_limit);
    if (!example) return std::unexpected(std::move(example.error()));
    std::vector<TrainingExample> out;
    out.push_back(std::move(*example));
    return out;
  }
  return build_per_action(actions, hooks, *strategy, primary_limit, secondary_limit);
}

std::expected<std::vector<TrainingExample>, RenderError> render_v0_training_examples(const V0TrainingHooks& hooks) {
  // Runs before any message is rendered, so an invalid conversation yields the validation error
  // rather than a rendering one.
  if (auto valid = hooks.validate(); !valid) return std::unexpected(std::move(valid.error()));
  std::vector<MessageRecord> records;
  records.reserve(hooks.message_count());
  for (std::size_t i = 0; i < hooks.message_count(); ++i) {
    auto spans = hooks.render_message(i);
    if (!spans) return std::unexpected(std::move(spans.error()));
    records.push_back(MessageRecord{std::move(*spans), hooks.is_trainable(i)});
  }
  return into_render_result(
      build_training_example(std::move(records), hooks, hooks.primary_token_limit(), hooks.secondary_token_limit()));
}

}  // namespace wkz::spans
