/*
 * Checks the training examples that render_for_sft builds from a conversation: which token carries
 * which loss weight, and how the token ids relate to those of render_conversation. The tests pass
 * messages through one_example, and weighted_runs then folds the flat ids and their parallel
 * weights into (text, weight) pairs, so an expectation shows both the text and the exact place
 * where the weight changes. The last test takes the failing path, where an invalid tool call gives
 * an error instead of an example.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formats/glm/renderer.h"
#include "glm_test_support.h"

namespace wkz::glm {
namespace {

using namespace testing;

// A render error is recorded as a test failure and a default example comes back, because ASSERT
// macros need a function that returns void and this one returns a value.
spans::TrainingExample one_example(const GlmRenderer& renderer, const std::vector<chat::Message>& messages) {
  auto examples = renderer.render_for_sft(messages);
  EXPECT_TRUE(examples.has_value()) << (examples ? "" : examples.error().to_string());
  if (!examples) return {};
  EXPECT_EQ(examples->size(), 1u);
  return examples->front();
}

// The trained tokens as (text, weight) runs: consecutive tokens of equal
// weight decoded together, context runs (weight 0) included.
std::vector<std::pair<std::string, float>> weighted_runs(const spans::TrainingExample& example) {
  // The lists are parallel: the weight at index i belongs to the id at index i itself, not to a
  // neighbour, so they must be equally long.
  const std::vector<uint32_t> ids = ids_of(example.input_token_spans);
  EXPECT_EQ(ids.size(), example.per_token_loss_weight_unshifted.size());
  std::vector<std::pair<std::string, float>> runs;
  std::vector<uint32_t> run;
  for (size_t i = 0; i < ids.size(); ++i) {
    const float weight = example.per_token_loss_weight_unshifted[i];
    // The open run owns the last entry of `runs`, whose text stays empty until a change of weight
    // closes the run. With weights 0, 0, 1 the first run is decoded at i = 2 from two ids. A NaN
    // equals nothing, itself included, so a NaN token would form a run of its own.
    if (!run.empty() && !(weight == runs.back().second)) {
      runs.back().first = decode_ids(run);
      run.clear();
    }
    if (run.empty()) runs.emplace_back("", weight);
    run.push_back(ids[i]);
  }
  // No change of weight follows the last run, so it is closed here. With no ids at all, `runs`
  // stays empty.
  if (!run.empty()) runs.back().first = decode_ids(run);
  return runs;
}

// None of these messages is given a weight, so the 1.0 seen here is the default for model output.
// The conversation alternates twice between context and sampled text, which makes four runs.
TEST(GlmSftTest, WorkedConversationWeights) {
  const GlmRenderer renderer = make_renderer(GlmVariant::kGlm52, 0, true);
  const std::vector<chat::Message> messages = {declare({tool_spec("W", "w", "{}")}),
                                               system("A"),
                                               user("B"),
                                               thinking("C"),
                                               call("W", {{"k", "\"V\""}}),
                                               tool("D"),
                                               answer(" E ")};
  const spans::TrainingExample example = one_example(renderer, messages);
  const auto runs = weighted_runs(example);
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[0].second, 0.0f);
  // Compares just the end of the context run, so the test does not depend on what is written ahead
  // of the system message.
  EXPECT_TRUE(runs[0].first.ends_with("<|system|>A<|user|>B<|assistant|><think>")) << runs[0].first;
  // The token that ends the model's turn is trained along with it: <|observation|> after the tool
  // call here, <|endoftext|> after the answer below. The JSON string "V" is written without its
  // quotes.
  EXPECT_EQ(runs[1], (std::pair<std::string, float>(
                         "C</think><tool_call>W<arg_key>k</arg_key><arg_value>V</arg_value></tool_call><|observation|>",
                         1.0f)));
  EXPECT_EQ(runs[2], (std::pair<std::string, float>("<tool_response>D</tool_response><|assistant|><think>", 0.0f)));
  // Without a thinking message the sampled part starts at </think>, and " E " loses its outer
  // spaces.
  EXPECT_EQ(runs[3], (std::pair<std::string, float>("</think>E<|endoftext|>", 1.0f)));

  // The prompt tokens agree with render_conversation wherever no weight
  // boundary falls inside a text.
  auto conversation = renderer.render_conversation(messages);
  // The example ends with a closing token that render_conversation does not write, so it is
  // dropped before the ids are compared.
  std::vector<uint32_t> trained = ids_of(example.input_token_spans);
  trained.pop_back();  // <|endoftext|>
  EXPECT_EQ(trained, ids_of(*conversation));
}

// The closing token takes the weight of the answer before it, lowered by a smaller end-of-sampling
// weight: 0.75 with a marker of 0.25 gives 0.25, while 0.5 with a marker of 2.0 stays 0.5.
// Thinking does not count towards it: thinking at 0.5 and an answer at 0.0 leave the closing token
// at 0.0.
TEST(GlmSftTest, ClosingTokenWeights) {
  const GlmRenderer renderer = make_renderer();
  struct Case {
    const char* name;
    std::vector<chat::Message> messages;
    std::vector<std::pair<std::string, float>> tail;  // the last runs
  };
  const std::vector<Case> cases = {
      {"user after an answer carries its weight",
       {user("q"), answer("a", 0.25), user("r")},
       {{"</think>a<|user|>", 0.25f}, {"r", 0.0f}}},
      {"no endoftext when the conversation ends with a user turn",
       {user("q"), answer("a", 0.5), user("r")},
       {{"</think>a<|user|>", 0.5f}, {"r", 0.0f}}},
      {"a lighter end-of-sampling marker lowers the closing token",
       {user("q"), answer("a", 0.75), end_sampling(0.25)},
       {{"</think>a", 0.75f}, {"<|endoftext|>", 0.25f}}},
      {"a heavier marker does not raise it",
       {user("q"), answer("a", 0.5), end_sampling(2.0)},
       {{"</think>a<|endoftext|>", 0.5f}}},
      {"thinking and answer weigh separately",
       {user("q"), thinking("t", 0.5), answer("a", 0.0)},
       {{"[gMASK]<sop><|system|>Reasoning Effort: High<|user|>q<|assistant|><think>", 0.0f}, {"t", 0.5f}, {"</think>a<|endoftext|>", 0.0f}}},
      {"the largest message weight of a turn wins, NaN ignored",
       {user("q"), answer("a", 0.25), answer("b", std::nan("")), answer("c", 0.5)},
       {{"</think>abc<|endoftext|>", 0.5f}}},
      {"a NaN marker weight is ignored",
       {user("q"), answer("a", 0.5), end_sampling(std::nan(""))},
       {{"</think>a<|endoftext|>", 0.5f}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto runs = weighted_runs(one_example(renderer, c.messages));
    // Keeps the iterator arithmetic below inside the vector; a tail longer than `runs` would start
    // before its beginning.
    ASSERT_GE(runs.size(), c.tail.size());
    const std::vector<std::pair<std::string, float>> tail(runs.end() - static_cast<std::ptrdiff_t>(c.tail.size()),
                                                          runs.end());
    // Floats can be compared exactly here because weights such as 0.25, 0.5 and 0.75 have exact
    // binary forms.
    EXPECT_EQ(tail, c.tail);
  }
}

// An empty conversation is no error: it gives one example without tokens. With context alone no
// closing token is added, so the ids equal those of render_conversation.
TEST(GlmSftTest, EmptyAndContextOnlyConversations) {
  const GlmRenderer renderer = make_renderer();
  const spans::TrainingExample empty = one_example(renderer, {});
  EXPECT_TRUE(empty.input_token_spans.empty());
  EXPECT_TRUE(empty.per_token_loss_weight_unshifted.empty());

  const spans::TrainingExample context = one_example(renderer, {system("s"), user("u")});
  for (float weight : context.per_token_loss_weight_unshifted) EXPECT_EQ(weight, 0.0f);
  EXPECT_EQ(ids_of(context.input_token_spans), ids_of(*renderer.render_conversation(Msgs{system("s"), user("u")})));
}

TEST(GlmSftTest, TextsOfDifferentWeightsAreEncodedApart) {
  // "ab" as one text and as "a"+"b" encode differently when the two halves
  // carry different weights; the example keeps the split.
  const GlmRenderer renderer = make_renderer();
  const std::vector<chat::Message> messages = {thinking("hello", 0.5), answer("world", 1.0)};
  const spans::TrainingExample example = one_example(renderer, messages);
  std::vector<uint32_t> expected;
  // Each piece is encoded on its own and the ids are then joined, which puts the token boundaries
  // where the weight changes: 0 for the prefix, 0.5 for "hello", 1.0 for the rest.
  for (std::string_view piece : {"<|assistant|><think>", "hello", "</think>world<|endoftext|>"}) {
    auto ids = ids_with_specials(piece);
    expected.insert(expected.end(), ids.begin(), ids.end());
  }
  EXPECT_EQ(ids_of(example.input_token_spans), expected);
  EXPECT_EQ(example.input_token_spans.size(), 1u) << "spans are coalesced";
}

// The call gives the argument x twice, and this duplicate is what render_for_sft rejects.
TEST(GlmSftTest, ValidationRunsFirst) {
  const GlmRenderer renderer = make_renderer();
  auto examples = renderer.render_for_sft(Msgs{user("q"), call("f", {{"x", "1"}, {"x", "2"}})});
  ASSERT_FALSE(examples.has_value());
  EXPECT_EQ(examples.error().kind(), chat::RenderError::Kind::kEncodingError);
  // render_conversation does not validate.
  EXPECT_TRUE(renderer.render_conversation(Msgs{user("q"), call("f", {{"x", "1"}, {"x", "2"}})}).has_value());
}

}  // namespace
}  // namespace wkz::glm
