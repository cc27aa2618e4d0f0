/*
 * Feeds sampled Kimi output to the parser as token ids and compares the updates that come out.
 * Most tests go through a session: parse() pushes one id at a time and describe() turns the
 * updates into short lines, so a whole exchange can be compared as a list of strings. One test
 * drives the bare parser through its phases, where the session's own rule against answers without
 * content does not apply. The round-trip tests let the renderer write the answer and expect the
 * parser to return the same messages. With thinking enabled the parser starts inside the think
 * block, which is why many inputs open with </think>.
 */
#include "formats/kimi/output_parser.h"

#include <gtest/gtest.h>

#include "formats/kimi/kimi_test_support.h"
#include "serde/debug_text.h"

namespace wkz::kimi {
namespace {

using namespace testing;
using chat::AuthorKind;
using chat::Message;
using chat::ParseUpdate;

// One line per update; adjacent streamed pieces of one kind are joined, since
// where the decoder cuts them is not part of the contract.
std::vector<std::string> describe(const render::ParseUpdates& updates) {
  std::vector<std::string> lines;
  // Label of the streamed piece that ended the list, or "" when the last line is something else.
  // It is cleared after "new" and "complete" lines, so a match guarantees that lines.back() is a
  // streamed line that can be extended.
  std::string last_piece_kind;
  for (const ParseUpdate& update : updates) {
    if (update.as_new_message()) {
      lines.push_back("new");
      last_piece_kind.clear();
    } else if (const auto* piece = std::get_if<chat::StreamingContent>(&update.update)) {
      const bool is_thinking = std::holds_alternative<chat::Thinking>(piece->content);
      // The content index is part of the label, so pieces of different contents are never joined,
      // even when they are of the same kind.
      std::string kind = (is_thinking ? "thinking[" : "text[") + std::to_string(piece->content_index) + "] ";
      // A streamed piece is taken to be either Thinking or Text; std::get throws on any other
      // content, which fails the test.
      const std::string& text = is_thinking ? std::get<chat::Thinking>(piece->content).text
                                            : std::get<chat::Text>(piece->content).text;
      if (kind == last_piece_kind) {
        lines.back() += text;
      } else {
        lines.push_back(kind + text);
        last_piece_kind = kind;
      }
    } else {
      const Message& message = std::get<Message>(update.update);
      // These checks run on every complete message passing through here, so the expected lines
      // need not mention author or channel.
      EXPECT_EQ(message.author, chat::Author::of(AuthorKind::kModel));
      EXPECT_EQ(message.channel, "main");
      EXPECT_EQ(message.channel_enum, chat::MessageChannel::kMain);
      std::string line = "complete ";
      if (const auto* text = message.content_if<chat::Text>()) {
        line += "Text " + text->text;
      } else if (const auto* thought = message.content_if<chat::Thinking>()) {
        line += "Thinking " + thought->text;
      } else if (const auto* call = message.content_if<chat::InvokeTool>()) {
        line += "Call " + call->name + " id=" + call->tool_call_id.value_or("-");
        for (const chat::ToolArg& arg : call->args) line += " " + arg.name + "=" + arg.value;
        // A parsed call must be in structured form, with a name and arguments and no raw text.
        EXPECT_FALSE(call->text.has_value());
        EXPECT_FALSE(call->headerless);
      } else if (message.content_kind() == chat::ContentKind::kModelEndSampling) {
        // A sampled <|im_end|> gives a marker without metadata. A marker with metadata is the one
        // added by finish when the stream stops early, as in the row "the stream ends mid-answer".
        line += message.message_metadata ? "End synthetic" : "End";
        if (message.message_metadata) {
          EXPECT_EQ(message.message_metadata->training_metadata, (chat::TrainingMetadata{0.0, true}));
        }
      }
      if (message.content_kind() != chat::ContentKind::kModelEndSampling) {
        EXPECT_FALSE(message.message_metadata.has_value());
      }
      lines.push_back(line);
      last_piece_kind.clear();
    }
  }
  return lines;
}

// The updates gathered before a failure are kept beside its text; an empty failure means that
// everything succeeded.
struct Outcome {
  std::vector<std::string> updates;
  std::string failure;
};

// Pushes the ids of `sampled` (special spellings become special ids) one by
// one through a fresh session, then finishes when asked.
Outcome parse(const KimiRendererBase& renderer, std::string_view sampled, bool finish = true) {
  auto session = renderer.new_parser();
  EXPECT_TRUE(session.has_value());
  // Pushes append to this list, so it holds the updates of the whole run in order.
  render::ParseUpdates out;
  for (uint32_t id : ids_with_specials(renderer.tokenizer(), sampled)) {
    // Pushing a span of one id makes every token boundary a place where the parser has to stop and
    // resume.
    if (auto step = session->push_tokens(std::span<const uint32_t>(&id, 1), out); !step) {
      return {describe(out), step.error().to_string()};
    }
  }
  // With finish off the session is left open, which shows what streaming alone has produced so
  // far.
  if (finish) {
    if (auto step = session->finish(out); !step) return {describe(out), step.error().to_string()};
  }
  return {describe(out), ""};
}

TEST(KimiParser, WorkedExample) {
  Outcome outcome = parse(k2(),
                          "<think>Check the weather.</think>Let me look.<|tool_calls_section_begin|>"
                          "<|tool_call_begin|>functions.get_weather:0<|tool_call_argument_begin|>"
                          "{\"city\": \"Paris\"}<|tool_call_end|><|tool_calls_section_end|><|im_end|>");
  EXPECT_EQ(outcome.failure, "");
  // The opening <think> yields no text. Thinking and text are streamed as contents 0 and 1, while
  // the complete messages follow together after the last streamed piece. The call has no streamed
  // form and appears only as a complete message.
  EXPECT_EQ(outcome.updates,
            (std::vector<std::string>{"new", "thinking[0] Check the weather.", "text[1] Let me look.",
                                      "complete Thinking Check the weather.", "complete Text Let me look.",
                                      "complete Call get_weather id=functions.get_weather:0 city=\"Paris\"",
                                      "complete End"}));
}

TEST(KimiParser, Cases) {
  // The flag chooses a K2.5 renderer with thinking off; the other rows use K2.
  struct Case {
    std::string name;
    bool k25_without_thinking;
    std::string sampled;
    std::vector<std::string> updates;
    std::string failure = "";
  };
  const std::vector<Case> cases = {
      // The parser answers the marker alone (ParserStateMachine); the session
      // refuses an answer without content.
      {"im_end first", false, "<|im_end|>", {}, "Sampling completed without message content"},
      {"thinking off: think tags are text", true, "<think>a</think>b<|im_end|>",
       {"new", "text[0] <think>a</think>b", "complete Text <think>a</think>b", "complete End"}},
      {"thinking never closed stays thinking", false, "t<|tool_calls_section_begin|>x<|im_end|>",
       {"new", "thinking[0] t<|tool_calls_section_begin|>x", "complete Thinking t<|tool_calls_section_begin|>x",
        "complete End"}},
      {"empty think block and empty answer", false, "<think></think><|im_end|>", {"new"},
       "Sampling completed without message content"},
      {"an empty section is no call", false,
       "</think>a<|tool_calls_section_begin|><|tool_calls_section_end|><|im_end|>",
       {"new", "text[1] a", "complete Text a", "complete End"}},
      {"two calls, odd headers kept whole", false,
       "</think><|tool_calls_section_begin|><|tool_call_begin|>lookup<|tool_call_argument_begin|>{}"
       "<|tool_call_end|><|tool_call_begin|>functions.search<|tool_call_argument_begin|> {\"q\":{\"b\":[1, 2.5e0],"
       "\"a\":\"\\u00e9\"}} <|tool_call_end|><|tool_calls_section_end|><|im_end|>",
       {"new", "complete Call lookup id=lookup", "complete Call functions.search id=functions.search q={\"b\":[1,2.5],\"a\":\"é\"}",
        "complete End"}},
      {"text after the section", false,
       "</think><|tool_calls_section_begin|><|tool_call_begin|>f:0<|tool_call_argument_begin|>{}<|tool_call_end|>"
       "<|tool_calls_section_end|>trailing<|im_end|>",
       {"new"}, "Kimi tool section did not close"},
      {"section begun last", false, "</think><|tool_calls_section_begin|><|im_end|>", {"new"},
       "Kimi tool section did not close"},
      {"a line break between calls", false,
       "</think><|tool_calls_section_begin|><|tool_call_begin|>f:0<|tool_call_argument_begin|>{}<|tool_call_end|>\n"
       "<|tool_call_begin|>g:1<|tool_call_argument_begin|>{}<|tool_call_end|><|tool_calls_section_end|><|im_end|>",
       {"new"}, "expected Kimi tool call at token 7"},  // f:0 is three ids,
      {"a call that does not close", false,
       "</think><|tool_calls_section_begin|><|tool_call_begin|>f<|tool_call_argument_begin|>{}"
       "<|tool_calls_section_end|><|im_end|>",
       {"new"}, "Kimi tool call did not close"},
      {"a call without argument delimiter", false,
       "</think><|tool_calls_section_begin|><|tool_call_begin|>f<|tool_call_end|><|tool_calls_section_end|><|im_end|>",
       {"new"}, "Kimi tool call has no argument delimiter"},
      {"array arguments", false,
       "</think><|tool_calls_section_begin|><|tool_call_begin|>f<|tool_call_argument_begin|>[1]<|tool_call_end|>"
       "<|tool_calls_section_end|><|im_end|>",
       {"new"}, "Kimi tool arguments must be a JSON object"},
      {"empty arguments", false,
       "</think><|tool_calls_section_begin|><|tool_call_begin|>f<|tool_call_argument_begin|><|tool_call_end|>"
       "<|tool_calls_section_end|><|im_end|>",
       {"new"}, "invalid Kimi tool arguments: EOF while parsing a value at line 1 column 0"},
      {"an empty header names no function", false,
       "</think><|tool_calls_section_begin|><|tool_call_begin|><|tool_call_argument_begin|>{}<|tool_call_end|>"
       "<|tool_calls_section_end|><|im_end|>",
       {"new"}, "Kimi tool call has no function name"},
      {"a prefixed header with an empty name", false,
       "</think><|tool_calls_section_begin|><|tool_call_begin|>functions.:0<|tool_call_argument_begin|>{}"
       "<|tool_call_end|><|tool_calls_section_end|><|im_end|>",
       {"new"}, "Kimi tool call has no function name"},
      {"repeated argument keys: the last value, at the first position", false,
       "</think><|tool_calls_section_begin|><|tool_call_begin|>f<|tool_call_argument_begin|>{\"a\":1,\"b\":2,\"a\":3}"
       "<|tool_call_end|><|tool_calls_section_end|><|im_end|>",
       {"new", "complete Call f id=f a=3 b=2", "complete End"}},
      {"the stream ends mid-answer", false, "</think>partial", {"new", "text[1] partial", "complete Text partial",
                                                               "complete End synthetic"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome = c.k25_without_thinking ? parse(k25(false), c.sampled) : parse(k2(), c.sampled);
    EXPECT_EQ(outcome.failure, c.failure);
    // On failure the session discards the updates of the failing push.
    if (c.failure.empty() || outcome.updates.size() <= 1) {
      // A failing row is compared when at most one line came out; if more had been streamed before
      // the failure, its error text alone is checked.
      EXPECT_EQ(outcome.updates, c.updates);
    }
  }
}

TEST(KimiParser, NothingStreamedInsideTheToolSection) {
  Outcome outcome = parse(k2(),
                          "</think><|tool_calls_section_begin|><|tool_call_begin|>functions.f:0"
                          "<|tool_call_argument_begin|>{\"x\": 1}<|tool_call_end|><|tool_calls_section_end|>",
                          false);
  // The call is closed and so is its section, yet no complete call is reported, because <|im_end|>
  // has not arrived and finish was not called. A reader of the stream cannot learn of a call
  // before the answer ends.
  EXPECT_EQ(outcome.updates, (std::vector<std::string>{"new"}));
}

TEST(KimiParser, InvalidArgumentsCarryTheirIds) {
  auto session = k2().new_parser();
  // Encoded apart from the header, so the exact ids that the error should carry are known.
  const std::vector<uint32_t> arguments = ids_with_specials(k2_tokenizer(), "{\"a\": nope}");
  std::vector<uint32_t> ids = ids_with_specials(
      k2_tokenizer(), "</think><|tool_calls_section_begin|><|tool_call_begin|>f<|tool_call_argument_begin|>");
  ids.insert(ids.end(), arguments.begin(), arguments.end());
  for (std::string_view name : {"tool_call_end", "tool_calls_section_end", "im_end"}) ids.push_back(special_id(name));
  render::ParseUpdates out;
  auto step = session->push_tokens(ids, out);
  ASSERT_FALSE(step.has_value());
  // In {"a": nope} the n at column 7 could begin null; the o at column 8 cannot continue it, and
  // that is the column reported.
  EXPECT_EQ(step.error().to_string(), "invalid Kimi tool arguments: expected ident at line 1 column 8");
  // The error carries the argument ids alone, without the header before them or the markers after
  // them, though all came in one push.
  EXPECT_EQ(step.error().sampled_tokens, arguments);
}

TEST(KimiParser, ParserStateMachine) {
  // The second argument says whether parsing starts in the thinking phase. This one parser is used
  // for most of the test, so each step depends on the state left by the step before it.
  KimiOutputParser parser(k2_tokenizer(), true);
  render::ParseUpdates out;
  // Complete here means that no message is open, which is also true of a parser that has seen
  // nothing.
  EXPECT_TRUE(parser.is_complete());
  ASSERT_TRUE(parser.push_token(special_id("<think>"), out));
  // The repeated opener is dropped, but a message is open.
  EXPECT_FALSE(parser.is_complete());
  EXPECT_EQ(parser.phase(), KimiParsePhase::kInThinking);
  ASSERT_TRUE(parser.push_token(special_id("</think>"), out));
  EXPECT_EQ(parser.phase(), KimiParsePhase::kInContent);
  ASSERT_TRUE(parser.push_token(special_id("tool_calls_section_begin"), out));
  EXPECT_EQ(parser.phase(), KimiParsePhase::kInToolSection);
  // Resetting in the middle of a tool section drops the open message and returns to the starting
  // phase, which is thinking for this parser.
  parser.reset();
  EXPECT_TRUE(parser.is_complete());
  EXPECT_EQ(parser.phase(), KimiParsePhase::kInThinking);
  // finish with nothing stored emits nothing.
  out.clear();
  // Pushes append to the list, so it is cleared first to show the updates of this step alone.
  ASSERT_TRUE(parser.push_token(special_id("<think>"), out));
  ASSERT_TRUE(parser.finish(out));
  EXPECT_EQ(describe(out), (std::vector<std::string>{"new"}));
  EXPECT_TRUE(parser.is_complete());
  // "im_end" at once: the end marker alone.
  out.clear();
  // The earlier finish closed the message, so this token opens a new one and ends it at once. The
  // bare parser reports that; a session turns the same input into an error.
  ASSERT_TRUE(parser.push_token(special_id("im_end"), out));
  EXPECT_EQ(describe(out), (std::vector<std::string>{"new", "complete End"}));
  EXPECT_TRUE(parser.is_complete());
  // finish after "im_end" has nothing left to say.
  out.clear();
  ASSERT_TRUE(parser.finish(out));
  EXPECT_TRUE(out.empty());
  // With thinking off, parsing starts in the answer and there is no think block to leave.
  KimiOutputParser text_only(k25_tokenizer(), false);
  EXPECT_EQ(text_only.phase(), KimiParsePhase::kInContent);
}

TEST(KimiParser, SplitCharactersStreamWhole) {
  // A character whose bytes span several ids is streamed once it is whole.
  const std::string text = "猫🐈‍⬛ ok";
  // The input has no <think> because parsing already starts in the thinking phase, so the same
  // text is tried first as thinking and then as answer. describe() joins the pieces, so any
  // half-decoded character would show up in the joined line.
  Outcome outcome = parse(k25(), text + "</think>" + text + "<|im_end|>");
  EXPECT_EQ(outcome.failure, "");
  EXPECT_EQ(outcome.updates, (std::vector<std::string>{"new", "thinking[0] " + text, "text[1] " + text,
                                                       "complete Thinking " + text, "complete Text " + text,
                                                       "complete End"}));
}

// Renders a conversation for completion, renders its answer as the action
// that continues the prompt, and parses the action back.
void expect_round_trip(const KimiRendererBase& renderer, const std::vector<Message>& answer_messages) {
  SCOPED_TRACE(renderer.renderer_type_name());
  const std::vector<Message> prompt = {user("What now?")};
  // The prompt is rendered to prove that it can be; its spans are not joined to the action. The
  // parser learns about the prompt through new_parser_for.
  auto prompt_spans = renderer.render_for_completion(prompt);
  ASSERT_TRUE(prompt_spans.has_value());
  auto parts = renderer.render_actions(answer_messages);
  ASSERT_TRUE(parts.has_value()) << parts.error().to_string();
  auto action = renderer.encode_parts(*parts);
  ASSERT_TRUE(action.has_value());
  auto session = renderer.new_parser_for(prompt);
  ASSERT_TRUE(session.has_value());
  auto parsed = render::parse_completed_messages(*session, text_ids(*action));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
  std::vector<Message> expected;
  // The parser puts its messages on the main channel, which the hand-built ones do not name, so
  // the expected copies are given it before comparing.
  for (const Message& m : answer_messages) {
    Message copy = m;
    copy.channel = "main";
    copy.channel_enum = chat::MessageChannel::kMain;
    expected.push_back(std::move(copy));
  }
  // The parser reports the end of the answer as a message of its own, which answer_messages does
  // not hold.
  expected.push_back(chat::end_sampling_message(false));
  EXPECT_EQ(*parsed, expected);

  // The same ids in one push give the same messages.
  auto again = renderer.new_parser_for(prompt);
  // A second session is needed because the first has consumed its answer. Together the two show
  // that the result does not depend on how the ids are cut into pushes.
  render::ParseUpdates out;
  ASSERT_TRUE(again->push_tokens(text_ids(*action), out));
  ASSERT_TRUE(again->finish(out));
  std::vector<Message> completed;
  for (const ParseUpdate& update : out) {
    // New-message and streamed updates are skipped, leaving the same kind of list that
    // parse_completed_messages returned.
    if (const auto* m = std::get_if<Message>(&update.update)) completed.push_back(*m);
  }
  EXPECT_EQ(completed, *parsed);
}

Message model(chat::Content content) { return message(AuthorKind::kModel, std::move(content)); }

TEST(KimiParser, RoundTrips) {
  chat::InvokeTool search;
  search.name = "search";
  // Messages are compared for full equality, so the values are written as the parser returns them.
  // Rendering adds spaces, as in {"year": [2020, 2021], "lang": "fr"}, and parsing takes them out
  // again while keeping the key order.
  search.args = {{"query", "\"cats \\\"and\\\" dogs\""}, {"filters", "{\"year\":[2020,2021],\"lang\":\"fr\"}"},
                 {"limit", "10"}};
  search.tool_call_id = "functions.search:0";
  chat::InvokeTool noop;
  noop.name = "noop";
  noop.tool_call_id = "functions.noop:1";
  const std::vector<Message> full = {model(chat::Thinking{"I should search.\nTwice."}), model(chat::Text{"Searching"}),
                                     model(search), model(noop)};
  // No thinking is given, and the empty think block must not come back as an empty Thinking
  // message.
  const std::vector<Message> text_only = {model(chat::Text{"Plain answer, ünïcode 数字."})};
  // The prompts end at different points: K2 after the assistant header, K2.5 after an opened
  // <think>, and K2.5 without thinking after a closed block. Each action has to continue from its
  // own point. The last case has no thinking message, since that renderer would drop it and the
  // comparison would fail.
  expect_round_trip(k2(), full);
  expect_round_trip(k2(), text_only);
  expect_round_trip(k25(true), full);
  expect_round_trip(k25(false), {model(chat::Text{"No thinking."}), model(search)});
}

}  // namespace
}  // namespace wkz::kimi
