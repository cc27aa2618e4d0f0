/*
 * Renders short Kimi conversations for supervised fine-tuning and checks which tokens of each
 * training example carry loss weight, and how much. Most tests pass messages to render_for_sft,
 * turn an example into decoded runs of equal weight with runs_of, and compare them with literal
 * text, so one assertion covers both the template and the places where the weight changes. Other
 * tests cover refusals and the rule for a trainable message. The last one builds long tool loops
 * and compares two ways of producing the same prompts through KimiSftHooks.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "formats/kimi/k2.h"
#include "formats/kimi/kimi_test_support.h"
#include "formats/kimi/sft_hooks.h"
#include "spans/whole_prompt_hooks.h"

namespace wkz::kimi {
namespace {

using namespace testing;
using chat::AuthorKind;
using chat::Message;

struct WeightRun {
  float weight;
  std::string text;
  // Weights are compared exactly, with no tolerance. That holds for the weights expected here,
  // such as 0.5, 2 and 3, which a float represents exactly.
  bool operator==(const WeightRun&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// WeightRun; without it a failed comparison would not print the runs as weight and text.
void PrintTo(const WeightRun& run, std::ostream* os) { *os << "{" << run.weight << ", \"" << run.text << "\"}"; }

// The example as runs of equal weight, each decoded; an image is "<image>"
// repeated once per token.
std::vector<WeightRun> runs_of(const tokenizers::ChatTokenizerHandle& tokenizer, const spans::TrainingExample& example) {
  std::vector<WeightRun> runs;
  std::vector<uint32_t> pending;
  // Counts tokens across all spans, because the weights are one flat array for the whole example
  // and do not restart at a span.
  size_t position = 0;
  auto add = [&](float weight, std::string text) {
    // Runs also merge across span borders, so the border between text and image shows only where
    // the weight changes: weights 0, 0, 2 give two runs. A NaN equals nothing, so it would start a
    // new run at each token.
    if (!runs.empty() && runs.back().weight == weight) {
      runs.back().text += text;
    } else {
      runs.push_back({weight, std::move(text)});
    }
  };
  for (const auto& span : example.input_token_spans) {
    if (const auto* text = std::get_if<spans::EncodedTextTokenSpan>(&span)) {
      // Each id is decoded by itself because the weight may change between any two tokens.
      for (uint32_t id : text->tokens) add(example.per_token_loss_weight_unshifted[position++], decode_ids(tokenizer, {id}));
    } else if (const auto* image = std::get_if<spans::ImageAssetPointerTokenSpan>(&span)) {
      for (uint32_t i = 0; i < image->num_tokens; ++i) add(example.per_token_loss_weight_unshifted[position++], "<image>");
    }
  }
  // Catches weights left over after the last span. It is EXPECT and not ASSERT because ASSERT
  // returns without a value, which a function returning a vector cannot do.
  EXPECT_EQ(position, example.per_token_loss_weight_unshifted.size());
  return runs;
}

// Init-list conversations for render_for_sft.
chat::RenderResult<std::vector<spans::TrainingExample>> sft(const KimiRendererBase& renderer,
                                                            const std::vector<Message>& messages) {
  return renderer.render_for_sft(messages);
}

// The system turn expected in K2 prompts whose conversation has no system message. The K2.5 texts
// expected below start directly with the user turn.
const std::string kDefaultSystem =
    "<|im_system|>system<|im_middle|>You are Kimi, an AI assistant created by Moonshot AI.<|im_end|>";

TEST(KimiSft, K2TrainsOnlyTheLastActionAndOnlyWhenTheModelSpeaksLast) {
  const std::vector<Message> two_answers = {user("q1"), thinking("t1"), answer("a1"), user("q2"), thinking("t2", 2.0),
                                            answer("a2", 0.5)};  // the first message weighs the action
  auto examples = k2(true).render_for_sft(two_answers);
  ASSERT_TRUE(examples.has_value()) << examples.error().to_string();
  ASSERT_EQ(examples->size(), 1u);
  // The first answer is history here: it weighs 0 and its thinking t1 is reduced to an empty
  // block. The last action keeps t2, and the weight 2.0 of that thinking also covers a2, despite
  // its own 0.5, and the closing im_end.
  EXPECT_EQ(runs_of(k2_tokenizer(), examples->front()),
            (std::vector<WeightRun>{{0.0f, kDefaultSystem + "<|im_user|>user<|im_middle|>q1<|im_end|>"
                                                      "<|im_assistant|>assistant<|im_middle|><think></think>a1<|im_end|>"
                                                      "<|im_user|>user<|im_middle|>q2<|im_end|>"
                                                      "<|im_assistant|>assistant<|im_middle|>"},
                              {2.0f, "<think>t2</think>a2<|im_end|>"}}));

  std::vector<Message> ends_with_user = two_answers;
  ends_with_user.push_back(user("q3"));
  // Having nothing to train is a success with an empty list, not an error.
  EXPECT_TRUE(k2().render_for_sft(ends_with_user)->empty());
  EXPECT_TRUE(sft(k2(), {})->empty());
  // K2.5 trains every action of the same conversation.
  EXPECT_EQ(k25().render_for_sft(ends_with_user)->size(), 2u);

  // An untrainable last model message: the last trainable action before it.
  std::vector<Message> zero_last = {user("q"), answer("a"), user("q2"), answer("b", 0.0)};
  auto fallback = k2().render_for_sft(zero_last);
  ASSERT_EQ(fallback->size(), 1u);
  // That the action is the last run also shows where the example stops: q2 and b, had they been
  // rendered, would follow it as a run of weight 0.
  EXPECT_EQ(runs_of(k2_tokenizer(), fallback->front()).back(), (WeightRun{1.0f, "<think></think>a<|im_end|>"}));
}

TEST(KimiSft, ActionsKeepThinkingAndFollowTheGenerationPrefix) {
  struct Case {
    std::string name;
    KimiK25Renderer renderer;
    // The part of the expected prompt after the assistant header. It weighs 0, so the action
    // starts only after it: with thinking on the opening tag is given and t1 is trained, with
    // thinking off the whole empty block is given.
    std::string prompt_tail;
    std::string action;
  };
  // One action made of two assistant turns: the message with product id 4 gets a turn of its own.
  // In the first turn "more" is written before the tool call section, although its message comes
  // after the call.
  const std::vector<Message> messages = {user("q"), thinking("t1"), call("f", {}, "functions.f:0"), answer("more"),
                                         with_product_id(thinking("t2"), 4)};
  const std::string call_text =
      "<|tool_calls_section_begin|><|tool_call_begin|>functions.f:0<|tool_call_argument_begin|>{}<|tool_call_end|>"
      "<|tool_calls_section_end|><|im_end|>";
  const std::vector<Case> cases = {
      {"thinking on, stripped history: the action still thinks", k25(true, true), "<think>",
       "t1</think>more" + call_text + "<|im_assistant|>assistant<|im_middle|><think>t2</think><|im_end|>"},
      {"thinking off: visible content first, later turns with empty blocks", k25(false, true), "<think></think>",
       "more" + call_text + "<|im_assistant|>assistant<|im_middle|><think></think><|im_end|>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto examples = c.renderer.render_for_sft(messages);
    ASSERT_TRUE(examples.has_value()) << examples.error().to_string();
    ASSERT_EQ(examples->size(), 1u);
    // Exactly two runs are expected, so the header and think tags of the second assistant turn are
    // trained like the rest of the action; only the first header belongs to the prompt.
    EXPECT_EQ(runs_of(k25_tokenizer(), examples->front()),
              (std::vector<WeightRun>{{0.0f, "<|im_user|>user<|im_middle|>q<|im_end|><|im_assistant|>assistant<|im_middle|>" +
                                           c.prompt_tail},
                                {1.0f, c.action}}));
  }
}

TEST(KimiSft, WeightsOfAnAction) {
  // One action weighted by its first message; a zero weight splits actions.
  auto split = sft(k25(),
      {user("q"), answer("a", 0.5), answer("b", 2.0), answer("skip", 0.0), answer("c", 3.0)});
  ASSERT_TRUE(split.has_value()) << split.error().to_string();
  ASSERT_EQ(split->size(), 2u);
  // The weights 0.5 and 2.0 do not split "ab": the first one covers both answers. The text starts
  // at the closing think tag because the opening one is already in the prompt.
  EXPECT_EQ(runs_of(k25_tokenizer(), (*split)[0]).back(), (WeightRun{0.5f, "</think>ab<|im_end|>"}));
  EXPECT_EQ(runs_of(k25_tokenizer(), (*split)[1]).back(), (WeightRun{3.0f, "</think>c<|im_end|>"}));

  // The end marker caps the final im_end at its own weight, never raises it.
  struct Case {
    double marker;
    std::vector<WeightRun> action;
  };
  // With the action at 2.0, im_end gets the smaller of 2.0 and the marker. For 5.0 that is 2.0
  // again, so runs_of merges it and a single run is left.
  const std::vector<Case> cases = {
      {0.0, {{2.0f, "<think></think>a"}, {0.0f, "<|im_end|>"}}},
      {5.0, {{2.0f, "<think></think>a<|im_end|>"}}},
      {1.0, {{2.0f, "<think></think>a"}, {1.0f, "<|im_end|>"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.marker);
    auto examples = sft(k2(), {user("q"), answer("a", 2.0), end_sampling(c.marker)});
    ASSERT_TRUE(examples.has_value()) << examples.error().to_string();
    ASSERT_EQ(examples->size(), 1u);
    std::vector<WeightRun> runs = runs_of(k2_tokenizer(), examples->front());
    // Drops the prompt, which is the single run of weight 0 at the front. The im_end of the 0.0
    // case stays a separate run, since the action of weight 2 lies between them.
    runs.erase(runs.begin());
    EXPECT_EQ(runs, c.action);
  }
}

TEST(KimiSft, ImageTokensWeighNothing) {
  auto examples = sft(k25(), {user("q"), answer("see"), image(28, 28, AuthorKind::kModel)});
  ASSERT_TRUE(examples.has_value()) << examples.error().to_string();
  // The 28 by 28 image is expected to take one token. Only that token weighs 0; the media markers
  // around it are text and keep the weight of the action.
  EXPECT_EQ(runs_of(k25_tokenizer(), examples->front()),
            (std::vector<WeightRun>{{0.0f, "<|im_user|>user<|im_middle|>q<|im_end|><|im_assistant|>assistant<|im_middle|>"
                                     "<think>"},
                              {1.0f, "</think>see<|media_begin|>image<|media_content|>"},
                              {0.0f, "<image>"},
                              {1.0f, "<|media_end|><|im_end|>"}}));
}

TEST(KimiSft, InfiniteWeightOverAnImageIsRefusedNotNaN) {
  // 1e39 narrows to float infinity; 0 x infinity on the image token would be NaN.
  for (double weight : {1e39, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(weight);
    Message picture = image(28, 28, AuthorKind::kModel);
    picture.message_metadata = chat::MessageMetadata::training(weight, false);
    auto examples = sft(k25(), {user("q"), picture});
    ASSERT_FALSE(examples.has_value());
    // Messages are counted from 0, so the picture after the user turn is message 1. Both inputs
    // are reported as inf, so the message shows the weight after narrowing.
    EXPECT_EQ(examples.error().to_string(),
              "SFT message 1 has loss weight inf, which gives a token a loss weight that is not a number");
  }
  // Without an image an infinite weight is a weight like any other.
  auto text_only = sft(k25(), {user("q"), answer("a", 1e39)});
  ASSERT_TRUE(text_only.has_value()) << text_only.error().to_string();
  EXPECT_TRUE(std::isinf(text_only->front().per_token_loss_weight_unshifted.back()));
}

TEST(KimiSft, Errors) {
  // An end marker of another author closes the run but is not the model's.
  auto foreign_marker = sft(k25(), {user("q"), answer("a"), end_sampling(std::nullopt, AuthorKind::kUser)});
  ASSERT_FALSE(foreign_marker.has_value());
  EXPECT_EQ(foreign_marker.error().to_string(), "Kimi action contains non-model turn User");
  // Invalid calls are refused before anything is rendered, by both renderers.
  chat::InvokeTool duplicate;
  // The same argument name given twice is what makes this call invalid.
  duplicate.name = "f";
  duplicate.args = {{"x", "1"}, {"x", "2"}};
  duplicate.tool_call_id = "functions.f:0";
  const std::vector<Message> invalid = {user("q"), message(AuthorKind::kModel, duplicate)};
  EXPECT_EQ(k2().render_for_sft(invalid).error().kind(), chat::RenderError::Kind::kEncodingError);
  EXPECT_EQ(k25().render_for_sft(invalid).error().kind(), chat::RenderError::Kind::kEncodingError);
  // K2 validates even when the conversation would give no example.
  std::vector<Message> invalid_then_user = invalid;
  invalid_then_user.push_back(user("more"));
  EXPECT_FALSE(k2().render_for_sft(invalid_then_user).has_value());
  // Render errors of the action reach the caller.
  EXPECT_EQ(sft(k2(), {user("q"), image(28, 28, AuthorKind::kModel)}).error().to_string(),
            "Kimi K2 does not support images");
}

TEST(KimiSft, TrainableRule) {
  auto renderer = k25();
  EXPECT_TRUE(renderer.is_trainable(answer("a")));
  EXPECT_TRUE(renderer.is_trainable(answer("a", 0.1)));
  EXPECT_FALSE(renderer.is_trainable(answer("a", 0.0)));
  // Positive as a double, but far below the smallest float, so it narrows to 0 and counts as no
  // weight.
  EXPECT_FALSE(renderer.is_trainable(answer("a", 1e-300)));
  // NaN differs from 0, so a rule that only compared the weight with 0 for inequality would accept
  // it.
  EXPECT_FALSE(renderer.is_trainable(answer("a", std::nan(""))));
  // A marker has no text to train, so even a weight of 1 does not make it trainable.
  EXPECT_FALSE(renderer.is_trainable(end_sampling(1.0)));
  EXPECT_FALSE(renderer.is_trainable(user("q")));
}

// Request `first`: rounds of thinking, a tool call and its result (an image
// from the tool now and then when `images`), each round's model messages
// weighted weights[round % size], then thinking and an answer.
std::vector<Message> loop(int rounds, int first = 0, std::vector<std::optional<double>> weights = {std::nullopt},
                          bool images = false, std::vector<std::optional<double>> markers = {}) {
  std::vector<Message> out{user("request " + std::to_string(first))};
  if (images) out.push_back(image(280, 140));
  for (int i = first; i < first + rounds; ++i) {
    // Indexed by the absolute round number, not by the position in this request: loop(5, 6, {2.0,
    // 0.0}) starts at round 6 and so with 2.0. The same number goes into the call id, so joined
    // loops need consecutive ranges to keep their ids distinct.
    const std::optional<double> weight = weights[static_cast<size_t>(i) % weights.size()];
    const std::string id = "functions.lookup:" + std::to_string(i);
    out.push_back(thinking("step " + std::to_string(i), weight));
    out.push_back(call("lookup", {{"q", std::to_string(i)}}, id, weight));
    // Tests whether the optional holds a value, not the value itself: a marker of 0.0 is still
    // written, and only nullopt leaves it out.
    if (!markers.empty() && markers[static_cast<size_t>(i) % markers.size()]) {
      out.push_back(end_sampling(markers[static_cast<size_t>(i) % markers.size()]));
    }
    out.push_back(result(std::nullopt, id, "result " + std::to_string(i)));
    if (images && i % 2 == 0) {
      Message picture = image(56, 56, AuthorKind::kTool);
      // The metadata has to exist before the id can be set; sharing the id ties the picture to the
      // same call as the text result.
      picture.message_metadata.emplace();
      picture.message_metadata->tool_call_id = id;
      out.push_back(std::move(picture));
    }
  }
  // These two carry no weight, so every request ends in a trainable action even where its rounds
  // weigh 0. With zero rounds, as in loop(0, 3), only the request and these remain.
  out.push_back(thinking("done"));
  out.push_back(answer("answer " + std::to_string(first)));
  return out;
}

// Prompts planned from spans written once give the examples of prompts
// written whole, to the token and to the weight's bits, with thinking stripped
// from the history or kept, shown or switched off.
TEST(KimiSft, PlannedPromptsMatchWholePrompts) {
  const Message find = declare({{"function", "find", "", R"({"type":"object"})"}}, AuthorKind::kUser);
  const Message time = declare({{"function", "time", "", R"({"type":"object"})"}}, AuthorKind::kModel);
  // Without images or markers a loop is one request and three messages a round, so index 13 in
  // loop(8) is the thinking that opens round 4 (1 + 3 x 4). The -0.0 rows matter because it equals
  // 0.0 in a plain comparison but differs in its bits.
  const std::vector<std::pair<std::string, std::vector<Message>>> table = {
      {"agent loop", loop(12)},
      {"session of requests", joined({loop(3), loop(0, 3), loop(5, 3), loop(1, 8)})},
      {"weights 0, -0.0 and others", joined({loop(6, 0, {1.0, 0.0, -0.0, 0.5}), loop(5, 6, {2.0, 0.0})})},
      {"end-of-sampling markers",
       joined({loop(6, 0, {1.0, 0.5}, false, {std::nullopt, 0.0, -0.0, 3.0}), loop(4, 6, {1.0}, false, {0.0})})},
      {"images", joined({loop(4, 0, {std::nullopt}, true), loop(3, 4, {std::nullopt}, true)})},
      {"tools declared in the middle",
       joined({loop(3), {declare({{"function", "lookup", "", R"({"type":"object"})"}}, AuthorKind::kUser)},
               loop(3, 3)})},
      {"tools declared in the middle of loops",
       joined({{declare({{"function", "lookup", "", R"({"type":"object"})"}})}, inserted(loop(8), 13, find), loop(3, 8),
               inserted(inserted(loop(6, 11), 4, time), 12, find)})},
      {"system message in the middle", joined({loop(3), {system("be brief")}, loop(3, 3)})},
  };
  const KimiK25Renderer renderers[] = {
      k25(), k25(true, false), k25(false, true)};
  for (const KimiK25Renderer& renderer : renderers) {
    for (const auto& [name, messages] : table) {
      SCOPED_TRACE(name);
      KimiSftHooks hooks(renderer, messages, false);
      // The helper returns a description of the difference, so an empty string means both ways
      // agree.
      EXPECT_EQ(spans::testing::planned_whole_difference(hooks), "");
    }
  }
}

}  // namespace
}  // namespace wkz::kimi
