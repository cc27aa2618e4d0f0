/*
 * Runs render_v0_training_examples on messages held in memory and compares the outcome as text. A
 * test loads messages, token limits and optional failures into a FakeV0, the renderer reads them
 * back through the hook methods, and result_text flattens the examples or the error into one
 * string. The fake also logs the span lists it is asked to weigh, so a test can check how messages
 * were grouped as well as what came out.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "spans/message_weights.h"
#include "spans/span_list.h"
#include "spans/v0_training.h"
#include "stub_dmel_tensor.h"

namespace wkz::spans {
namespace {

using namespace testing;

struct FakeMessage {
  bool model = false;
  std::optional<double> weight;
  std::vector<TokenSpan> spans;
};

FakeMessage user(std::vector<TokenSpan> spans) { return {false, std::nullopt, std::move(spans)}; }
// An absent weight and a weight of 0.0 are different inputs: the table expects a model message
// without a weight to be trained and one with 0.0 to serve as context.
FakeMessage model(std::vector<TokenSpan> spans, std::optional<double> weight = std::nullopt) {
  return {true, weight, std::move(spans)};
}

// Text and padding tokens weigh 1, image and dmel tokens 0, as the v0 renderer
// weighs them; `short_by` drops weights to provoke a count mismatch.
class FakeV0 final : public V0TrainingHooks {
 public:
  std::vector<FakeMessage> messages;
  TokenLimit primary;
  TokenLimit secondary;
  std::size_t short_by = 0;
  std::optional<std::size_t> fail_at;
  // Mutable because token_loss_weights is const in the hook interface yet has to log its calls.
  mutable std::vector<std::string> weighed;  // the span lists given to token_loss_weights

  std::size_t message_count() const override { return messages.size(); }
  std::expected<void, RenderError> validate() const override { return {}; }
  std::expected<std::vector<TokenSpan>, RenderError> render_message(std::size_t i) const override {
    // An empty optional compares unequal to every index, so no message fails until fail_at is set.
    if (fail_at == i) return std::unexpected(RenderError::other("cannot render message"));
    return messages[i].spans;
  }
  bool is_trainable(std::size_t i) const override {
    return default_rule_trainable(messages[i].model, messages[i].weight);
  }
  std::vector<float> token_loss_weights(std::span<const TokenSpan> spans) const override {
    weighed.push_back(describe(std::vector<TokenSpan>(spans.begin(), spans.end())));
    std::vector<float> w;
    for (const TokenSpan& span : spans) {
      bool media = std::holds_alternative<ImageAssetPointerTokenSpan>(span) || std::holds_alternative<DmelTokenSpan>(span);
      // One weight per token, not per span: an image of 2 tokens adds two zeros, and an empty span
      // adds nothing.
      w.insert(w.end(), token_count(span), media ? 0.0f : 1.0f);
    }
    // The sizes are unsigned, so a plain subtraction would wrap when short_by exceeds the count;
    // that case gives an empty list instead.
    w.resize(w.size() >= short_by ? w.size() - short_by : 0);
    return w;
  }
  TokenLimit primary_token_limit() const override { return primary; }
  TokenLimit secondary_token_limit() const override { return secondary; }
};

// An empty list of examples becomes "", while a failure starts with "error: ", so the two outcomes
// stay distinct in one string.
std::string result_text(const std::expected<std::vector<TrainingExample>, RenderError>& result) {
  if (!result) return "error: " + result.error().to_string();
  std::string out;
  for (const TrainingExample& ex : *result) {
    if (!out.empty()) out += " | ";
    out += describe(ex.input_token_spans) + " :";
    for (float w : ex.per_token_loss_weight_unshifted) {
      char buffer[16];
      out += ' ';
      // to_chars writes no terminator, so the append is bounded by the returned end pointer. It
      // uses the shortest form, which prints 1.0f as "1".
      out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, w).ptr);
    }
  }
  return out;
}

TEST(V0TrainingTest, Table) {
  struct Case {
    std::string name;
    std::vector<FakeMessage> messages;
    // The cap counts context, not the action: with 3, the second example of primary_cuts_context
    // still ends in both action tokens 7 and 8, five tokens in all.
    TokenLimit primary;
    // Caps each action. With 2, the action 2,3,4 gets weights 1 1 0 but stays whole as context for
    // the later one, while the last action 6,7,8 loses token 8 altogether.
    TokenLimit secondary;
    std::string expected;
  };
  // Messages after the last trained one are dropped: token 5 of user_model_user is absent, while
  // tokens 1 and 2 stay as context at weight 0. Neighbouring text is joined into one span.
  std::vector<Case> cases = {
      {"empty", {}, {}, {}, ""},
      {"no_model", {user({text({1})}), user({text({2})})}, {}, {}, ""},
      {"user_model_user", {user({text({1, 2})}), model({text({3, 4})}), user({text({5})})}, {}, {},
       "T[1,2,3,4] : 0 0 1 1"},
      {"two_trained_actions",
       {user({text({1})}), model({text({2})}), user({text({3})}), model({text({4}), image(2)}), user({text({5})})},
       {}, {}, "T[1,2,3,4] I2 : 0 1 0 1 0 0"},
      {"weight_zero_is_untrained",
       {user({text({1})}), model({text({2})}, 0.0), user({text({3})}), model({text({4})}, 0.5)},
       {}, {}, "T[1,2,3,4] : 0 0 0 1"},
      {"empty_text_and_padding_removed_media_kept",
       {user({text({}), padding(0), image(0)}), model({text({7}), padding(0)})},
       {}, {}, "I0 T[7] : 1"},
      // Exactly the limit does not fit: one example per trained action, and as
      // no context is cut the merge folds them back into one.
      {"primary_at_total_folds_back",
       {user({text({1, 2})}), model({text({3, 4})}), user({text({5, 6})}), model({text({7, 8})})},
       8, {}, "T[1,2,3,4,5,6,7,8] : 0 0 1 1 0 0 1 1"},
      // The second example's context is cut to 3 tokens, so it is no longer an
      // extension of the first.
      {"primary_cuts_context",
       {user({text({1, 2})}), model({text({3, 4})}), user({text({5, 6})}), model({text({7, 8})})},
       3, {}, "T[1,2,3,4] : 0 0 1 1 | T[1,2,3,7,8] : 0 0 0 1 1"},
      {"secondary_limits_weights_and_last_action",
       {user({text({1})}), model({text({2, 3, 4})}), user({text({5})}), model({text({6, 7, 8})})},
       100, 2, "T[1,2,3,4,5,6,7] : 0 1 1 0 0 1 1"},
      {"secondary_exact_is_not_cut", {user({text({1})}), model({text({2, 3})})}, 100, 2, "T[1,2,3] : 0 1 1"},
      {"secondary_removes_image_past_limit", {user({text({1})}), model({text({2}), image(3)})}, {}, 2,
       "T[1,2] : 0 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeV0 v0;
    v0.messages = c.messages;
    v0.primary = c.primary;
    v0.secondary = c.secondary;
    EXPECT_EQ(result_text(render_v0_training_examples(v0)), c.expected);
  }
}

TEST(V0TrainingTest, ConsecutiveModelMessagesAreWeighedTogether) {
  FakeV0 v0;
  v0.messages = {user({text({1})}), model({text({2})}), model({text({3}), image(1)})};
  EXPECT_EQ(result_text(render_v0_training_examples(v0)), "T[1,2,3] I1 : 0 1 1 0");
  // One call covers both model messages, and its spans are still apart there; the text is joined
  // only in the finished example. The user message is not weighed.
  EXPECT_EQ(v0.weighed, (std::vector<std::string>{"T[2] T[3] I1"}));
}

TEST(V0TrainingTest, Failures) {
  FakeV0 v0;
  v0.messages = {user({text({1})}), model({text({2, 3})})};
  // Two action tokens less one weight leaves the 1 against 2 that the message reports.
  v0.short_by = 1;
  EXPECT_EQ(result_text(render_v0_training_examples(v0)), "error: SFT action has 1 loss weights for 2 tokens");
  v0.primary = 1;  // the per-action path checks the same
  EXPECT_EQ(result_text(render_v0_training_examples(v0)), "error: SFT action has 1 loss weights for 2 tokens");
  // With the counts matching again, the render failure is the one error left to report. Message 0
  // is untrained context, yet its failure fails the whole call.
  v0.short_by = 0;
  v0.fail_at = 0;
  EXPECT_EQ(result_text(render_v0_training_examples(v0)), "error: cannot render message");
}

}  // namespace
}  // namespace wkz::spans
