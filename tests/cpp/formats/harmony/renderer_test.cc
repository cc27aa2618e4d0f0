/*
 * Pins the exact Harmony text and token ids that GptOssRenderer gives for settings, message lists
 * and tool data. Most tests build messages with shared helpers and pass them to expect_render,
 * which compares against text with special tokens spelled out; failing input goes through
 * render_error, which hands back the error text. Expected strings start from one of two system
 * messages, depending on whether tools are declared. The remaining tests call the stop tokens, the
 * generation prefix, argument serialization and next-message rendering directly.
 */
#include "formats/harmony/renderer.h"

#include <gtest/gtest.h>

#include "formats/harmony/harmony_test_support.h"

namespace wkz::harmony {
namespace {

using namespace testing;
using chat::AuthorKind;
using chat::Message;

const std::string kSystemLow =
    "<|start|>system<|message|>You are ChatGPT, a large language model trained by OpenAI.\n"
    "Knowledge cutoff: 2024-06\nCurrent date: 2025-01-31\n\nReasoning: low\n\n"
    "# Valid channels: analysis, commentary, final. Channel must be included for every message.<|end|>";
// Used when a tool is declared. It parts from kSystemLow right after "every message.", where a
// line break and the channel rule stand in place of the end token, so kSystemLow is not a prefix
// of it; NextMessageRendering depends on that.
const std::string kSystemLowTools =
    "<|start|>system<|message|>You are ChatGPT, a large language model trained by OpenAI.\n"
    "Knowledge cutoff: 2024-06\nCurrent date: 2025-01-31\n\nReasoning: low\n\n"
    "# Valid channels: analysis, commentary, final. Channel must be included for every message.\n"
    "Calls to these tools must go to the commentary channel: 'functions'.<|end|>";

const std::string kWeatherParameters = R"({"type":"object","properties":{"location":{"type":"string"}}})";
const std::string kWeatherNamespace =
    "## functions\n\nnamespace functions {\n\ntype get_weather = (_: {\nlocation?: string,\n}) => any;\n\n"
    "} // namespace functions";

// Renders `messages` (with the generation prefix when `completion`) and checks
// the ids against `expected`, written with special-token spellings.
void expect_render(const GptOssRenderer& renderer, const std::vector<Message>& messages, const std::string& expected,
                   bool completion = false) {
  auto spans = completion ? renderer.render_for_completion(messages) : renderer.render_conversation(messages);
  // The fatal check leaves this helper before the spans are dereferenced, but it does not end the
  // calling test, so a table loop goes on to its next row.
  ASSERT_TRUE(spans.has_value()) << spans.error().to_string();
  // The decoded text gives a readable difference. The ids are compared as well, since equal text
  // can come from a different token split or from a special token spelled with ordinary tokens.
  EXPECT_EQ(decode(*spans), expected);
  EXPECT_EQ(ids_of(*spans), ids_with_specials(expected));
}

// Expects a failure and returns its text. Fatal gtest assertions need a void function, so on
// unexpected success this returns an empty string instead; the caller's comparison then fails too,
// and error() is not called on a value.
std::string render_error(const std::vector<Message>& messages) {
  auto spans = make_renderer()->render_conversation(messages);
  EXPECT_FALSE(spans.has_value());
  return spans ? std::string() : spans.error().to_string();
}

// With no messages the output is the system message alone. The date is copied without parsing, so
// "yesterday" passes. An absent identity gives the default text, while an empty one stays empty
// and the message then starts with a line break.
TEST(HarmonyRenderer, SystemMessageFromSettings) {
  struct Case {
    HarmonyReasoningEffort effort;
    std::string date;
    std::optional<std::string> identity;
    std::string system_text;
  };
  const std::string rules =
      "# Valid channels: analysis, commentary, final. Channel must be included for every message.";
  const std::vector<Case> cases = {
      {HarmonyReasoningEffort::kLow, "2025-01-31", std::nullopt,
       "You are ChatGPT, a large language model trained by OpenAI.\nKnowledge cutoff: 2024-06\n"
       "Current date: 2025-01-31\n\nReasoning: low\n\n" + rules},
      {HarmonyReasoningEffort::kMedium, "yesterday", "You are Tester.",
       "You are Tester.\nKnowledge cutoff: 2024-06\nCurrent date: yesterday\n\nReasoning: medium\n\n" + rules},
      {HarmonyReasoningEffort::kHigh, "2024-01-01", "",
       "\nKnowledge cutoff: 2024-06\nCurrent date: 2024-01-01\n\nReasoning: high\n\n" + rules},
  };
  for (const Case& c : cases) {
    auto renderer = make_renderer(c.effort, c.date, c.identity);
    expect_render(*renderer, {}, "<|start|>system<|message|>" + c.system_text + "<|end|>");
  }
  EXPECT_EQ(std::string(kDefaultModelIdentity).size(), 58u);
  EXPECT_EQ(std::string(kToolChannelRule).size(), 69u);
}

// Instructions and tools share one developer message ahead of the turns, even when the tools are
// declared after a user turn. The two line breaks after the instructions are written whether or
// not a tools section follows. Declaring a tool also switches the system message to the one with
// the channel rule; empty instructions or an empty tool list change nothing.
TEST(HarmonyRenderer, DeveloperMessageFromInstructionsAndTools) {
  auto renderer = make_renderer();
  const auto weather = tool_spec("get_weather", "", kWeatherParameters);
  struct Case {
    std::string name;
    std::vector<Message> messages;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"instructions alone end with two line breaks",
       {system("Be brief.")},
       kSystemLow + "<|start|>developer<|message|># Instructions\n\nBe brief.\n\n<|end|>"},
      {"empty instructions give no developer message", {system("")}, kSystemLow},
      {"two system messages join",
       {system("A"), system("B")},
       kSystemLow + "<|start|>developer<|message|># Instructions\n\nAB\n\n<|end|>"},
      {"tools alone",
       {declare({weather})},
       kSystemLowTools + "<|start|>developer<|message|># Tools\n\n" + kWeatherNamespace + "<|end|>"},
      {"instructions and tools, tools declared by a user message after a user turn",
       {system("Be brief."), user("Hi"), declare({weather}, AuthorKind::kUser)},
       kSystemLowTools + "<|start|>developer<|message|># Instructions\n\nBe brief.\n\n# Tools\n\n" +
           kWeatherNamespace + "<|end|><|start|>user<|message|>Hi<|end|>"},
      {"an empty tool list declares nothing", {declare({})}, kSystemLow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_render(*renderer, c.messages, c.expected);
  }
}

// Much of the table is about which thinking survives. A final answer drops the thinking up to it,
// so "plan" and "done" vanish once "A" is there. Tool turns after the last answer keep theirs, so
// "t1" and "t2" both appear. Text beside a call goes to commentary and does not count as an
// answer, which is why "Looking." leaves "plan" in place.
TEST(HarmonyRenderer, TurnLayouts) {
  auto renderer = make_renderer();
  struct Case {
    std::string name;
    std::vector<Message> messages;
    std::string expected;  // after the system message
    bool completion = false;
  };
  const std::vector<Case> cases = {
      {"consecutive user messages join without separator",
       {user("a"), user("b")},
       "<|start|>user<|message|>ab<|end|>"},
      {"a model message keeps user messages apart",
       {user("a"), answer("x"), user("b")},
       "<|start|>user<|message|>a<|end|><|start|>assistant<|channel|>final<|message|>x<|end|>"
       "<|start|>user<|message|>b<|end|>"},
      {"generation prefix",
       {user("Hi")},
       "<|start|>user<|message|>Hi<|end|>",
       true},
      {"thinking of the last answer is dropped outside training",
       {user("q"), thinking("hmm"), answer("a")},
       "<|start|>user<|message|>q<|end|><|start|>assistant<|channel|>final<|message|>a<|end|>"},
      {"a turn of thinking alone renders an empty answer",
       {user("q"), thinking("hmm")},
       "<|start|>user<|message|>q<|end|><|start|>assistant<|channel|>final<|message|><|end|>"},
      {"consecutive texts and thinking join",
       {user("q"), thinking("t1"), thinking("t2"), answer("a"), answer("b")},
       "<|start|>user<|message|>q<|end|><|start|>assistant<|channel|>final<|message|>ab<|end|>"},
      {"text beside a tool call goes to commentary; thinking before a pending result is kept",
       {user("q"), thinking("plan"), answer("Looking."), call("get_weather", {{"city", "\"Paris\""}, {"n", "1"}}),
        result("get_weather", "say \"hi\"\nnow\x01")},
       "<|start|>user<|message|>q<|end|>"
       "<|start|>assistant<|channel|>analysis<|message|>plan<|end|>"
       "<|start|>assistant<|channel|>commentary<|message|>Looking.<|end|>"
       "<|start|>assistant to=functions.get_weather<|channel|>commentary json<|message|>"
       "{\"city\": \"Paris\", \"n\": 1}<|call|>"
       "<|start|>functions.get_weather to=assistant<|channel|>commentary<|message|>"
       "\"say \\\"hi\\\"\\nnow\\u0001\"<|end|>",
       true},
      {"a later answer drops the thinking of the tool turn and its own",
       {user("q"), thinking("plan"), call("f", {}), result("f", "r"), thinking("done"), answer("A"), user("next")},
       "<|start|>user<|message|>q<|end|>"
       "<|start|>assistant to=functions.f<|channel|>commentary json<|message|>{}<|call|>"
       "<|start|>functions.f to=assistant<|channel|>commentary<|message|>\"r\"<|end|>"
       "<|start|>assistant<|channel|>final<|message|>A<|end|>"
       "<|start|>user<|message|>next<|end|>"},
      {"tool turns after the last answer keep their thinking",
       {user("q"), answer("A"), user("more"), thinking("t1"), call("f", {}), result("f", "r1"), thinking("t2"),
        call("f", {}), result("f", "r2")},
       "<|start|>user<|message|>q<|end|><|start|>assistant<|channel|>final<|message|>A<|end|>"
       "<|start|>user<|message|>more<|end|>"
       "<|start|>assistant<|channel|>analysis<|message|>t1<|end|>"
       "<|start|>assistant to=functions.f<|channel|>commentary json<|message|>{}<|call|>"
       "<|start|>functions.f to=assistant<|channel|>commentary<|message|>\"r1\"<|end|>"
       "<|start|>assistant<|channel|>analysis<|message|>t2<|end|>"
       "<|start|>assistant to=functions.f<|channel|>commentary json<|message|>{}<|call|>"
       "<|start|>functions.f to=assistant<|channel|>commentary<|message|>\"r2\"<|end|>"},
      {"end-of-sampling markers render nothing; tool errors are tool results",
       {user("q"), call("f", {}), end_sampling(), message(AuthorKind::kTool, chat::ToolError{"boom"})},
       "<|start|>user<|message|>q<|end|>"
       "<|start|>assistant to=functions.f<|channel|>commentary json<|message|>{}<|call|>"
       "<|start|>functions.f to=assistant<|channel|>commentary<|message|>\"boom\"<|end|>"},
      {"non-ASCII text is written as is",
       {user("ça 日本 🙂"), result("f", "é\u2028")},
       "<|start|>user<|message|>ça 日本 🙂<|end|>"
       "<|start|>functions.f to=assistant<|channel|>commentary<|message|>\"é\u2028\"<|end|>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_render(*renderer, c.messages, kSystemLow + c.expected + (c.completion ? "<|start|>assistant" : ""),
                  c.completion);
  }
}

TEST(HarmonyRenderer, ToolResultNames) {
  auto renderer = make_renderer();
  auto with_id = [](Message m, std::string id) {
    chat::MessageMetadata metadata;
    metadata.tool_call_id = std::move(id);
    m.message_metadata = metadata;
    return m;
  };
  const std::string head = kSystemLow + "<|start|>user<|message|>q<|end|>";
  const std::string a_call = "<|start|>assistant to=functions.a<|channel|>commentary json<|message|>{}<|call|>";
  const std::string b_call = "<|start|>assistant to=functions.b<|channel|>commentary json<|message|>{}<|call|>";
  auto result_of = [](std::string name) {
    return "<|start|>functions." + name + " to=assistant<|channel|>commentary<|message|>\"r\"<|end|>";
  };
  // The author name first, then the call id, then the one tool of the last turn.
  expect_render(*renderer, {user("q"), call("a", {}), result("named", "r")}, head + a_call + result_of("named"));
  // The two calls of this turn have different names, so the id decides: id-a selects the earlier
  // call, not the nearest one.
  expect_render(*renderer, {user("q"), call("a", {}, "id-a"), call("b", {}, "id-b"), with_id(result(std::nullopt, "r"), "id-a")},
                head + a_call + b_call + result_of("a"));
  // Two calls to the same tool leave one distinct name, so results without name or id still
  // resolve.
  expect_render(*renderer, {user("q"), call("a", {}), call("a", {}), result(std::nullopt, "r"), result(std::nullopt, "r")},
                head + a_call + a_call + result_of("a") + result_of("a"));
  // An empty author name falls back like an absent one.
  expect_render(*renderer, {user("q"), call("a", {}, "id-a"), with_id(result("", "r"), "id-a")},
                head + a_call + result_of("a"));
  expect_render(*renderer, {user("q"), call("a", {}), result("", "r")}, head + a_call + result_of("a"));

  const std::string unresolved = "Harmony tool result has no resolvable tool name";
  EXPECT_EQ(render_error({user("q"), result(std::nullopt, "r")}), unresolved);
  EXPECT_EQ(render_error({user("q"), call("a", {}), call("b", {}), result(std::nullopt, "r")}), unresolved);
  // The call belongs to an earlier model turn. The last one, after "u", holds just the answer "y",
  // and the lookup does not reach further back.
  EXPECT_EQ(render_error({user("q"), call("a", {}), answer("x"), user("u"), answer("y"), result(std::nullopt, "r")}),
            unresolved);
  // An id that matches no call is an error even though "a" is the only tool of the turn; there is
  // no fallback from a wrong id.
  EXPECT_EQ(render_error({user("q"), call("a", {}, "id-a"), with_id(result(std::nullopt, "r"), "id-z")}), unresolved);
}

// The wording is compared in full, including the printed form of the rejected content and the role
// it stood in. JSON positions count within the single argument or schema text: "{bad" fails at
// column 2, its "b", not at a place in the assembled object.
TEST(HarmonyRenderer, Errors) {
  chat::ImagePointer image;
  image.location = "a.png";
  image.width = 2;
  image.height = 3;
  // Setting `text` and no arguments makes this a text-form call, which the renderer refuses. The
  // quote in the name shows that the error escapes it.
  chat::InvokeTool raw;
  raw.name = "q\"x";
  raw.text = "call";
  struct Case {
    std::vector<Message> messages;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{user("a"), system("late")}, "Harmony takes a system message only as the first message"},
      {{message(AuthorKind::kUser, image)},
       "Unsupported content type: Harmony cannot render ImagePointer(ImagePointer { location: \"a.png\", format: Png, "
       "width: 2, height: 3, override_width: None, override_height: None }) as user text"},
      {{message(AuthorKind::kSystem, chat::Thinking{"t"})},
       "Unsupported content type: Harmony cannot render Thinking(Thinking { text: \"t\" }) as system instructions"},
      {{message(AuthorKind::kTool, chat::Thinking{"t"}, std::nullopt, "f")},
       "Unsupported content type: Harmony cannot render Thinking(Thinking { text: \"t\" }) as tool result"},
      {{message(AuthorKind::kModel, chat::ToolError{"e"})},
       "Unsupported content type: Harmony cannot render ToolError(ToolError { text: \"e\" }) in a model turn"},
      {{message(AuthorKind::kModel, chat::ThinkingEffort{500})},
       "Unsupported content type: Harmony cannot render ThinkingEffort(ThinkingEffort { millieffort: 500 }) in a "
       "model turn"},
      {{message(AuthorKind::kModel, raw)},
       "Unsupported content type: Harmony cannot render text-form tool call \"q\\\"x\""},
      {{call("f", {{"a", "{bad"}})}, "JSON serialization failed: key must be a string at line 1 column 2"},
      {{declare({tool_spec("f", "", "{")})}, "JSON serialization failed: EOF while parsing an object at line 1 column 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_error(c.messages), c.error);

  auto renderer = make_renderer();
  // An empty message list is fine for render_conversation, so the error expected here comes from
  // the effort value, not from the messages.
  auto effort = renderer->render_for_completion_with_effort({}, 0.5);
  ASSERT_FALSE(effort.has_value());
  EXPECT_EQ(effort.error().to_string(), "thinking effort is not supported by wkz_harmony::renderer::GptOssRenderer");
}

TEST(HarmonyRenderer, ConstructionAndEffortNames) {
  // Creation refuses an empty date, so no renderer can write a blank date line.
  auto empty_date = GptOssRenderer::create(harmony_tokenizer(), HarmonyReasoningEffort::kLow, "", std::nullopt);
  ASSERT_FALSE(empty_date.has_value());
  EXPECT_EQ(empty_date.error().to_string(), "Harmony current_date must not be empty");

  for (std::string_view name : {"low", "medium", "high"}) {
    auto effort = reasoning_effort_from_name(name);
    ASSERT_TRUE(effort.has_value());
    EXPECT_EQ(reasoning_effort_name(*effort), name);
  }
  // Matching is exact, with no case folding or trimming. The rejected name is echoed unchanged, so
  // "high " keeps its trailing space in the error.
  for (std::string_view name : {"LOW", "Medium", "", "high "}) {
    auto effort = reasoning_effort_from_name(name);
    ASSERT_FALSE(effort.has_value());
    EXPECT_EQ(effort.error().to_string(), "Harmony reasoning effort must be low, medium, or high; got " + std::string(name));
  }
}

TEST(HarmonyRenderer, StopTokensAndGenerationPrefix) {
  auto renderer = make_renderer();
  // The first comparison looks the ids up by name, the second fixes their numbers: return 200002,
  // call 200012, endoftext 199999. The end token is absent because it also closes analysis
  // messages, and stopping there would cut a turn before its answer.
  EXPECT_EQ(renderer->stop_tokens(),
            render::StopCondition(render::StopTokenIds{{special_id("return"), special_id("call"), special_id("endoftext")}}));
  EXPECT_EQ(renderer->stop_tokens(), render::StopCondition(render::StopTokenIds{{200002, 200012, 199999}}));
  auto prefix = renderer->generation_prefix();
  ASSERT_TRUE(prefix.has_value());
  EXPECT_EQ(ids_of(*prefix), ids_with_specials("<|start|>assistant"));
}

// A repeated argument keeps its first position but takes its last value: b, a, b, c gives b, a, c
// with b equal to 2. Keys stay unique and their order predictable.
TEST(HarmonyRenderer, ToolCallArgumentsAreOneStableObject) {
  chat::InvokeTool tool;
  tool.name = "f";
  tool.args = {{"b", " [1,{\"x\":\"\\u00e9\"}] "}, {"a", "true"}, {"b", "2"}, {"c", "\"s\""}};
  auto text = tool_call_arguments_json(tool);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "{\"b\": 2, \"a\": true, \"c\": \"s\"}");
  tool.args = {{"b", "[1,{\"x\":\"\\u00e9\"}]"}};
  EXPECT_EQ(*tool_call_arguments_json(tool), "{\"b\": [1, {\"x\": \"é\"}]}");
}

TEST(HarmonyRenderer, NextMessageRendering) {
  auto renderer = make_renderer();
  const std::vector<Message> history = {user("q"), answer("a")};
  auto next = renderer->render_next_message(history, std::vector<Message>{user("more")});
  ASSERT_TRUE(next.has_value()) << next.error().to_string();
  EXPECT_EQ(decode(*next), "<|start|>user<|message|>more<|end|><|start|>assistant");
  // New instructions are accepted after history, since the developer message comes behind the
  // system message and leaves that unchanged.
  auto with_instructions = renderer->render_next_message(history, std::vector<Message>{system("I"), user("more")});
  ASSERT_TRUE(with_instructions.has_value());
  EXPECT_EQ(decode(*with_instructions),
            "<|start|>developer<|message|># Instructions\n\nI\n\n<|end|><|start|>user<|message|>more<|end|>"
            "<|start|>assistant");
  // Tools change the system message itself: the channel rule begins where the empty conversation
  // already has its end token. The common beginning no longer matches, so the call fails instead
  // of returning text that starts with a second system message.
  auto with_tools = renderer->render_next_message(
      history, std::vector<Message>{declare({tool_spec("f", "", "{}")}), user("more")});
  ASSERT_FALSE(with_tools.has_value());
  EXPECT_EQ(with_tools.error().to_string(), "next-message rendering does not begin with the empty-conversation envelope");
}

}  // namespace
}  // namespace wkz::harmony
