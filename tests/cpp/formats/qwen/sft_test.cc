/*
 * Checks the training examples a renderer makes from a conversation: their text, their token ids
 * and the loss weight of each token. A test builds a renderer for a dialect, thinking mode and
 * strip flag, passes messages through sft, and in the detailed cases lays out the expected example
 * as weighted runs for expect_example. Prompt tokens weigh 0, while the tokens of a trained model
 * turn take the weight of their message. The thinking mode moves the border between the two,
 * because an opened think block already belongs to the prompt.
 */
#include <gtest/gtest.h>

#include "formats/qwen/qwen_test_support.h"
#include "formats/qwen/renderer.h"
#include "spans/span_list.h"

namespace wkz::qwen {
namespace {

using namespace testing;
using chat::Message;
using Mode = QwenThinkingMode;
using D = QwenDialect;
using Msgs = std::vector<Message>;

// A run of expected text and the loss weight shared by all tokens of that run.
struct Weighted {
  std::string piece;
  float weight;
};

// Compares text, ids and weights separately, so a failure tells which of them differs. The way the
// runs are split matters: each piece is also encoded alone to count its tokens, and those counts
// must add up to the ids of the whole example.
void expect_example(const QwenRenderer& renderer, const spans::TrainingExample& example,
                    const std::vector<Weighted>& runs) {
  std::vector<std::string> pieces;
  std::vector<float> weights;
  for (const Weighted& run : runs) {
    pieces.push_back(run.piece);
    // Repeats the weight once per token: a piece of three ids at 0.5 adds three entries of 0.5.
    weights.insert(weights.end(), expected_ids(*renderer.tokenizer(), {run.piece}).size(), run.weight);
  }
  EXPECT_EQ(decode(*renderer.tokenizer(), example.input_token_spans), joined(pieces));
  EXPECT_EQ(ids_of(example.input_token_spans), expected_ids(*renderer.tokenizer(), pieces));
  EXPECT_EQ(example.per_token_loss_weight_unshifted, weights);
}

// Uses EXPECT because ASSERT cannot return from a function with a result. The error is read only
// when the expectation fails, and the caller then gets an empty list, which its own size check
// catches.
std::vector<spans::TrainingExample> sft(const QwenRenderer& renderer, const Msgs& messages) {
  auto examples = renderer.render_for_sft(messages);
  EXPECT_TRUE(examples.has_value()) << examples.error().to_string();
  return examples ? std::move(*examples) : std::vector<spans::TrainingExample>{};
}

// In this mode the prompt stops after the assistant header, so the empty think block is something
// the model must produce and weighs 1 like the answer.
TEST(QwenSft, Qwen3DefaultTrainsTheFullReasoningBlock) {
  auto q3 = make_renderer(D::kQwen3, Mode::kEnabled);
  auto examples = sft(*q3, {user("Hi"), answer("Hello")});
  ASSERT_EQ(examples.size(), 1u);
  expect_example(*q3, examples[0],
                 {{"<|im_start|>", 0}, {"user\n", 0}, {"Hi", 0}, {"<|im_end|>", 0}, {"\n", 0},
                  {"<|im_start|>assistant\n", 0}, {"<think>", 1}, {"\n\n", 1}, {"</think>", 1}, {"\n\n", 1},
                  {"Hello", 1}, {"<|im_end|>", 1}});
}

// The end marker of a turn takes the weight of an explicit end message, here 0.2, and otherwise
// that of the answer before it, here 0.5.
TEST(QwenSft, EndMarkerWeight) {
  auto q35 = make_renderer(D::kQwen35, Mode::kOpened);
  auto with_end = sft(*q35, {user("u"), answer("a", 0.5), end_sampling(0.2)});
  ASSERT_EQ(with_end.size(), 1u);
  EXPECT_EQ(with_end[0].per_token_loss_weight_unshifted.back(), 0.2f);
  auto without_end = sft(*q35, {user("u"), answer("a", 0.5)});
  ASSERT_EQ(without_end.size(), 1u);
  EXPECT_EQ(without_end[0].per_token_loss_weight_unshifted.back(), 0.5f);
  // The two newlines of the empty think block are separate runs: the first belongs to the opened
  // prompt and weighs 0, the second is produced by the model and weighs 0.5.
  expect_example(*q35, without_end[0],
                 {{"<|im_start|>user\nu", 0}, {"<|im_end|>", 0}, {"\n", 0}, {"<|im_start|>assistant\n", 0},
                  {"<think>", 0}, {"\n", 0}, {"\n", 0.5}, {"</think>", 0.5}, {"\n\n", 0.5}, {"a", 0.5},
                  {"<|im_end|>", 0.5}});
  // An end marker right after a user turn is a turn of its own and renders nothing.
  auto lone_end = q35->render_conversation(Msgs{user("u"), end_sampling()});
  ASSERT_TRUE(lone_end.has_value());
  EXPECT_EQ(decode(*q35->tokenizer(), *lone_end), "<|im_start|>user\nu<|im_end|>");
}

// With stripping, a past turn loses its reasoning, so one token sequence cannot train both turns.
// The first example trains r1 and m1; the second shows the first turn as m1 alone, at weight 0,
// and trains r2 and m2.
TEST(QwenSft, StrippingGivesOneExamplePerTrainedTurn) {
  auto q35 = make_renderer(D::kQwen35, Mode::kOpened, true);
  auto examples = sft(*q35, {user("u1"), thinking("r1"), answer("m1"), user("u2"), thinking("r2"), answer("m2")});
  ASSERT_EQ(examples.size(), 2u);
  expect_example(*q35, examples[1],
                 {{"<|im_start|>user\nu1", 0}, {"<|im_end|>", 0}, {"\n", 0},
                  {"<|im_start|>assistant\nm1<|im_end|>", 0}, {"\n", 0}, {"<|im_start|>user\nu2", 0},
                  {"<|im_end|>", 0}, {"\n", 0}, {"<|im_start|>assistant\n", 0}, {"<think>", 0}, {"\n", 0},
                  {"r2\n", 1}, {"</think>", 1}, {"\n\n", 1}, {"m2", 1}, {"<|im_end|>", 1}});
  // The first example ends with the first model turn.
  EXPECT_EQ(decode(*q35->tokenizer(), examples[0].input_token_spans),
            "<|im_start|>user\nu1<|im_end|>\n<|im_start|>assistant\n<think>\nr1\n</think>\n\nm1<|im_end|>");

  // The only model turn weighs 0, so there is no target and no example at all.
  EXPECT_TRUE(sft(*q35, {user("u"), answer("a", 0.0)}).empty());
  // A lone end marker of positive weight is a target and trains no token.
  auto lone = sft(*q35, {user("u"), end_sampling(1.0)});
  ASSERT_EQ(lone.size(), 1u);
  // The example exists, yet every weight is 0.
  for (float w : lone[0].per_token_loss_weight_unshifted) EXPECT_EQ(w, 0.0f);
}

// Without stripping, r1 stays in the history of the second example, and the second turn, which has
// no reasoning, still gets an empty think block.
TEST(QwenSft, Qwen38KeepsHistoryReasoningAndRefusesStrictReasoningWhenDisabled) {
  auto q38 = make_renderer(D::kQwen38, Mode::kOpened, false);
  auto examples = sft(*q38, {user("u1"), thinking("r1"), answer("m1"), user("u2"), answer("m2")});
  ASSERT_EQ(examples.size(), 2u);
  EXPECT_EQ(decode(*q38->tokenizer(), examples[1].input_token_spans),
            "<|im_start|>user\nu1<|im_end|>\n<|im_start|>assistant\n<think>\nr1\n</think>\n\nm1<|im_end|>\n"
            "<|im_start|>user\nu2<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\nm2<|im_end|>");

  // The turn being trained may not carry reasoning when thinking is off, since the prompt for it
  // already holds a closed, empty block.
  auto q35_off = make_renderer(D::kQwen35, Mode::kEmptyBlock, false);
  auto refused = q35_off->render_for_sft(Msgs{user("u"), thinking("r"), answer("a")});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "thinking is disabled for this renderer, but the turn being produced carries reasoning");
  // For completion the same turn is not strict and renders its reasoning.
  auto completion = q35_off->render_for_completion(Msgs{user("u"), thinking("r"), answer("a")});
  ASSERT_TRUE(completion.has_value());
  EXPECT_NE(decode(*q35_off->tokenizer(), *completion).find("<think>\nr\n</think>\n\na"), std::string::npos);
}

TEST(QwenSft, WeightsCoverEveryToken) {
  for (D dialect : {D::kQwen3, D::kQwen35, D::kQwen38, D::kNemotron3, D::kNemotron3Ultra}) {
    for (Mode mode : {Mode::kDisabled, Mode::kEnabled, Mode::kOpened, Mode::kEmptyBlock}) {
      // Qwen3 runs in all four modes, the other four dialects only in the opened and empty-block
      // ones. That makes 12 pairs, or 24 renderers with both strip settings.
      if (mode != Mode::kOpened && mode != Mode::kEmptyBlock && dialect != D::kQwen3) continue;
      for (bool strip : {false, true}) {
        auto renderer = make_renderer(dialect, mode, strip);
        auto examples = renderer->render_for_sft(
            Msgs{system("s"), user("u"), answer("a"), call("f", {{"x", "1"}}), result("ok"), answer("b", 0.5)});
        ASSERT_TRUE(examples.has_value()) << examples.error().to_string();
        for (const auto& example : *examples) {
          // Weights are matched to tokens by position, so the counts must agree, also across the
          // tool call, the tool result and the half-weight answer.
          EXPECT_EQ(example.per_token_loss_weight_unshifted.size(), spans::total_token_count(example.input_token_spans));
        }
      }
    }
  }
}

}  // namespace
}  // namespace wkz::qwen
