/*
 * Tests the building of weighted training examples from a conversation: finding the runs of
 * messages to train on, rendering a prompt and an action for each run, weighting the tokens, and
 * merging examples where one is a prefix of the next. A fake renderer supplies the hooks that the
 * code under test calls, with knobs that make a chosen step fail. Results are flattened to one
 * line of text, spans first and weights after, so a table row can state a whole outcome. The last
 * part checks how weights are read from real chat messages, which the fake messages bypass.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "spans/message_weights.h"
#include "spans/sft_example.h"
#include "spans/span_list.h"
#include "stub_dmel_tensor.h"

namespace wkz::spans {
namespace {

using namespace testing;

// Rendered at the end of model messages and also returned by stop_tokens, so the end-of-sampling
// adjustment can recognize it as the last token of an action.
constexpr TokenId kStop = 1;
constexpr TokenId kOpen = 90;  // generation prefix

// The defaults describe a plain user message; an empty weight means none was set, which is not the
// same as a weight of 0.
struct FakeMessage {
  bool model = false;
  bool end_sampling = false;
  std::optional<double> weight;
  bool image = false;  // the message renders an image after its text
};

FakeMessage user() { return {}; }
FakeMessage model(std::optional<double> w = std::nullopt) { return {true, false, w}; }
// The by_model flag allows a marker written by a user, which can't start an action but still
// extends one.
FakeMessage end_sampling(std::optional<double> w = std::nullopt, bool by_model = true) {
  return {by_model, true, w};
}

enum class WeightRule { kScaledByFirstMessage, kDefault };

// A renderer in the shape the families have: a user message renders as its own
// id, a model message as the generation prefix (in prompts only), its id and the
// stop token; the end-of-sampling marker renders as the stop token alone.
class FakeRenderer final : public SftRendererHooks {
 public:
  std::vector<FakeMessage> messages;
  // Chooses which of the two trainable rules is_trainable applies; they differ on lone
  // end-of-sampling markers and on weights too small for a float.
  bool model_rule = true;
  bool last_only = false;
  WeightRule weight_rule = WeightRule::kScaledByFirstMessage;
  std::optional<std::string> invalid;
  // This and short_weights_at are compared with the start index of an action, not with an action's
  // number: in user, model, user, model the second action is 3.
  std::optional<std::size_t> fail_action_at;
  std::optional<std::size_t> short_weights_at;
  // Left as built, the two limits cut nothing; the limits test sets them to cut prompts and
  // actions.
  TokenLimit primary;
  TokenLimit secondary;

  std::size_t message_count() const override { return messages.size(); }
  std::expected<void, RenderError> validate() const override {
    if (invalid) return std::unexpected(RenderError::other(*invalid));
    return {};
  }
  bool is_trainable(std::size_t i) const override {
    const FakeMessage& m = messages[i];
    return model_rule ? model_rule_trainable(m.model, m.end_sampling, m.weight)
                      : default_rule_trainable(m.model, m.weight);
  }
  bool is_end_sampling(std::size_t i) const override { return messages[i].end_sampling; }
  std::optional<float> end_sampling_weight(std::size_t i) const override {
    return model_end_sampling_weight(messages[i].end_sampling, messages[i].weight);
  }
  bool last_action_only() const override { return last_only; }

  // Renders the messages before end, then one more prefix for the action to continue from. For
  // user, model, user and end 3 this gives 100, 90 201 1, 102, 90.
  std::expected<std::vector<TokenSpan>, RenderError> render_prompt(std::size_t end) const override {
    std::vector<TokenSpan> spans;
    for (std::size_t i = 0; i < end; ++i) {
      if (messages[i].model && !messages[i].end_sampling) spans.push_back(text({kOpen}));
      render_message(i, spans);
    }
    spans.push_back(text({kOpen}));
    return coalesce_token_spans(std::move(spans));
  }
  std::expected<std::vector<TokenSpan>, RenderError> render_action(std::size_t start,
                                                                    std::size_t end) const override {
    // An empty optional never equals start, so by default no action fails.
    if (fail_action_at == start) return std::unexpected(RenderError::other("cannot render action"));
    std::vector<TokenSpan> spans;
    for (std::size_t i = start; i < end; ++i) {
      // The first message of an action gets no prefix, since the prompt already ends with it;
      // later model messages need their own. An action over messages 1 and 2 renders as 201 1 90
      // 202 1.
      if (i > start && messages[i].model && !messages[i].end_sampling) spans.push_back(text({kOpen}));
      render_message(i, spans);
    }
    return coalesce_token_spans(std::move(spans));
  }
  std::expected<std::vector<float>, RenderError> action_weights(std::size_t start, std::size_t,
                                                                  std::span<const TokenSpan> action) const override {
    std::vector<float> weights = default_token_loss_weights(action);
    // Leaves one weight fewer than there are tokens, to provoke the length mismatch error.
    if (short_weights_at == start) weights.pop_back();
    if (weight_rule == WeightRule::kScaledByFirstMessage) {
      // The whole action takes the weight of its first message; start is passed along so that an
      // error can name the message.
      auto scaled = scale_by_message_loss_weight(weights, message_loss_weight(messages[start].weight), start);
      if (!scaled) return std::unexpected(std::move(scaled.error()));
    }
    return weights;
  }
  std::expected<std::vector<TokenId>, RenderError> stop_tokens() const override {
    return std::vector<TokenId>{kStop};
  }
  TokenLimit primary_token_limit() const override { return primary; }
  TokenLimit secondary_token_limit() const override { return secondary; }

 private:
  // The id holds the role and the position, 100 + i for a user and 200 + i for a model, so
  // expected strings show which message each token came from. A marker returns early: it has no id
  // of its own.
  void render_message(std::size_t i, std::vector<TokenSpan>& spans) const {
    const FakeMessage& m = messages[i];
    if (m.end_sampling) {
      spans.push_back(text({kStop}));
      return;
    }
    spans.push_back(text({static_cast<TokenId>((m.model ? 200 : 100) + i)}));
    if (m.image) spans.push_back(image(2));
    if (m.model) spans.push_back(text({kStop}));
  }
};

std::string weights_text(const std::vector<float>& weights) {
  std::string out;
  for (float w : weights) {
    if (!out.empty()) out += ' ';
    // Infinities are spelled out by hand; other weights are printed with one decimal.
    if (std::isinf(w)) {
      out += w > 0 ? "inf" : "-inf";
    } else {
      char buffer[32];
      auto end = std::to_chars(buffer, buffer + sizeof buffer, w, std::chars_format::fixed, 1).ptr;
      out.append(buffer, end);
    }
  }
  return out;
}

// Examples are separated by " | ", so a successful result with no examples gives an empty string,
// distinct from the "error: " prefix of a failure.
std::string result_text(const std::expected<std::vector<TrainingExample>, RenderError>& result) {
  if (!result) return "error: " + result.error().to_string();
  std::string out;
  for (const TrainingExample& ex : *result) {
    if (!out.empty()) out += " | ";
    out += describe(ex.input_token_spans) + " : " + weights_text(ex.per_token_loss_weight_unshifted);
  }
  return out;
}

TEST(FindSftActionsTest, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    std::vector<FakeMessage> messages;
    bool model_rule;
    std::vector<SftAction> expected;
  };
  // Expected actions are half-open ranges of message indices: {1, 3} covers messages 1 and 2. A
  // message with weight 0 ends a run, and a marker right after a run joins it. The rules part on
  // two inputs: a lone marker starts an action only under the default rule, and 1e-300, which
  // becomes 0 as a float, is trainable only there.
  std::vector<Case> cases = {
      {"empty", {}, true, {}},
      {"no_trainable", {user(), model(0.0)}, true, {}},
      {"two_runs", {user(), model(), model(2.0), user(), model()}, true, {{1, 3}, {4, 5}}},
      {"weight_zero_splits", {model(), model(0.0), model()}, true, {{0, 1}, {2, 3}}},
      {"nan_weight_not_trainable", {model(nan)}, false, {}},
      {"end_sampling_extends", {user(), model(), end_sampling(), user()}, true, {{1, 3}}},
      {"end_sampling_by_user_still_extends", {model(), end_sampling(std::nullopt, false)}, true, {{0, 2}}},
      {"lone_end_sampling_model_rule", {user(), end_sampling()}, true, {}},
      {"lone_end_sampling_default_rule", {user(), end_sampling()}, false, {{1, 2}}},
      {"lone_end_sampling_weight_zero", {user(), end_sampling(0.0)}, false, {}},
      {"tiny_weight_model_rule", {model(1e-300)}, true, {}},
      {"tiny_weight_default_rule", {model(1e-300)}, false, {{0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRenderer r;
    r.messages = c.messages;
    r.model_rule = c.model_rule;
    EXPECT_EQ(find_sft_actions(r), c.expected);
  }
}

TEST(RenderSftExampleTest, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    std::vector<FakeMessage> messages;
    std::string expected;
    bool last_only = false;
    WeightRule rule = WeightRule::kScaledByFirstMessage;
  };
  FakeMessage model_with_image = model(1.0);
  model_with_image.image = true;
  FakeMessage inf_with_image = model(inf);
  inf_with_image.image = true;
  // An end-of-sampling weight can only lower the final stop token: against an action weight of
  // 1.0, a marker weight of 0 gives 0 while 3.0 leaves 1.0. Image tokens start at weight 0, and
  // infinity times 0 is not a number, so an infinite weight is refused for an action with an image
  // but kept for text alone. 1e300 exceeds the float range and behaves like infinity.
  std::vector<Case> cases = {
      {"empty", {}, ""},
      {"only_user", {user()}, ""},
      // Prompt tokens weigh 0, generation prefix included; the two examples are
      // prefixes of one another and merge.
      {"two_actions_merge",
       {user(), model(1.0), user(), model(2.0)},
       "T[100,90,201,1,102,90,203,1] : 0.0 0.0 1.0 1.0 0.0 0.0 2.0 2.0"},
      {"last_action_only",
       {user(), model(1.0), user(), model(2.0)},
       "T[100,90,201,1,102,90,203,1] : 0.0 0.0 0.0 0.0 0.0 0.0 2.0 2.0",
       true},
      {"one_action_weighted_by_first_message",
       {user(), model(0.5), model(2.0)},
       "T[100,90,201,1,90,202,1] : 0.0 0.0 0.5 0.5 0.5 0.5 0.5"},
      {"default_weights", {user(), model(0.5), model(2.0)}, "T[100,90,201,1,90,202,1] : 0.0 0.0 1.0 1.0 1.0 1.0 1.0",
       false, WeightRule::kDefault},
      {"image_tokens_weigh_zero",
       {user(), model_with_image},
       "T[100,90,201] I2 T[1] : 0.0 0.0 1.0 0.0 0.0 1.0"},
      {"end_sampling_weight_zero_lowers_stop_token",
       {user(), model(1.0), end_sampling(0.0)},
       "T[100,90,201,1,1] : 0.0 0.0 1.0 1.0 0.0"},
      {"end_sampling_weight_above_keeps_action_weight",
       {user(), model(1.0), end_sampling(3.0)},
       "T[100,90,201,1,1] : 0.0 0.0 1.0 1.0 1.0"},
      {"end_sampling_nan_weight_is_passed_over",
       {user(), model(1.0), end_sampling(std::numeric_limits<double>::quiet_NaN())},
       "T[100,90,201,1,1] : 0.0 0.0 1.0 1.0 1.0"},
      {"infinite_weight_on_text_is_kept", {user(), model(inf)}, "T[100,90,201,1] : 0.0 0.0 inf inf"},
      {"weight_beyond_float_range_on_text", {user(), model(1e300)}, "T[100,90,201,1] : 0.0 0.0 inf inf"},
      {"infinite_weight_on_image_is_refused",
       {user(), inf_with_image},
       "error: SFT message 1 has loss weight inf, which gives a token a loss weight that is not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRenderer r;
    r.messages = c.messages;
    r.last_only = c.last_only;
    r.weight_rule = c.rule;
    EXPECT_EQ(result_text(render_sft_example(r)), c.expected);
  }
}

TEST(RenderSftExampleTest, EndSamplingAdjustsOnlyAStopTokenAtTheEnd) {
  FakeRenderer r;
  FakeMessage m = model(1.0);
  m.image = true;
  // The action holds two stop tokens, the model message's own and the marker's. Only the last one
  // drops to 0; the other keeps 1.0.
  r.messages = {user(), m, end_sampling(0.0)};
  // The action ends in the stop token only when the marker renders one.
  EXPECT_EQ(result_text(render_sft_example(r)), "T[100,90,201] I2 T[1,1] : 0.0 0.0 1.0 0.0 0.0 1.0 0.0");

  // Message 0 is trainable and message 1 is a marker of weight 0, so the two form one action, but
  // its rendering ends in padding after the stop token.
  class NoStop final : public SftRendererHooks {
   public:
    std::size_t message_count() const override { return 2; }
    std::expected<void, RenderError> validate() const override { return {}; }
    bool is_trainable(std::size_t i) const override { return i == 0; }
    bool is_end_sampling(std::size_t i) const override { return i == 1; }
    std::optional<float> end_sampling_weight(std::size_t i) const override {
      return i == 1 ? std::optional<float>(0.0f) : std::nullopt;
    }
    std::expected<std::vector<TokenSpan>, RenderError> render_prompt(std::size_t) const override {
      return std::vector<TokenSpan>{};
    }
    std::expected<std::vector<TokenSpan>, RenderError> render_action(std::size_t, std::size_t) const override {
      return std::vector<TokenSpan>{text({5, kStop}), padding(1)};
    }
    std::expected<std::vector<float>, RenderError> action_weights(std::size_t, std::size_t,
                                                                    std::span<const TokenSpan> a) const override {
      return default_token_loss_weights(a);
    }
    std::expected<std::vector<TokenId>, RenderError> stop_tokens() const override {
      // The test still expects success, so this error must not surface when the action doesn't end
      // in text.
      return std::unexpected(RenderError::other("no stop tokens"));
    }
  };
  // All three weights stay at 1.0, the stop token inside the action included: the marker's weight
  // applies to the very last token or not at all.
  EXPECT_EQ(result_text(render_sft_example(NoStop{})), "T[5,1] P1 : 1.0 1.0 1.0");
}

TEST(RenderSftExampleTest, Failures) {
  FakeRenderer r;
  r.messages = {user(), model(), user(), model()};
  r.invalid = "bad tool call";
  EXPECT_EQ(result_text(render_sft_example(r)), "error: bad tool call");

  r.invalid.reset();
  // The action starting at message 3 renders as 203 1, two tokens, and loses one of its two
  // weights.
  r.short_weights_at = 3;
  EXPECT_EQ(result_text(render_sft_example(r)), "error: SFT action has 1 loss weights for 2 tokens");

  // A render failure of a later action wins over an assembly failure of an
  // earlier one.
  r.short_weights_at = 1;
  // Both knobs are now set, on different actions. Seeing the render error shows that all actions
  // are rendered before the first one is assembled.
  r.fail_action_at = 3;
  EXPECT_EQ(result_text(render_sft_example(r)), "error: cannot render action");
}

TEST(RenderSftExampleTest, LimitsCutPromptAndAction) {
  FakeRenderer r;
  r.messages = {user(), model(), user(), model(1.0)};
  // The first prompt, 100 90, is already shorter than 3; the second, 100 90 201 1 102 90, keeps
  // its first three tokens.
  r.primary = 3;
  r.secondary = 1;
  // Each example's prompt is cut to 3 tokens and its action to 1 token. The
  // first example, [100 90 | 201], is then a prefix of the second,
  // [100 90 201 | 203], so they merge: 201 keeps the first example's weight.
  EXPECT_EQ(result_text(render_sft_example(r)), "T[100,90,201,203] : 0.0 0.0 1.0 1.0");
  // With 2 tokens both prompts become 100 90, and the actions 201 and 203 differ, so neither
  // example is a prefix of the other and both remain.
  r.primary = 2;
  EXPECT_EQ(result_text(render_sft_example(r)), "T[100,90,201] : 0.0 0.0 1.0 | T[100,90,203] : 0.0 0.0 1.0");
}

}  // namespace
}  // namespace wkz::spans

namespace wkz::spans {
namespace {

// Reads weights from real chat messages, through overloads that take a message rather than the
// separate flags and weight the fake renderer passes.
TEST(MessageWeightsTest, ReadFromMessages) {
  using chat::AuthorKind;
  using chat::Message;
  using chat::MessageMetadata;
  // Metadata is set only when a weight is given, so the case without one tests a message whose
  // weight was never set.
  auto with = [](AuthorKind kind, std::optional<double> weight, bool end_sampling) {
    Message m = end_sampling ? chat::end_sampling_message(false) : Message::of_content(chat::Content(chat::Text{"hi"}));
    m.author = chat::Author::of(kind);
    if (weight) m.message_metadata = MessageMetadata::training(*weight, false);
    return m;
  };
  Message plain = with(AuthorKind::kModel, std::nullopt, false);
  EXPECT_EQ(message_loss_weight(plain), 1.0f);
  EXPECT_TRUE(default_rule_trainable(plain));
  EXPECT_TRUE(model_rule_trainable(plain));
  // A model message that is not an end-of-sampling marker has no marker weight, and a null pointer
  // is accepted and gives the same empty answer.
  EXPECT_EQ(model_end_sampling_weight(&plain), std::nullopt);
  EXPECT_EQ(model_end_sampling_weight(nullptr), std::nullopt);

  // 1e-300 is nonzero as a double but rounds to 0 as a float. The default rule still counts it as
  // trainable, the model rule does not.
  Message tiny = with(AuthorKind::kModel, 1e-300, false);
  EXPECT_EQ(message_loss_weight(tiny), 0.0f);
  EXPECT_TRUE(default_rule_trainable(tiny));
  EXPECT_FALSE(model_rule_trainable(tiny));

  // Too large for a float, so the conversion is expected to give infinity and not a clamped value.
  Message huge = with(AuthorKind::kModel, 1e300, false);
  EXPECT_TRUE(std::isinf(message_loss_weight(huge)));

  // 0.25 is exact in both float and double, so the comparison needs no tolerance.
  Message marker = with(AuthorKind::kModel, 0.25, true);
  EXPECT_EQ(model_end_sampling_weight(&marker), 0.25f);
  EXPECT_FALSE(model_rule_trainable(marker));
  EXPECT_TRUE(default_rule_trainable(marker));

  // Without a weight the author decides: a user message is not trainable under either rule.
  Message user_message = with(AuthorKind::kUser, std::nullopt, false);
  EXPECT_FALSE(default_rule_trainable(user_message));
  EXPECT_FALSE(model_rule_trainable(user_message));
  EXPECT_FALSE(default_rule_trainable(with(AuthorKind::kModel, 0.0, false)));
}

}  // namespace
}  // namespace wkz::spans
