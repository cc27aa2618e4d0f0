/*
 * Renders conversations into supervised training examples and checks the token ids together with
 * the loss weight of each token. The first tests write the expected tokens out by hand, one
 * variant at a time, with a weight-0 context followed by a weight-1 run. The later ones generate
 * long agent loops, scatter system messages through them and require the prompts planned by
 * DeepSeekSftHooks to equal prompts rendered whole. Expected tokens come from the tokenizer of the
 * renderer under test, so no id is hard-coded.
 */
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "formats/deepseek/deepseek_test_support.h"
#include "formats/deepseek/renderer.h"
#include "formats/deepseek/training.h"
#include "formats/format_test_support.h"
#include "spans/whole_prompt_hooks.h"

namespace wkz::deepseek {
namespace {

using namespace testing;
using V = DeepSeekVariant;

// The expected example as two piece lists, tokenized separately and then joined. The border
// between them is also where the loss weight must switch from 0 to 1.
struct Expected {
  std::vector<Piece> context;  // weight 0
  std::vector<Piece> run;      // weight 1
};

// Requires that rendering gives exactly one example whose ids are context followed by run. A
// failed ASSERT here leaves this helper and not the calling test, so the variants after it are
// still checked; the trace tells which variant a message belongs to.
void expect_single_example(V variant, const std::vector<Message>& messages, const Expected& expected) {
  SCOPED_TRACE(variant_name(variant));
  const DeepSeekRenderer r = renderer(variant);
  auto examples = r.render_for_sft(messages);
  ASSERT_TRUE(examples.has_value()) << examples.error().to_string();
  ASSERT_EQ(examples->size(), 1u);
  const spans::TrainingExample& example = examples->front();
  const auto ids = span_ids(example.input_token_spans);
  auto want = piece_ids(r.tokenizer(), expected.context);
  // Taken before the run is appended, because afterwards the border between context and run could
  // no longer be read from want.
  const size_t context_size = want.size();
  const auto run = piece_ids(r.tokenizer(), expected.run);
  want.insert(want.end(), run.begin(), run.end());
  EXPECT_EQ(ids, want) << decode_ids(r.tokenizer(), ids) << "\n--- expected ---\n" << decode_ids(r.tokenizer(), want);
  // The second resize fills just the new elements, so the context zeros stay. With 5 context ids
  // and 3 run ids this gives five 0.0 followed by three 1.0. The weights are compared unshifted:
  // entry i belongs to token i itself.
  std::vector<float> weights(context_size, 0.0f);
  weights.resize(want.size(), 1.0f);
  EXPECT_EQ(example.per_token_loss_weight_unshifted, weights);
}

// One conversation through five variants. Three render it with different borders between context
// and run, and two refuse it because they have no form for the thinking message.
TEST(DeepSeekSft, ThinkingThenAnswerPerVariant) {
  const std::vector<Message> conversation = {system("S"), user("U"), thinking("T"), answer("A")};
  const std::vector<Piece> head = {S("begin_of_sentence"), T("S"), S("User"), T("U")};
  // Copies head on each call, so one variant's tail can't end up in the next variant's context.
  auto with = [&](std::vector<Piece> tail) {
    std::vector<Piece> all = head;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  // V3 has its think tags in the same text piece as the reasoning and the answer. Splitting that
  // piece could change the token borders and so the expected ids.
  expect_single_example(V::kV3, conversation,
                        {with({S("Assistant")}), {T("<think>T</think>A"), S("end_of_sentence")}});
  // For R1 the opening tag and the line feed after it belong to the prompt and weigh 0. The
  // closing tag is in the run and is trained.
  expect_single_example(V::kR1, conversation,
                        {with({S("Assistant"), S("<think>"), T("\n")}),
                         {T("T"), S("</think>"), T("A"), S("end_of_sentence")}});
  // As for R1, but with no line feed after the opening tag.
  expect_single_example(V::kV31Thinking, conversation,
                        {with({S("Assistant"), S("<think>")}), {T("T"), S("</think>"), T("A"), S("end_of_sentence")}});
  // The refusal covers the whole conversation: the caller gets an error and no examples, although
  // the answer alone could be rendered. The message text is compared too, so rewording it breaks
  // this test.
  auto v31 = renderer(V::kV31).render_for_sft(conversation);
  ASSERT_FALSE(v31.has_value());
  EXPECT_EQ(v31.error(), chat::RenderError::other("DeepSeek V3.1 non-thinking mode has no reasoning grammar"));
  auto v2 = renderer(V::kV2).render_for_sft(conversation);
  ASSERT_FALSE(v2.has_value());
  EXPECT_EQ(v2.error(),
            chat::RenderError::other("DeepSeek V2 has no typed reasoning grammar; Thinking content is unsupported"));
}

// Pins where the context ends and what the run holds when it starts with thinking, text or a call,
// when it follows a tool result, and when nothing comes before it.
TEST(DeepSeekSft, RunLayouts) {
  // The V3 form of call("f"): a type word, the separator, then name and arguments in a json fence.
  // The V3.1 case below has the bare name before the separator and the bare arguments after it.
  const std::vector<Piece> fenced = {S("tool_calls_begin"), S("tool_call_begin"), T("function"), S("tool_sep"),
                                     T("f\n```json\n{}\n```"), S("tool_call_end"), S("tool_calls_end"),
                                     S("end_of_sentence")};
  // Takes the first list by value and extends that copy, so fenced and the caller's lists can be
  // used again.
  auto then = [](std::vector<Piece> a, const std::vector<Piece>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The header that ends this context weighs 0. In the text-then-call case a second header stands
  // inside the run, and there it weighs 1 like the tokens around it.
  const std::vector<Piece> v3_context = {S("begin_of_sentence"), S("User"), T("q"), S("Assistant")};
  // V3 thinking before a call: the think text alone, then the call without a header.
  expect_single_example(V::kV3, {user("q"), thinking("t"), call("f")},
                        {v3_context, then({T("<think>t</think>")}, fenced)});
  // V3 text then call: the call gets its own "Assistant".
  expect_single_example(V::kV3, {user("q"), answer("a"), call("f")},
                        {v3_context, then({T("a"), S("end_of_sentence"), S("Assistant")}, fenced)});
  // R1 answer alone: no "</think>" in the run.
  expect_single_example(V::kR1, {user("q"), answer("a")},
                        {{S("begin_of_sentence"), S("User"), T("q"), S("Assistant"), S("<think>"), T("\n")},
                         {T("a"), S("end_of_sentence")}});
  // V3.1 thinking after a tool result: no opening, the think block opens itself.
  expect_single_example(V::kV31Thinking, {user("q"), tool("r"), thinking("t"), call("f")},
                        {{S("begin_of_sentence"), S("User"), T("q"), S("tool_output_begin"), T("r"),
                          S("tool_output_end")},
                         {S("<think>"), T("t"), S("</think>"), S("tool_calls_begin"), S("tool_call_begin"), T("f"),
                          S("tool_sep"), T("{}"), S("tool_call_end"), S("tool_calls_end"), S("end_of_sentence")}});
  // An empty context: the opening for V2, V3 and R1, none for V3.1.
  expect_single_example(V::kV2, {answer("a")},
                        {{S("begin_of_sentence"), T("Assistant:")}, {T(" a"), S("end_of_sentence")}});
  // The end marker adds no second end_of_sentence: the answer and the marker together still end in
  // one stop token.
  expect_single_example(V::kV31, {answer("a"), end_sampling()},
                        {{S("begin_of_sentence")}, {T("a"), S("end_of_sentence")}});
}

// The user message q2 splits the model messages into two runs. V3.1 drops the thinking of the
// earlier turn from history, so the first example, which has t1, is no prefix of the second and
// both are kept. Compare the V3 case in the next test, where the examples merge.
TEST(DeepSeekSft, LaterRunSeesTheEarlierTurnAsHistory) {
  const DeepSeekRenderer r = renderer(V::kV31Thinking);
  const std::vector<Message> conversation = {user("q"), thinking("t1"), call("f"), tool("r"), user("q2"),
                                             thinking("t2"), answer("a")};
  auto examples = r.render_for_sft(conversation);
  ASSERT_TRUE(examples.has_value()) << examples.error().to_string();
  ASSERT_EQ(examples->size(), 2u);
  // Examples come in conversation order, so the last one is the run that answers q2.
  const auto second = span_ids(examples->back().input_token_spans);
  // In the second prompt the first turn has "Assistant", "</think>" and no thinking.
  EXPECT_EQ(second, piece_ids(r.tokenizer(), {S("begin_of_sentence"), S("User"), T("q"), S("Assistant"),
                                               S("</think>"), S("tool_calls_begin"), S("tool_call_begin"), T("f"),
                                               S("tool_sep"), T("{}"), S("tool_call_end"), S("tool_calls_end"),
                                               S("end_of_sentence"), S("tool_output_begin"), T("r"),
                                               S("tool_output_end"), S("User"), T("q2"), S("Assistant"), S("<think>"),
                                               T("t2"), S("</think>"), T("a"), S("end_of_sentence")}));
  // The opening is still emitted when a system message and an end marker follow the user message.
  // A prompt that ends in a tool result has none, and neither has an empty one.
  EXPECT_TRUE(training_opening_emitted(V::kV31Thinking, std::vector<Message>{user("q"), system("s"), end_sampling()}));
  EXPECT_FALSE(training_opening_emitted(V::kV31Thinking, std::vector<Message>{user("q"), tool("r")}));
  EXPECT_FALSE(training_opening_emitted(V::kV31Thinking, {}));
}

// A weight on the end marker applies to the stop token alone, so a stop can be left untrained
// while the answer before it is trained.
TEST(DeepSeekSft, EndOfSamplingWeightsTheStopToken) {
  const DeepSeekRenderer r = renderer(V::kV3);
  auto examples = r.render_for_sft(std::vector<Message>{user("q"), answer("a"), end_sampling(0.0)});
  ASSERT_TRUE(examples.has_value());
  ASSERT_EQ(examples->size(), 1u);
  const auto& weights = examples->front().per_token_loss_weight_unshifted;
  // Guards the index below: size() - 2 is unsigned and would wrap around on a shorter vector.
  ASSERT_GE(weights.size(), 2u);
  EXPECT_EQ(weights.back(), 0.0f);
  EXPECT_EQ(weights[weights.size() - 2], 1.0f);

  // Two runs give two examples; the first is a prefix of the second and is
  // merged into it, keeping its trained tokens.
  auto two = r.render_for_sft(std::vector<Message>{user("q"), answer("a", 1.0), user("q2"), answer("b", 2.0)});
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->size(), 1u);
  // Counts weights equal to exactly 1.0f. The expected number covers both answers with their stop
  // tokens, so "b", given as 2.0, must also come out as 1.0f in this vector.
  size_t trained = 0;
  for (float w : two->front().per_token_loss_weight_unshifted) trained += w == 1.0f;
  EXPECT_EQ(trained, piece_ids(r.tokenizer(), {T("a"), S("end_of_sentence"), T("b"), S("end_of_sentence")}).size());
}

TEST(DeepSeekSft, EndOfSamplingAloneOpensAnEmptyAction) {
  // Under the default trainable rule a model end marker after a user message
  // is an action of its own; it renders no tokens.
  for (V variant : {V::kV2, V::kV3, V::kR1, V::kV31, V::kV31Thinking}) {
    auto examples = renderer(variant).render_for_sft(std::vector<Message>{user("q"), end_sampling()});
    ASSERT_TRUE(examples.has_value()) << variant_name(variant) << " " << examples.error().to_string();
    ASSERT_EQ(examples->size(), 1u);
    // The example exists but trains nothing, as its tokens are all context.
    for (float w : examples->front().per_token_loss_weight_unshifted) EXPECT_EQ(w, 0.0f);
  }
  // With weight 0 the marker isn't trainable and opens no action. That is a success with an empty
  // list, not an error.
  auto none = renderer(V::kV3).render_for_sft(std::vector<Message>{user("q"), end_sampling(0.0)});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

using Msgs = std::vector<Message>;

// One request, `rounds` rounds of (thinking when `think`, lookup call,
// result) and an answer; round i's model messages weigh weights[i % size]
// (nullopt: the default).
Msgs loop(size_t rounds, bool think, size_t first = 0, std::vector<std::optional<double>> weights = {std::nullopt}) {
  // The result has 1 + 3 * rounds + 2 messages with thinking and 1 + 2 * rounds + 1 without;
  // with_reminders relies on these shapes. A different first gives joined loops different texts.
  Msgs messages = {user("request " + std::to_string(first))};
  for (size_t i = first; i < first + rounds; ++i) {
    // Indexed by the absolute round number, so first also shifts the weights. With first = 6 and
    // weights {2.0, 0.0}, round 6 gets 2.0 and round 7 gets 0.0.
    const std::optional<double> weight = weights[i % weights.size()];
    if (think) messages.push_back(thinking("step " + std::to_string(i), weight));
    Message lookup = call("lookup", {{"q", std::to_string(i)}});
    // Tests whether a weight is present, not its value, so 0.0 and -0.0 are set as well. With
    // nullopt the message keeps the metadata that call gave it.
    if (weight) lookup.message_metadata = chat::MessageMetadata::training(*weight, false);
    messages.push_back(std::move(lookup));
    messages.push_back(tool("result " + std::to_string(i)));
  }
  // The closing messages get no explicit weight, so they fall under the default rule even when the
  // rounds weigh 0.
  if (think) messages.push_back(thinking("done"));
  messages.push_back(answer("answer " + std::to_string(first)));
  return messages;
}

// `messages` with a system message after every `every` rounds of `per_round`
// messages that follow the request.
Msgs with_reminders(Msgs messages, size_t every, size_t per_round, const std::string& text = "Reminder ") {
  // Takes off the request and the answer; the closing thinking, if there is one, is lost in the
  // division. For loop(12, true) that is (39 - 2) / 3 = 12, and for loop(12, false) it is (26 - 2)
  // / 2 = 12.
  const size_t rounds = (messages.size() - 2) / per_round;
  // Starts at the largest multiple of every below rounds, so no reminder follows the last round:
  // 12 rounds with every = 3 give i = 9, 6, 3. Going backwards keeps the smaller insert positions
  // valid. The arithmetic is unsigned, so rounds must be at least 1 and every must not be 0.
  for (size_t i = (rounds - 1) / every * every; i >= every; i -= every) {
    // The 1 skips the request. For i = 9 and three messages per round the index is 28, and with
    // every = 3 the text is "Reminder 3.".
    messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(1 + i * per_round),
                    system(text + std::to_string(i / every) + "."));
  }
  return messages;
}

using format_testing::inserted;
using format_testing::joined;

// A tool declaration placed inside the conversation. Both table cases that use it expect rendering
// to fail.
Message declared(AuthorKind author) {
  return message(author, chat::ToolDeclareJson{{format_testing::tool_spec("lookup", "", "{}")}});
}

// Prompts planned from spans rendered once give the examples of prompts
// rendered whole, to the token and to the weight's bits, wherever system
// messages stand (V3.1 gathers them all ahead of the prompt; the others
// write them in place), failures included.
TEST(DeepSeekSft, PlannedPromptsMatchWholePrompts) {
  // Each builder is told whether to add thinking. The name does more than label the case: the
  // ending "(refused)" tells the loop below to expect a failure.
  const std::vector<std::pair<std::string, std::function<Msgs(bool)>>> table = {
      {"agent loop", [](bool think) { return loop(6, think); }},
      {"system message first", [](bool think) { return joined({{system("be brief")}, loop(6, think)}); }},
      {"a reminder every 3 rounds",
       [](bool think) { return with_reminders(loop(12, think), 3, think ? 3 : 2); }},
      {"reminders that encode on into the next one",
       // A text ending in "." or blanks encodes otherwise once a blank line
       // follows it.
       [](bool think) { return with_reminders(loop(10, think), 2, think ? 3 : 2, "Note   "); }},
      {"system messages side by side and at the end",
       [](bool think) {
         return joined({{system("a"), system("b")}, loop(3, think), {system("c"), system(""), system("d ")},
                        loop(3, think, 3), {system("e")}});
       }},
      {"system message between two calls",
       [](bool think) {
         return inserted(joined({{user("q")}, {call("f"), call("g"), tool("r"), answer("a")}, loop(2, think)}), 2,
                         system("between"));
       }},
      {"system message before any user",
       [](bool think) { return joined({{system("s"), answer("hi"), system("t")}, loop(3, think)}); }},
      {"weights 0, -0.0 and others between reminders",
       [](bool think) {
         // 0.0 and -0.0 compare equal as numbers but differ in their bits, so this case catches a
         // planned path that loses the sign. Rounds 0 to 5 weigh 1.0, 0.0, -0.0, 0.5, 1.0, 0.0.
         return with_reminders(joined({loop(6, think, 0, {1.0, 0.0, -0.0, 0.5}), loop(5, think, 6, {2.0, 0.0})}), 2,
                               think ? 3 : 2);
       }},
      {"a stretch with nothing trained",
       [](bool think) {
         return joined({{system("s")}, loop(3, think, 0, {0.0}), {system("t")}, loop(3, think, 3)});
       }},
      {"end of sampling markers",
       [](bool think) {
         return joined({{user("q"), answer("a"), end_sampling(-0.0), system("s"), user("q2"), answer("b"),
                         end_sampling(0.5), system("t")},
                        loop(2, think)});
       }},
      {"tools declared (refused)",
       [](bool think) {
         // Index 5 lies before the first reminder with and without thinking, so system messages
         // still follow the declaration.
         return inserted(with_reminders(loop(6, think), 2, think ? 3 : 2), 5, declared(AuthorKind::kSystem));
       }},
      {"tools declared by the user after the last reminder (refused)",
       [](bool think) {
         return joined({with_reminders(loop(6, think), 2, think ? 3 : 2), {declared(AuthorKind::kUser), answer("x")}});
       }},
  };
  for (V variant : {V::kV3, V::kR1, V::kV31, V::kV31Thinking}) {
    SCOPED_TRACE(variant_name(variant));
    const DeepSeekRenderer r = renderer(variant);
    for (const auto& [name, build] : table) {
      SCOPED_TRACE(name);
      // Thinking is left out for plain V3.1, which refuses thinking content; with it each case
      // would end in that error instead of testing its own layout.
      const Msgs messages = build(variant != V::kV31);
      DeepSeekSftHooks hooks(r, messages);
      // An empty string means no difference; otherwise the text describes the mismatch and shows
      // up in the test output.
      EXPECT_EQ(spans::testing::planned_whole_difference(hooks), "");
      // Needed beside the comparison above: two paths that fail in the same way would agree, so a
      // case that is wrongly refused would go unnoticed.
      EXPECT_EQ(r.render_for_sft(messages).has_value(), !name.ends_with("(refused)"));
    }
  }
}

// Between system messages, as after the last, the prompt before every call of
// a V3.1 agent loop is planned.
TEST(DeepSeekSft, V31PromptsBetweenSystemMessagesArePlanned) {
  for (V variant : {V::kV31, V::kV31Thinking}) {
    SCOPED_TRACE(variant_name(variant));
    const bool think = variant == V::kV31Thinking;
    const Msgs messages = with_reminders(loop(12, think), 3, think ? 3 : 2);
    const DeepSeekRenderer r = renderer(variant);
    DeepSeekSftHooks hooks(r, messages);
    // Asked for the full message count, then used for each shorter prompt in the loop.
    auto planner = hooks.prompt_planner(messages.size());
    ASSERT_NE(planner, nullptr);
    // The prompt consists of the first end messages. Starting at 1 and stopping before size()
    // keeps both messages[end - 1] and messages[end] in range.
    for (size_t end = 1; end < messages.size(); ++end) {
      // Picks prompts that end in a tool result with a model message next. Where a reminder
      // follows the result neither end = result + 1 nor the next one qualifies, so 9 of the 12
      // rounds are checked.
      if (messages[end - 1].author.kind == AuthorKind::kTool && messages[end].author.kind == AuthorKind::kModel) {
        EXPECT_TRUE(planner->plan(end).has_value()) << "prompt of " << end << " messages";
      }
    }
  }
}

}  // namespace
}  // namespace wkz::deepseek
