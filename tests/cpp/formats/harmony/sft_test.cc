// Training examples of the harmony renderer: one example per run of trainable
// model messages, the prompt at weight 0 and every run token at the run's
// weight, examples that are prefixes of later ones merged.

#include <gtest/gtest.h>

#include "formats/harmony/harmony_test_support.h"
#include "formats/harmony/sft_hooks.h"
#include "spans/whole_prompt_hooks.h"

namespace wkz::harmony {
namespace {

using namespace testing;
using chat::Message;

const std::string kSystem =
    "<|start|>system<|message|>You are ChatGPT, a large language model trained by OpenAI.\n"
    "Knowledge cutoff: 2024-06\nCurrent date: 2025-01-31\n\nReasoning: low\n\n"
    "# Valid channels: analysis, commentary, final. Channel must be included for every message.<|end|>";

// An expected example as segments of text (with special-token spellings),
// each with the weight of all its tokens.
struct Segment {
  std::string text;
  float weight;
};

struct Flat {
  std::vector<uint32_t> ids;
  std::vector<float> weights;
  bool operator==(const Flat&) const = default;
};

Flat flatten(const std::vector<Segment>& segments) {
  Flat out;
  for (const Segment& segment : segments) {
    for (uint32_t id : ids_with_specials(segment.text)) {
      out.ids.push_back(id);
      out.weights.push_back(segment.weight);
    }
  }
  return out;
}

std::vector<Flat> examples_of(const std::vector<Message>& messages) {
  auto examples = make_renderer()->render_for_sft(messages);
  EXPECT_TRUE(examples.has_value()) << examples.error().to_string();
  std::vector<Flat> out;
  if (!examples) return out;
  for (const auto& example : *examples) {
    out.push_back({ids_of(example.input_token_spans), example.per_token_loss_weight_unshifted});
    EXPECT_EQ(example.input_token_spans.size(), 1u) << "coalesced into one text span";
  }
  return out;
}

void expect_examples(const std::vector<Message>& messages, const std::vector<std::vector<Segment>>& expected) {
  std::vector<Flat> flat;
  for (const auto& segments : expected) flat.push_back(flatten(segments));
  const std::vector<Flat> got = examples_of(messages);
  ASSERT_EQ(got.size(), flat.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(decode_ids(got[i].ids), decode_ids(flat[i].ids));
    EXPECT_EQ(got[i], flat[i]);
  }
}

TEST(HarmonySft, SingleAnswer) {
  expect_examples({user("Hi"), answer("Hello")},
                  {{{kSystem + "<|start|>user<|message|>Hi<|end|><|start|>assistant", 0.0f},
                    {"<|channel|>final<|message|>Hello<|return|>", 1.0f}}});
}

TEST(HarmonySft, RunKeepsItsThinkingAndTakesItsLargestWeight) {
  expect_examples({user("Hi"), thinking("Greet.", 0.5), answer("Hello", 2.0)},
                  {{{kSystem + "<|start|>user<|message|>Hi<|end|><|start|>assistant", 0.0f},
                    {"<|channel|>analysis<|message|>Greet.<|end|><|start|>assistant<|channel|>final<|message|>Hello"
                     "<|return|>",
                     2.0f}}});
}

TEST(HarmonySft, EndOfSamplingWeights) {
  const std::string prompt = kSystem + "<|start|>user<|message|>Hi<|end|><|start|>assistant";
  // A marker heavier than the messages raises the whole run (the group's
  // largest weight) and its stop token keeps that weight.
  expect_examples({user("Hi"), answer("Hello", 1.0), end_sampling(3.0)},
                  {{{prompt, 0.0f}, {"<|channel|>final<|message|>Hello<|return|>", 3.0f}}});
  // A marker of weight 0 silences only the stop token.
  expect_examples({user("Hi"), answer("Hello", 1.0), end_sampling(0.0)},
                  {{{prompt, 0.0f}, {"<|channel|>final<|message|>Hello", 1.0f}, {"<|return|>", 0.0f}}});
}

TEST(HarmonySft, SeparateAnswersStayTwoExamples) {
  // The first example ends in "return", which the second renders as "end":
  // not a prefix, so both stay.
  const std::string first = kSystem + "<|start|>user<|message|>a<|end|><|start|>assistant";
  expect_examples({user("a"), answer("x", 1.0), user("b"), answer("y", 2.0)},
                  {{{first, 0.0f}, {"<|channel|>final<|message|>x<|return|>", 1.0f}},
                   {{first + "<|channel|>final<|message|>x<|end|><|start|>user<|message|>b<|end|><|start|>assistant",
                     0.0f},
                    {"<|channel|>final<|message|>y<|return|>", 2.0f}}});
}

TEST(HarmonySft, ToolExchangeMergesIntoOneExample) {
  // The call run is a prefix of the answer's example (its thinking is kept in
  // the answer's prompt while the result is pending), so the two merge.
  const std::vector<Message> messages = {user("Weather?"), thinking("Use the tool.", 0.5),
                                         call("get_weather", {{"city", "\"Paris\""}}, std::nullopt, 0.5),
                                         result("get_weather", "sunny"), answer("Sunny.", 2.0)};
  expect_examples(messages,
                  {{{kSystem + "<|start|>user<|message|>Weather?<|end|><|start|>assistant", 0.0f},
                    {"<|channel|>analysis<|message|>Use the tool.<|end|>"
                     "<|start|>assistant to=functions.get_weather<|channel|>commentary json<|message|>"
                     "{\"city\": \"Paris\"}<|call|>",
                     0.5f},
                    {"<|start|>functions.get_weather to=assistant<|channel|>commentary<|message|>\"sunny\"<|end|>"
                     "<|start|>assistant",
                     0.0f},
                    {"<|channel|>final<|message|>Sunny.<|return|>", 2.0f}}});
  // A call as the first part continues the prompt's header with its recipient.
  expect_examples({user("Weather?"), call("f", {}), result("f", "r"), answer("A")},
                  {{{kSystem + "<|start|>user<|message|>Weather?<|end|><|start|>assistant", 0.0f},
                    {" to=functions.f<|channel|>commentary json<|message|>{}<|call|>", 1.0f},
                    {"<|start|>functions.f to=assistant<|channel|>commentary<|message|>\"r\"<|end|><|start|>assistant",
                     0.0f},
                    {"<|channel|>final<|message|>A<|return|>", 1.0f}}});
}

TEST(HarmonySft, UntrainableMessagesSplitOrSkip) {
  EXPECT_TRUE(examples_of({}).empty());
  EXPECT_TRUE(examples_of({user("a"), answer("x", 0.0)}).empty());
  EXPECT_TRUE(examples_of({user("a"), answer("x", 1e-300)}).empty());
  // A weight-0 message between two trainable ones splits them into two runs.
  const auto split = examples_of({user("a"), answer("x", 1.0), thinking("t", 0.0), answer("y", 1.0)});
  EXPECT_EQ(split.size(), 2u);
}

TEST(HarmonySft, InvalidCallFailsBeforeRendering) {
  chat::InvokeTool empty_name;
  auto examples = make_renderer()->render_for_sft(std::vector<Message>{user("a"), message(chat::AuthorKind::kModel, empty_name)});
  ASSERT_FALSE(examples.has_value());
  EXPECT_EQ(examples.error().to_string(),
            "Tokenizer encoding failed: INVALID_ARGUMENT: structured InvokeTool name must not be empty");
}

// Request `first`: rounds of thinking, a tool call (beside a text when
// `beside`) and its result, each round's model messages weighted
// weights[round % size], then thinking and an answer.
std::vector<Message> loop(int rounds, int first = 0, std::vector<std::optional<double>> weights = {std::nullopt},
                          bool beside = false, std::vector<std::optional<double>> markers = {}) {
  std::vector<Message> out{user("request " + std::to_string(first))};
  for (int i = first; i < first + rounds; ++i) {
    const std::optional<double> weight = weights[static_cast<size_t>(i) % weights.size()];
    out.push_back(thinking("step " + std::to_string(i), weight));
    if (beside) out.push_back(answer("checking", weight));
    out.push_back(call("lookup", {{"q", std::to_string(i)}}, std::nullopt, weight));
    if (!markers.empty() && markers[static_cast<size_t>(i) % markers.size()]) {
      out.push_back(end_sampling(markers[static_cast<size_t>(i) % markers.size()]));
    }
    out.push_back(result("lookup", "result " + std::to_string(i)));
  }
  out.push_back(thinking("done"));
  out.push_back(answer("answer " + std::to_string(first)));
  return out;
}

// Prompts planned from spans rendered once give the examples of prompts
// rendered whole, to the token and to the weight's bits.
TEST(HarmonySft, PlannedPromptsMatchWholePrompts) {
  const Message find = declare({{"function", "find", "", R"({"type":"object"})"}}, chat::AuthorKind::kUser);
  const Message time = declare({{"function", "time", "", R"({"type":"object"})"}}, chat::AuthorKind::kModel);
  const std::vector<std::pair<std::string, std::vector<Message>>> table = {
      {"agent loop", loop(12)},
      {"session of requests", joined({loop(3), loop(0, 3), loop(5, 3), loop(1, 8)})},
      {"text beside the calls", joined({loop(4, 0, {std::nullopt}, true), loop(4, 4, {std::nullopt}, true)})},
      {"weights 0, -0.0 and others", joined({loop(6, 0, {1.0, 0.0, -0.0, 0.5}), loop(5, 6, {2.0, 0.0})})},
      {"end-of-sampling markers",
       joined({loop(6, 0, {1.0, 0.5}, false, {std::nullopt, 0.0, -0.0, 3.0}), loop(4, 6, {1.0}, false, {0.0})})},
      {"tools declared in the middle",
       joined({loop(3), {declare({{"function", "lookup", "", R"({"type":"object"})"}}, chat::AuthorKind::kUser)},
               loop(3, 3)})},
      {"tools declared in the middle of loops",
       joined({{declare({{"function", "lookup", "", R"({"type":"object"})"}})}, inserted(loop(8), 13, find), loop(3, 8),
               inserted(inserted(loop(6, 11), 4, time), 12, find)})},
  };
  auto renderer = make_renderer();
  for (const auto& [name, messages] : table) {
    SCOPED_TRACE(name);
    GptOssSftHooks hooks(*renderer, messages);
    auto planned = spans::render_sft_example(hooks);
    auto whole = spans::render_sft_example(spans::testing::WholePromptHooks(hooks));
    ASSERT_TRUE(planned.has_value() && whole.has_value());
    EXPECT_EQ(spans::testing::example_difference(*planned, *whole), "");
  }
}

}  // namespace
}  // namespace wkz::harmony
