/*
 * Checks that prompts planned from spans rendered once agree with prompts rendered whole, and that
 * planning also works for prompts ending before a later declaration or system message. Small
 * builders assemble the conversations: loop makes one agent run, joined chains runs, and inserted
 * puts a message between others. Both tests pass such tables through the renderers, two dialects
 * with thinking on and off, and wrap renderer and conversation in V4SftHooks. The table indices
 * count messages, so a change to the shape of loop moves the places where inserted messages land.
 */
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "formats/deepseek/v4_sft_hooks.h"
#include "formats/deepseek/v4_test_support.h"
#include "spans/sft_example.h"
#include "spans/whole_prompt_hooks.h"

namespace wkz::deepseek {
namespace {

using namespace v4_testing;

chat::MessageMetadata weight_of(double weight) { return chat::MessageMetadata::training(weight, false); }

// One request, `rounds` rounds of (thinking, lookup call, result) and an
// answer; round i's model messages weigh weights[i % size] (nullopt: the
// default).
Msgs loop(size_t rounds, size_t first = 0, std::vector<std::optional<double>> weights = {std::nullopt}) {
  // n rounds give 3n + 3 messages. In loop(8) the request is message 0, round i's step, call and
  // result are 1 + 3i, 2 + 3i and 3 + 3i, and the closing pair is 25 and 26.
  Msgs messages = {user("request " + std::to_string(first))};
  for (size_t i = first; i < first + rounds; ++i) {
    // i counts from first, not from 0: loop(5, 6, {2.0, nullopt}) begins with weights[6 % 2],
    // which is 2.0. weights must not be empty, or the remainder divides by zero.
    const std::optional<double> weight = weights[i % weights.size()];
    // The call and its result share this id. Joined loops pass a first that continues the count,
    // so their ids do not collide.
    const std::string id = "lookup:" + std::to_string(i);
    chat::Message step = thinking("step " + std::to_string(i));
    chat::Message lookup = call("lookup", {{"q", "\"" + std::to_string(i) + "\""}}, id);
    if (weight) {
      step.message_metadata = weight_of(*weight);
      lookup.message_metadata = weight_of(*weight);
    }
    messages.push_back(std::move(step));
    messages.push_back(std::move(lookup));
    messages.push_back(tool("result " + std::to_string(i), id));
  }
  // The closing pair carries no metadata, whatever weights holds.
  messages.push_back(thinking("done"));
  messages.push_back(answer("answer " + std::to_string(first)));
  return messages;
}

Msgs joined(std::vector<Msgs> parts) {
  Msgs messages;
  for (Msgs& part : parts) messages.insert(messages.end(), part.begin(), part.end());
  return messages;
}

// The new message ends up at index at, and later ones move up by one. at may equal the size, which
// appends, but must not exceed it.
Msgs inserted(Msgs messages, size_t at, chat::Message message) {
  messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(at), std::move(message));
  return messages;
}

chat::Message declared(std::string name) { return declare({tool_spec(std::move(name), "", R"({"type":"object"})")}); }

std::vector<std::unique_ptr<DeepSeekV4Renderer>> renderers() {
  std::vector<std::unique_ptr<DeepSeekV4Renderer>> all;
  all.push_back(make_v4());
  all.push_back(make_v4(false));
  all.push_back(make_v41());
  all.push_back(make_v41(false));
  return all;
}

std::string label(const DeepSeekV4Renderer& renderer) {
  return std::string(renderer.dialect() == DsmlDialect::kV41 ? "V4.1" : "V4") +
         (renderer.thinking() ? " thinking" : " chat");
}

// Prompts planned from spans rendered once give the examples of prompts
// rendered whole, to the token and to the weight's bits, in both dialects,
// with thinking and without, wherever tools are declared and system messages
// stand.
TEST(V4Sft, PlannedPromptsMatchWholePrompts) {
  // Index 16 after a leading declaration falls between call 4 and its result, while index 13 of a
  // bare loop(8) falls just before step 4. In the weights row, index 10 falls inside round 2,
  // whose weight is -0.0. That value equals 0.0 in a plain comparison, so only its bits tell the
  // two apart.
  const std::vector<std::pair<std::string, Msgs>> table = {
      {"agent loop", joined({{declared("lookup")}, loop(10)})},
      {"tool declared midway", inserted(joined({{declared("lookup")}, loop(10)}), 16, declared("time"))},
      {"first tools declared midway", inserted(loop(8), 13, declared("lookup"))},
      {"tools declared in several places",
       joined({inserted(loop(4), 4, declared("lookup")), {declared("time")}, inserted(loop(5, 4), 7, declared("find")),
               {declare({})}, loop(2, 9)})},
      {"system message, then a tool declared midway",
       joined({{system("be brief"), declared("lookup")}, inserted(loop(8), 13, declared("time"))})},
      {"first system message midway", joined({{declared("lookup")}, loop(4), {system("be brief")}, loop(4, 4)})},
      {"system messages and declarations between loops",
       joined({{system("be brief"), declared("lookup")}, loop(3), {system("be kind"), declared("time")}, loop(3, 3),
               {declared("find")}, loop(2, 6)})},
      {"weights 0, -0.0 and others",
       inserted(joined({{declared("lookup")}, loop(6, 0, {1.0, 0.0, -0.0, 0.5}), loop(5, 6, {2.0, std::nullopt})}),
                10, declared("time"))},
  };
  for (const auto& renderer : renderers()) {
    SCOPED_TRACE(label(*renderer));
    for (const auto& [name, messages] : table) {
      SCOPED_TRACE(name);
      V4SftHooks hooks(*renderer, messages);
      EXPECT_EQ(spans::testing::planned_whole_difference(hooks), "");
    }
  }
}

// The prompt before every call of an agent loop is planned, before a later
// declaration or the first system message as after it.
TEST(V4Sft, PromptsBeforeALaterDeclarationArePlanned) {
  const std::vector<std::pair<std::string, Msgs>> table = {
      {"tool declared midway", inserted(joined({{declared("lookup")}, loop(10)}), 16, declared("time"))},
      {"first tools declared midway", inserted(loop(8), 13, declared("lookup"))},
      {"first system message midway", joined({{declared("lookup")}, loop(4), {system("be brief")}, loop(4, 4)})},
  };
  for (const auto& renderer : renderers()) {
    SCOPED_TRACE(label(*renderer));
    for (const auto& [name, messages] : table) {
      SCOPED_TRACE(name);
      V4SftHooks hooks(*renderer, messages);
      // One planner, made with the full message count, answers for the shorter prompts too, so the
      // later declaration is already in the conversation when an early prompt is planned.
      auto planner = hooks.prompt_planner(messages.size());
      ASSERT_NE(planner, nullptr);
      for (size_t end = 1; end < messages.size(); ++end) {
        // Picks prompts that end in a tool result with a model message next. In the loop(8) row
        // the declaration at 13 follows result 3, so neither end 13 nor end 14 is asked for.
        if (messages[end - 1].author.kind == chat::AuthorKind::kTool &&
            messages[end].author.kind == chat::AuthorKind::kModel) {
          EXPECT_TRUE(planner->plan(end).has_value()) << "prompt of " << end << " messages";
        }
      }
    }
  }
}

}  // namespace
}  // namespace wkz::deepseek
