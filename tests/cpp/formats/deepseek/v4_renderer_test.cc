/*
 * Pins the exact tokens that the V4 and V4.1 renderers produce for conversations. Tests build
 * messages with small helpers, render them, and compare the ids with a layout spelled out as text;
 * the V4.1 layouts reuse the V4 markup after a change of words. The same messages go through
 * several entry points: a whole conversation starts without the beginning-of-sentence token, a
 * completion starts with it and may open the reply, and a next message writes just the new turn.
 * Later tests cover refused input, stop tokens and the weights of training examples.
 */
#include <string>

#include <gtest/gtest.h>

#include "formats/deepseek/v4_test_support.h"

namespace wkz::deepseek {
namespace {

using namespace v4_testing;

// The V4 tools section for one tool, written out independently: "｜DSML｜",
// "<think>" and "</think>" are the special tokens.
std::string v4_tools_section(std::string_view tool_lines) {
  std::string out =
      "## Tools\n\nYou have access to a set of tools to help answer the user's question. You can invoke tools by "
      "writing a \"<｜DSML｜tool_calls>\" block like the following:\n\n"
      "<｜DSML｜tool_calls>\n"
      "<｜DSML｜invoke name=\"$TOOL_NAME\">\n"
      "<｜DSML｜parameter name=\"$PARAMETER_NAME\" string=\"true|false\">$PARAMETER_VALUE</｜DSML｜parameter>\n"
      "...\n"
      "</｜DSML｜invoke>\n"
      "<｜DSML｜invoke name=\"$TOOL_NAME2\">\n"
      "...\n"
      "</｜DSML｜invoke>\n"
      "</｜DSML｜tool_calls>\n\n"
      "String parameters should be specified as is and set `string=\"true\"`. For all other types (numbers, "
      "booleans, arrays, objects), pass the value in JSON format and set `string=\"false\"`.\n\n"
      "If thinking_mode is enabled (triggered by <think>), you MUST output your complete reasoning inside "
      "<think>...</think> BEFORE any tool calls or final response.\n\n"
      "Otherwise, output directly after </think> with tool calls or final response.\n\n"
      "### Available Tool Schemas\n\n";
  // The tool lines go in without a trailing line feed, since the text after them brings its own
  // two. Several tools are joined by one line feed, as ToolDeclarationLines does.
  out += tool_lines;
  out += "\n\nYou MUST strictly follow the above defined tool name and parameter schemas to invoke tool calls.\n";
  return out;
}

// Derives V4.1 markup from V4 markup, so a layout is written once. The search strings leave out
// the angle bracket and slash, so openers and closers both change; "tool_calls" becomes " calls",
// while "invoke" and "parameter" just gain a leading blank.
std::string v41_words(std::string text) {
  for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"｜DSML｜tool_calls", "｜DSML｜ calls"},
                          {"｜DSML｜invoke", "｜DSML｜ invoke"},
                          {"｜DSML｜parameter", "｜DSML｜ parameter"}}) {
    // The replacement differs in length from what it replaces, so the search resumes after the new
    // text, at + to.size(), and not after the old length.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

// The spacing differs on purpose from the compact schema in weather_declaration: the renderer
// rewrites the parameters with a blank after each colon and comma, and this is the rewritten form.
const std::string kWeatherLine =
    R"({"name": "get_weather", "description": "Weather now", "parameters": )"
    R"({"type": "object", "properties": {"city": {"type": "string"}}}})";

chat::Message weather_declaration() {
  return declare({tool_spec("get_weather", "Weather now",
                            R"({"type":"object","properties":{"city":{"type":"string"}}})")});
}

// The two leading line feeds belong to the block itself. They follow whatever was written before,
// such as the closing think tag.
const std::string kWeatherCall =
    "\n\n<｜DSML｜tool_calls>\n<｜DSML｜invoke name=\"get_weather\">\n"
    "<｜DSML｜parameter name=\"city\" string=\"true\">Paris</｜DSML｜parameter>\n</｜DSML｜invoke>\n"
    "</｜DSML｜tool_calls>";

// One full tool round: the question, reasoning with a call, the result, then an answer that has no
// reasoning of its own. Argument values are JSON text, hence the inner quotes around Paris. The
// answer has to stay last, because the V4.1 completion test pops it to end on the tool result.
Msgs worked_conversation() {
  return {system("S"), weather_declaration(), user("Q"),   thinking("R"),
          call("get_weather", {{"city", "\"Paris\""}}),      tool("T"), answer("A")};
}

// Makes an owned string, so that layout pieces can be joined with + to literals and to each other.
std::string str(std::string_view a) { return std::string(a); }

// Compares twice because different token sequences can decode to the same text: a word split into
// two tokens, or a special token spelled out in ordinary ones, would pass the first check.
// Encoding the expected layout and comparing ids catches both. The ASSERTs leave this helper
// alone, so a caller carries on with its next layout.
void expect_layout(const chat::RenderResult<render::SpanList>& rendered, const tokenizers::ChatTokenizer& tokenizer,
                   const std::string& expected) {
  ASSERT_TRUE(rendered) << rendered.error().to_string();
  // The whole layout has to arrive as one span, even for conversations of many messages.
  ASSERT_EQ(rendered->size(), 1u);
  const std::vector<uint32_t> ids = ids_of(*rendered);
  EXPECT_EQ(decode_ids(tokenizer, ids), expected);
  EXPECT_EQ(ids, ids_with_specials(tokenizer, expected)) << "text between special tokens is encoded whole";
}

TEST(DeepSeekV4Renderer, WorkedLayoutsInThinkingAndChatMode) {
  // In thinking mode the reasoning stands between the think tags, and the final answer, having
  // none, gets an empty pair. In chat mode R is dropped and just the closing tag precedes each
  // reply. The tool result is written as a user turn, which is why the tail opens with the user
  // token.
  const Msgs msgs = worked_conversation();
  const std::string head = "S\n\n" + v4_tools_section(kWeatherLine) + str(kUser) + "Q" + str(kAssistant);
  const std::string tail = str(kEos) + str(kUser) + "<tool_result>T</tool_result>" + str(kAssistant);
  expect_layout(make_v4(true)->render_conversation(msgs), *v4_tokenizer(),
                head + "<think>R</think>" + kWeatherCall + tail + "<think></think>A" + str(kEos));
  expect_layout(make_v4(false)->render_conversation(msgs), *v4_tokenizer(),
                head + "</think>" + kWeatherCall + tail + "</think>A" + str(kEos));
}

TEST(DeepSeekV4Renderer, V41CompletionSharesSystemWithTheEffortText) {
  Msgs msgs = worked_conversation();
  // Without the answer the conversation ends on a tool result, which counts as a user turn, so the
  // completion opens an assistant turn and leaves the think tag open. The system token appears
  // once: the effort text comes first and "S" follows under the same token. With no effort passed
  // to make_v41, the value written is 75.
  msgs.pop_back();
  const std::string expected =
      str(kBos) + str(kSystem) +
      "Reasoning Effort: 75 (range 1-100, the higher the value, the more thorough the reasoning)\n\nS\n\n" +
      v41_words(v4_tools_section(kWeatherLine)) + str(kUser) + "Q" + str(kAssistant) + "<think>R</think>" +
      v41_words(kWeatherCall) + str(kEos) + str(kUser) + "<tool_result>T</tool_result>" + str(kAssistant) + "<think>";
  expect_layout(make_v41(true)->render_for_completion(msgs), *v41_tokenizer(), expected);
}

TEST(DeepSeekV4Renderer, EmptyConversations) {
  auto empty = make_v4()->render_conversation(Msgs{});
  ASSERT_TRUE(empty);
  // An empty conversation still yields one span, which holds no tokens.
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_TRUE(ids_of(*empty).empty());

  // The effort text depends on thinking mode in both dialects; in chat mode the same setting
  // leaves just the beginning-of-sentence token. No assistant prefix follows, as there is no user
  // turn to reply to. The V4 text is taken from v4_effort_prompt, so this pins its place in the
  // layout and not its wording.
  const V4EffortSetting max{V4EffortSetting::Kind::kOfficial, 2};
  const std::string beyond = v4_effort_prompt(max);
  expect_layout(make_v4(true, max)->render_for_completion(Msgs{}), *v4_tokenizer(), str(kBos) + beyond);
  expect_layout(make_v4(false, max)->render_for_completion(Msgs{}), *v4_tokenizer(), str(kBos));
  expect_layout(make_v41(true, 20)->render_for_completion(Msgs{}), *v41_tokenizer(),
                str(kBos) + str(kSystem) +
                    "Reasoning Effort: 20 (range 1-100, the higher the value, the more thorough the reasoning)\n\n");
  expect_layout(make_v41(false, 20)->render_for_completion(Msgs{}), *v41_tokenizer(), str(kBos));
}

TEST(DeepSeekV4Renderer, ToolsWithoutSystemOpenTheConversation) {
  // With no system message the tools section keeps the two line feeds that would separate it from
  // the system text. V4.1 also puts the system token in front; V4 writes no token there.
  const Msgs msgs = {weather_declaration(), user("Q")};
  expect_layout(make_v4(false)->render_conversation(msgs), *v4_tokenizer(),
                "\n\n" + v4_tools_section(kWeatherLine) + str(kUser) + "Q");
  expect_layout(make_v41(false)->render_conversation(msgs), *v41_tokenizer(),
                str(kSystem) + "\n\n" + v41_words(v4_tools_section(kWeatherLine)) + str(kUser) + "Q");
  // Thinking-mode completion of V4.1 already wrote "System".
  auto completion = make_v41(true, 50)->render_for_completion(msgs);
  ASSERT_TRUE(completion);
  const std::string text = decode_ids(*v41_tokenizer(), ids_of(*completion));
  EXPECT_EQ(text.find(str(kSystem), 1), text.find(str(kSystem)));
  // Four line feeds meet here: two end the effort text and two open the tools section, with an
  // empty system text between them.
  EXPECT_NE(text.find("reasoning)\n\n\n\n## Tools"), std::string::npos);
}

TEST(DeepSeekV4Renderer, ToolsFollowTheFirstSystemTextWhereverItIs) {
  // The section attaches to "S" although a user message comes first. In V4 the system text follows
  // "Q" with no token or separator, and the answer after it gets neither the assistant token nor a
  // think tag.
  const Msgs msgs = {user("Q"), system("S"), weather_declaration(), answer("A")};
  expect_layout(make_v4(false)->render_conversation(msgs), *v4_tokenizer(),
                str(kUser) + "Q" + "S\n\n" + v4_tools_section(kWeatherLine) + "A" + str(kEos));
}

TEST(DeepSeekV4Renderer, UserAndToolPartsMergeByDialect) {
  struct Case {
    const char* label;
    Msgs msgs;
    std::string v4;
    std::string v41;
  };
  // V4 joins user texts directly whatever their ids, while V4.1 puts a blank line between them
  // once the ids differ. For tool results, V4 wraps each one separately; V4.1 puts two into one
  // wrapper if they share both the call and the message id, and without message ids it keeps them
  // apart. A result and the user text after it share one user turn in both dialects.
  const std::vector<Case> cases = {
      {"users without ids", {user("a"), user("b")}, str(kUser) + "ab", str(kUser) + "ab"},
      {"users with equal ids", {user("a", 7), user("b", 7)}, str(kUser) + "ab", str(kUser) + "ab"},
      {"users with different ids", {user("a", 7), user("b", 8)}, str(kUser) + "ab", str(kUser) + "a\n\nb"},
      {"results of one call in one message",
       {tool("x", "c1", 5), tool("y", "c1", 5)},
       str(kUser) + "<tool_result>x</tool_result>\n\n<tool_result>y</tool_result>",
       str(kUser) + "<tool_result>xy</tool_result>"},
      {"results without message ids",
       {tool("x", "c1"), tool("y", "c1")},
       str(kUser) + "<tool_result>x</tool_result>\n\n<tool_result>y</tool_result>",
       str(kUser) + "<tool_result>x</tool_result>\n\n<tool_result>y</tool_result>"},
      {"user after result", {tool("x"), user("q")}, str(kUser) + "<tool_result>x</tool_result>\n\nq",
       str(kUser) + "<tool_result>x</tool_result>\n\nq"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    expect_layout(make_v4(false)->render_conversation(c.msgs), *v4_tokenizer(), c.v4);
    expect_layout(make_v41(false)->render_conversation(c.msgs), *v41_tokenizer(), c.v41);
  }
}

TEST(DeepSeekV4Renderer, V41PutsToolResultsInCallOrder) {
  // The results arrive as B, A, N around the user text u and hold the first, third and fourth
  // places. Sorted by call, A and N belong to "f" and B to "g", with A before N as in the
  // conversation. Filling those places in turn gives A, u, N, B.
  const Msgs msgs = {user("Q"), call("f", {}, "a"), call("g", {}, "b"), tool("B", "b"), user("u"), tool("A", "a"),
                     tool("N")};
  auto rendered = make_v41(false)->render_conversation(msgs);
  ASSERT_TRUE(rendered);
  const std::string text = decode_ids(*v41_tokenizer(), ids_of(*rendered));
  // Results take the result slots in call order; the user part keeps its place;
  // a result without an id counts as the first call's.
  EXPECT_NE(text.find(str(kUser) + "<tool_result>A</tool_result>\n\nu\n\n<tool_result>N</tool_result>\n\n"
                                   "<tool_result>B</tool_result>"),
            std::string::npos)
      << text;
  // V4 does no such sorting: B stays ahead of u and A.
  auto v4 = make_v4(false)->render_conversation(msgs);
  ASSERT_TRUE(v4);
  EXPECT_NE(decode_ids(*v4_tokenizer(), ids_of(*v4)).find("<tool_result>B</tool_result>\n\nu\n\n<tool_result>A"),
            std::string::npos);
}

TEST(DeepSeekV4Renderer, EndOfSamplingSplitsAssistantTurns) {
  // The mark ends the current assistant turn, so "a" and "b" each get their own end-of-sentence
  // token. The second part has no assistant token, as no user turn precedes it. Directly after a
  // user message, as in the next case, the mark leaves no trace.
  expect_layout(make_v4(false)->render_conversation(Msgs{user("Q"), answer("a"), end_sampling(), answer("b")}),
                *v4_tokenizer(), str(kUser) + "Q" + str(kAssistant) + "</think>a" + str(kEos) + "b" + str(kEos));
  expect_layout(make_v4(false)->render_conversation(Msgs{user("Q"), end_sampling(), answer("b")}), *v4_tokenizer(),
                str(kUser) + "Q" + str(kAssistant) + "</think>b" + str(kEos));
}

TEST(DeepSeekV4Renderer, ReasoningBeforeTheLastUserTurnIsDroppedWithoutTools) {
  // Dropped reasoning leaves the closing tag alone before "a1", not an empty pair: the first turn
  // looks as it would in chat mode, while "r2", after the last user message, is kept in full.
  const Msgs msgs = {user("Q1"), thinking("r1"), answer("a1"), user("Q2"), thinking("r2"), answer("a2")};
  expect_layout(make_v4(true)->render_conversation(msgs), *v4_tokenizer(),
                str(kUser) + "Q1" + str(kAssistant) + "</think>a1" + str(kEos) + str(kUser) + "Q2" +
                    str(kAssistant) + "<think>r2</think>a2" + str(kEos));
  Msgs with_tools = msgs;
  // Declaring a tool is the sole difference from the run above, and it is enough to keep "r1" as
  // well.
  with_tools.insert(with_tools.begin(), weather_declaration());
  auto rendered = make_v4(true)->render_conversation(with_tools);
  ASSERT_TRUE(rendered);
  const std::string text = decode_ids(*v4_tokenizer(), ids_of(*rendered));
  EXPECT_NE(text.find(str(kAssistant) + "<think>r1</think>a1"), std::string::npos);
  EXPECT_NE(text.find(str(kAssistant) + "<think>r2</think>a2"), std::string::npos);
}

TEST(DeepSeekV4Renderer, V41SystemInTheMiddleActsLikeAUserTurn) {
  // In V4.1 the system message becomes the last turn to reply to, so "a" now lies before it and
  // loses its opening think tag, while "b" gets an assistant token and an empty pair. In V4 the
  // last user turn is still "Q": "a" has the empty pair, and "b" follows the system text with just
  // the closing tag.
  const Msgs msgs = {user("Q"), answer("a"), system("S2"), answer("b")};
  expect_layout(make_v41(true)->render_conversation(msgs), *v41_tokenizer(),
                str(kUser) + "Q" + str(kAssistant) + "</think>a" + str(kEos) + str(kSystem) + "S2" +
                    str(kAssistant) + "<think></think>b" + str(kEos));
  expect_layout(make_v4(true)->render_conversation(msgs), *v4_tokenizer(),
                str(kUser) + "Q" + str(kAssistant) + "<think></think>a" + str(kEos) + "S2</think>b" + str(kEos));
  // Ending on the system message shows the same rule for the generation prefix: V4.1 opens a reply
  // after "S2", V4 stops at the text.
  const Msgs ending = {user("Q"), answer("a"), system("S2")};
  expect_layout(make_v41(false)->render_for_completion(ending), *v41_tokenizer(),
                str(kBos) + str(kUser) + "Q" + str(kAssistant) + "</think>a" + str(kEos) + str(kSystem) + "S2" +
                    str(kAssistant) + "</think>");
  expect_layout(make_v4(false)->render_for_completion(ending), *v4_tokenizer(),
                str(kBos) + str(kUser) + "Q" + str(kAssistant) + "</think>a" + str(kEos) + "S2");
}

TEST(DeepSeekV4Renderer, GenerationPrefixOnlyAfterAUserTurn) {
  // After a finished answer the completion stops at its end-of-sentence token and opens no second
  // assistant turn. The second case also shows that the default V4 effort setting writes no effort
  // text, even in thinking mode.
  expect_layout(make_v4(false)->render_for_completion(Msgs{user("Q"), answer("a")}), *v4_tokenizer(),
                str(kBos) + str(kUser) + "Q" + str(kAssistant) + "</think>a" + str(kEos));
  expect_layout(make_v4(true)->render_for_completion(Msgs{user("Q")}), *v4_tokenizer(),
                str(kBos) + str(kUser) + "Q" + str(kAssistant) + "<think>");
}

TEST(DeepSeekV4Renderer, NextMessageRendersTheNewMessagesAlone) {
  // The history is context and not output: neither it nor the beginning-of-sentence token appears.
  // The new user turn still brings the prefix for the reply.
  const Msgs history = {system("S"), user("Q"), answer("a")};
  const Msgs next = {user("Q2")};
  expect_layout(make_v4(true, {V4EffortSetting::Kind::kOfficial, 1})->render_next_message(history, next),
                *v4_tokenizer(), str(kUser) + "Q2" + str(kAssistant) + "<think>");
}

TEST(DeepSeekV4Renderer, ToolCallMarkupTable) {
  struct Case {
    const char* label;
    std::vector<chat::ToolArg> args;
    std::string parameters;
  };
  // Arguments hold JSON text. A string is decoded, so its escaped line feed becomes a real one,
  // and is flagged string="true". Other values, null included, are rewritten in a fixed form: the
  // outer white space goes and one blank follows each comma and colon, so [1,{"k":2}] becomes [1,
  // {"k": 2}]. Arguments keep their stored order and are not sorted by name.
  const std::vector<Case> cases = {
      {"string with escaped line feed", {{"s", R"("a\nb")"}},
       "<｜DSML｜parameter name=\"s\" string=\"true\">a\nb</｜DSML｜parameter>"},
      {"non-string in stable form", {{"n", " [1,{\"k\":2}]\n"}},
       "<｜DSML｜parameter name=\"n\" string=\"false\">[1, {\"k\": 2}]</｜DSML｜parameter>"},
      {"null", {{"z", "null"}}, "<｜DSML｜parameter name=\"z\" string=\"false\">null</｜DSML｜parameter>"},
      {"two arguments in stored order", {{"b", "5"}, {"a", "\"x\""}},
       "<｜DSML｜parameter name=\"b\" string=\"false\">5</｜DSML｜parameter>\n"
       "<｜DSML｜parameter name=\"a\" string=\"true\">x</｜DSML｜parameter>"},
      {"no arguments", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Msgs msgs = {user("Q"), call("f", c.args)};
    // The line feeds around the parameters are fixed, so a call without arguments leaves an empty
    // line inside the invoke.
    const std::string block = "\n\n<｜DSML｜tool_calls>\n<｜DSML｜invoke name=\"f\">\n" + c.parameters +
                              "\n</｜DSML｜invoke>\n</｜DSML｜tool_calls>";
    expect_layout(make_v4(false)->render_conversation(msgs), *v4_tokenizer(),
                  str(kUser) + "Q" + str(kAssistant) + "</think>" + block + str(kEos));
    expect_layout(make_v41(false)->render_conversation(msgs), *v41_tokenizer(),
                  str(kUser) + "Q" + str(kAssistant) + "</think>" + v41_words(block) + str(kEos));
  }
  // Calls that follow each other share one calls block, their invokes separated by a line feed.
  // With no user turn before them, no assistant token is written.
  const Msgs two = {call("f", {}), call("g", {{"x", "1"}})};
  expect_layout(make_v4(false)->render_conversation(two), *v4_tokenizer(),
                "\n\n<｜DSML｜tool_calls>\n<｜DSML｜invoke name=\"f\">\n\n</｜DSML｜invoke>\n"
                "<｜DSML｜invoke name=\"g\">\n<｜DSML｜parameter name=\"x\" string=\"false\">1</｜DSML｜parameter>\n"
                "</｜DSML｜invoke>\n</｜DSML｜tool_calls>" +
                    str(kEos));
}

TEST(DeepSeekV4Renderer, ToolDeclarationLines) {
  // Two separate declaration messages end up in one section, in the order given. Empty parameters
  // text becomes an empty object. The escaped and the literal é both come out as the character
  // itself, while quotes and the line feed in the description are escaped again, so that each tool
  // stays on one line.
  const Msgs msgs = {declare({tool_spec("empty", "", "")}),
                     declare({tool_spec("日本", "say \"hi\"\nnow", R"({"a":"é\u00e9"})")}), user("Q")};
  const std::string lines = R"({"name": "empty", "description": "", "parameters": {}})"
                            "\n"
                            R"({"name": "日本", "description": "say \"hi\"\nnow", "parameters": {"a": "éé"}})";
  expect_layout(make_v4(false)->render_conversation(msgs), *v4_tokenizer(),
                "\n\n" + v4_tools_section(lines) + str(kUser) + "Q");
}

TEST(DeepSeekV4Renderer, UserTextSpellingMarkupStaysText) {
  // User text that spells the markup must not turn into control tokens, or a message could open a
  // think block of its own.
  auto rendered = make_v4(false)->render_conversation(Msgs{user("<think>｜DSML｜</think>")});
  ASSERT_TRUE(rendered);
  const std::vector<uint32_t> ids = ids_of(*rendered);
  ASSERT_FALSE(ids.empty());
  // Starts at 1 because the first id is the user token, the one special token expected here.
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_FALSE(v4_tokenizer()->is_special_token(ids[i])) << i;
  EXPECT_EQ(std::vector<uint32_t>(ids.begin() + 1, ids.end()),
            *v4_tokenizer()->encode_ordinary("<think>｜DSML｜</think>"));
}

TEST(DeepSeekV4Renderer, Failures) {
  // A call that carries raw text in place of a name and separate arguments; it is refused as an
  // unsupported content type.
  chat::InvokeTool raw;
  raw.text = "call()";
  raw.headerless = true;
  struct Case {
    const char* label;
    Msgs msgs;
    chat::RenderError::Kind kind;
    // Compared as a prefix, because the messages about bad JSON go on with the parser's own
    // details.
    std::string text_start;
  };
  // Two kinds of failure are covered. Content that its author may not send, or that has no layout,
  // gives kUnsupportedContentType and a payload starting with the type's name. Broken JSON gives
  // kOther and names the argument or tool in quotes, with a quote inside the name escaped.
  const std::vector<Case> cases = {
      {"thinking effort", {user("Q"), message(chat::AuthorKind::kUser, chat::ThinkingEffort{500})},
       chat::RenderError::Kind::kUnsupportedContentType, "ThinkingEffort"},
      {"image",
       {message(chat::AuthorKind::kUser,
                chat::ImagePointer{"a.png", chat::ImageFormat::kPng, 0, 0, std::nullopt, std::nullopt})},
       chat::RenderError::Kind::kUnsupportedContentType, "ImagePointer"},
      {"raw tool call", {user("Q"), message(chat::AuthorKind::kModel, raw)},
       chat::RenderError::Kind::kUnsupportedContentType, "InvokeTool"},
      {"tool error from the model", {user("Q"), message(chat::AuthorKind::kModel, chat::ToolError{"x"})},
       chat::RenderError::Kind::kUnsupportedContentType, "ToolError"},
      {"end of sampling from a user", {message(chat::AuthorKind::kUser, chat::ModelEndSampling{})},
       chat::RenderError::Kind::kUnsupportedContentType, "ModelEndSampling"},
      {"argument not JSON", {user("Q"), call("f", {{"x", "{oops"}})}, chat::RenderError::Kind::kOther,
       "invalid JSON for DeepSeek V4 tool arg \"x\": "},
      {"parameters not JSON", {declare({tool_spec("t\"n", "", "[1,")}), user("Q")}, chat::RenderError::Kind::kOther,
       "invalid parameters JSON for tool \"t\\\"n\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Both dialects have to fail alike, down to the start of the message.
    for (bool v41 : {false, true}) {
      auto rendered = (v41 ? make_v41() : make_v4())->render_conversation(c.msgs);
      ASSERT_FALSE(rendered);
      EXPECT_EQ(rendered.error().kind(), c.kind);
      EXPECT_TRUE(rendered.error().payload().starts_with(c.text_start)) << rendered.error().payload();
    }
  }
  // V4.1 wording on the V4 vocabulary: "System" is not a token there.
  auto mismatched = DeepSeekV4Renderer::with_dialect(v4_tokenizer(), DsmlDialect::kV41, true, {})
                        ->render_for_completion(Msgs{user("Q")});
  // The conversation has no system message; the token is needed because a V4.1 completion in
  // thinking mode opens with it to carry the effort text.
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().kind(), chat::RenderError::Kind::kEncodingError);
  EXPECT_EQ(mismatched.error().payload(), "Special token not found: System");
}

TEST(DeepSeekV4Renderer, ArgumentTheFormatCannotCarryIsRefusedOnEveryPath) {
  // The strict reading ends a value at the first parameter close and the call
  // at the first invoke close (after a line feed); the V4.1 tags hold a blank.
  struct Case {
    std::string value;
    // Holds the spelling quoted in the error, not the one in the value: the message shows a line
    // feed as a backslash and n, hence the doubled backslash in the second row.
    std::optional<std::string> end;  // V4 spelling; none: carried
    const char* ends = "the value";
  };
  // The carried rows are near misses: an invoke close with no line feed before it, a parameter
  // close lacking its final bracket, and an invoke close whose line feed stays escaped inside a
  // JSON array.
  const Case cases[] = {
      {R"("a</｜DSML｜parameter>b")", "</｜DSML｜parameter>"},
      {R"("a\n</｜DSML｜invoke>b")", "\\n</｜DSML｜invoke>", "the call"},
      {R"({"k": ["a<\/｜DSML｜parameter>"]})", "</｜DSML｜parameter>"},
      // The stable form writes an escaped character as itself.
      {R"({"k": "\u003c/｜DSML｜parameter>"})", "</｜DSML｜parameter>"},
      {R"("a</｜DSML｜invoke>b")", std::nullopt},
      {R"("a</｜DSML｜parameter")", std::nullopt},
      // A line feed in a JSON value's string stays an escape.
      {R"(["\n</｜DSML｜invoke>"])", std::nullopt},
  };
  for (bool v41 : {false, true}) {
    auto renderer = v41 ? make_v41(false) : make_v4(false);
    for (const Case& c : cases) {
      // Value and expected spelling are converted together, so a row collides with the tags of the
      // dialect being tested.
      const std::string value = v41 ? v41_words(c.value) : c.value;
      SCOPED_TRACE(value);
      // A harmless argument comes first, so the error has to pick out the second one by name.
      const chat::Message bad = call("write", {{"ok", "1"}, {"code", value}});
      const Msgs conversation = {user("Q"), bad, tool("r"), answer("done", 0.0)};
      if (!c.end) {
        EXPECT_TRUE(renderer->render_conversation(conversation).has_value());
        EXPECT_TRUE(renderer->render_for_completion(conversation).has_value());
        continue;
      }
      const std::string error = std::string(v41 ? "DeepSeek V4.1" : "DeepSeek V4") +
                                R"( tool call "write" argument "code" holds ")" + (v41 ? v41_words(*c.end) : *c.end) +
                                "\", which this format cannot carry: its parser ends " + c.ends + " there";
      // Generic because the entry points return different result types. Its ASSERT leaves just the
      // lambda, so the remaining paths are still tried.
      const auto refused = [&](const auto& result) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().to_string(), error);
      };
      refused(renderer->render_conversation(conversation));
      refused(renderer->render_for_completion(conversation));
      refused(renderer->render_next_message(Msgs{user("Q")}, Msgs{bad, tool("r")}));
      // Here the call sits in the history, which is not written out, and it is refused all the
      // same.
      refused(renderer->render_next_message(conversation, Msgs{user("Q2")}));
      refused(renderer->render_for_sft(conversation));
    }
  }
}

TEST(DeepSeekV4Renderer, StopTokenAndEffortSupport) {
  auto renderer = make_v4();
  // No phase is passed, and the answer is the end-of-sentence token alone.
  const auto stop = renderer->stop_tokens_for_phase(std::nullopt);
  ASSERT_TRUE(stop);
  EXPECT_EQ(std::get<render::StopTokenIds>(*stop).ids,
            std::vector<uint32_t>{*v4_tokenizer()->encode_special("end_of_sentence")});
  // An effort handed over with the request is refused, although the renderer accepts an effort
  // setting when it is built.
  auto effort = renderer->render_for_completion_with_effort(Msgs{user("Q")}, 0.5);
  ASSERT_FALSE(effort);
  EXPECT_EQ(effort.error().payload(), "thinking effort is not supported by wkz_deepseek::v4::DeepSeekV4Renderer");
}

TEST(DeepSeekV4Renderer, TrainingExamplesRenderTheRunAfterItsPrompt) {
  chat::Message reasoning = thinking("r");
  // The metadata sits on the reasoning alone, yet reasoning and answer form one run and give a
  // single example.
  reasoning.message_metadata = chat::MessageMetadata::training(2.0, false);
  const Msgs msgs = {user("Q"), reasoning, answer("a")};
  auto examples = make_v4(true, {V4EffortSetting::Kind::kOfficial, 1})->render_for_sft(msgs);
  ASSERT_TRUE(examples) << examples.error().to_string();
  ASSERT_EQ(examples->size(), 1u);
  const auto& example = examples->front();
  const std::vector<uint32_t> ids = ids_of(example.input_token_spans);
  // The opening think tag belongs to the prompt, exactly as a completion would leave it, so the
  // trained part begins with the reasoning text and includes the closing tag and the
  // end-of-sentence token.
  const std::string prompt = str(kBos) + v4_effort_prompt({V4EffortSetting::Kind::kOfficial, 1}) + str(kUser) + "Q" +
                             str(kAssistant) + "<think>";
  const std::vector<uint32_t> prompt_ids = ids_with_specials(*v4_tokenizer(), prompt);
  const std::vector<uint32_t> action_ids = ids_with_specials(*v4_tokenizer(), "r</think>a" + str(kEos));
  std::vector<uint32_t> expected = prompt_ids;
  expected.insert(expected.end(), action_ids.begin(), action_ids.end());
  EXPECT_EQ(ids, expected);
  // Must hold before the loop indexes the weights. Weight i belongs to token i itself, so the
  // zeros cover exactly the prompt's length.
  ASSERT_EQ(example.per_token_loss_weight_unshifted.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    // The run's loss weight of 2 only makes it trainable; every action token
    // keeps the default weight.
    EXPECT_EQ(example.per_token_loss_weight_unshifted[i], i < prompt_ids.size() ? 0.0f : 1.0f) << i;
  }
}

}  // namespace
}  // namespace wkz::deepseek
