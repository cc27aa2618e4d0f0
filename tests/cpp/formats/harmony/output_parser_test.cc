/*
 * Tests the parser that turns sampled Harmony tokens, pushed one at a time, into message updates.
 * A test writes the stream with Ids, pushes it, calls finish, and compares the whole ordered list
 * of updates or the failure. Streams begin inside a message header, because the start of the
 * assistant message belongs to the generation prefix, so an input opens with a recipient or a
 * channel rather than with a start token. A message with a body usually gives a header update,
 * streamed pieces and then the completed message. The last test closes the loop by parsing turns
 * that the renderer wrote.
 */
#include "formats/harmony/output_parser.h"

#include <gtest/gtest.h>

#include "formats/format_test_support.h"
#include "formats/harmony/harmony_test_support.h"
#include "render/parse_session.h"

namespace wkz::harmony {
namespace {

using namespace testing;
using chat::Message;
using format_testing::invoke;
using chat::ParseUpdate;

// A sampled answer written as special tokens and ordinary text.
class Ids {
 public:
  // Returns itself so that calls chain and a case reads in stream order.
  Ids& s(std::string_view name) {
    ids_.push_back(special_id(name));
    return *this;
  }
  // Each call is encoded separately, so a token never spans two calls. That matters for cases
  // whose expected pieces follow token boundaries.
  Ids& t(std::string_view text) {
    auto encoded = harmony_tokenizer()->encode_ordinary(text);
    EXPECT_TRUE(encoded.has_value());
    ids_.insert(ids_.end(), encoded->begin(), encoded->end());
    return *this;
  }
  // For ids that no valid text encodes to, such as a lone lead byte.
  Ids& raw(uint32_t id) {
    ids_.push_back(id);
    return *this;
  }
  const std::vector<uint32_t>& ids() const { return ids_; }

 private:
  std::vector<uint32_t> ids_;
};

// Updates written before a failure are kept beside it.
struct Outcome {
  render::ParseUpdates updates;
  std::optional<ParseFailure> failure;
};

// Pushes every id then finishes; stops at the first failure.
Outcome run(const std::vector<uint32_t>& ids, bool finish = true) {
  // A new parser for each run, so that no state carries over from one case to the next.
  HarmonyOutputParser parser(harmony_tokenizer());
  Outcome out;
  for (uint32_t id : ids) {
    // After a failed push the remaining ids are dropped and finish is not called.
    if (auto step = parser.push_token(id, out.updates); !step) {
      out.failure = step.error();
      return out;
    }
  }
  if (finish) {
    if (auto step = parser.finish(out.updates); !step) out.failure = step.error();
  }
  return out;
}

// Expected messages sit on the main channel whatever channel the stream named: the analysis
// channel shows up as Thinking content, not as another message channel.
Message model(chat::Content content) {
  return Message(chat::ContentBox(std::move(content)), chat::Author::of(chat::AuthorKind::kModel), "",
                 chat::MessageChannel::kMain);
}

ParseUpdate header() {
  return ParseUpdate::new_message({chat::Author::of(chat::AuthorKind::kModel), std::nullopt});
}
ParseUpdate append_text(std::string text) { return ParseUpdate::append_content({0, chat::Text{std::move(text)}}); }
ParseUpdate append_thinking(std::string text) {
  return ParseUpdate::append_content({0, chat::Thinking{std::move(text)}});
}
ParseUpdate complete(chat::Content content) { return ParseUpdate::complete(model(std::move(content))); }
// Expected when a return or endoftext token closes the turn; finish then adds no second marker.
ParseUpdate terminal_end() { return complete(chat::ModelEndSampling{}); }
// The marker expected when neither return nor endoftext closed the turn: `synthetic` is false
// after a call token, and true after a plain end token or a sampler cut.
ParseUpdate finish_end(bool synthetic) { return ParseUpdate::complete(chat::end_sampling_message(synthetic)); }

// The channel decides what is streamed: analysis gives thinking, anything else gives text. Tool
// arguments outside the analysis channel are not streamed and appear only in the completed call,
// rewritten as compact JSON, so [1, 2.5] becomes [1,2.5].
TEST(HarmonyOutputParser, AnswersAndToolCalls) {
  struct Case {
    std::string name;
    Ids ids;
    render::ParseUpdates expected;
  };
  // The edge cases fix what is left out. An empty body gives a header but no completed message. In
  // return, end, call, return after an empty header, the two return tokens each give an end marker
  // while end and call between them give nothing.
  const std::vector<Case> cases = {
      {"final answer ending the turn",
       Ids().s("channel").t("final").s("message").t("Hi").s("return"),
       {header(), append_text("Hi"), complete(chat::Text{"Hi"}), terminal_end()}},
      {"tool call in the header",
       Ids().t(" to=functions.get_weather").s("channel").t("commentary json").s("message")
           .t("{\"location\": \"Paris\", \"n\": [1, 2.5], \"u\": \"é\"}").s("call"),
       {header(),
        complete(invoke("get_weather", {{"location", "\"Paris\""}, {"n", "[1,2.5]"}, {"u", "\"é\""}})),
        finish_end(false)}},
      {"tool call named in the channel, white space around the arguments",
       Ids().s("channel").t("commentary to=functions.f json").s("message").t(" \n{}\t ").s("call"),
       {header(), complete(invoke("f", {})), finish_end(false)}},
      {"analysis streams thinking",
       Ids().s("channel").t("analysis").s("message").t("Let me think").s("end"),
       {header(), append_thinking("Let"), append_thinking(" me"), append_thinking(" think"),
        complete(chat::Thinking{"Let me think"}), finish_end(true)}},
      {"commentary without a recipient is text",
       Ids().s("channel").t("commentary").s("message").t("ok").s("end"),
       {header(), append_text("ok"), complete(chat::Text{"ok"}), finish_end(true)}},
      {"any other channel word, or none, is text",
       Ids().s("channel").t("weird words").s("message").t("a").s("end").s("start").t("assistant").s("channel")
           .s("message").t("b").s("endoftext"),
       {header(), append_text("a"), complete(chat::Text{"a"}), header(), append_text("b"), complete(chat::Text{"b"}),
        terminal_end()}},
      {"a recipient on the analysis channel streams thinking and completes as a call",
       Ids().t(" to=functions.f").s("channel").t("analysis").s("message").t("{}").s("call"),
       {header(), append_thinking("{}"), complete(invoke("f", {})), finish_end(false)}},
      {"only to=functions. names a tool",
       Ids().t(" to=browser.open").s("channel").t("commentary").s("message").t("{}").s("call"),
       {header(), append_text("{}"), complete(chat::Text{"{}"}), finish_end(false)}},
      {"an empty tool name is no recipient",
       Ids().t(" to=functions.").s("channel").t("commentary").s("message").t("x").s("end"),
       {header(), append_text("x"), complete(chat::Text{"x"}), finish_end(true)}},
      {"an empty final message emits only its header",
       Ids().s("channel").t("final").s("message").s("end"),
       {header(), finish_end(true)}},
      {"a sampler cut inside a body completes the partial message",
       Ids().s("channel").t("final").s("message").t("Partial"),
       {header(), append_text("Partial"), complete(chat::Text{"Partial"}), finish_end(true)}},
      {"a stream that stops right after start is complete",
       Ids().s("channel").t("final").s("message").t("a").s("end").s("start"),
       {header(), append_text("a"), complete(chat::Text{"a"}), finish_end(true)}},
      {"control tokens after the turn ended",
       Ids().s("return").s("end").s("call").s("return"),
       {terminal_end(), terminal_end()}},
      {"start after the turn ended begins a new message",
       Ids().s("endoftext").s("start").t("assistant").s("channel").t("final").s("message").t("x").s("return"),
       {terminal_end(), header(), append_text("x"), complete(chat::Text{"x"}), terminal_end()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // finish runs in each case, so the expected lists include whatever it adds after the last
    // token.
    Outcome outcome = run(c.ids.ids());
    // The streamed message is evaluated only if the check fails, so the empty optional is not read
    // when it passes.
    ASSERT_FALSE(outcome.failure.has_value()) << outcome.failure->to_string();
    EXPECT_EQ(outcome.updates, c.expected);
  }
}

TEST(HarmonyOutputParser, StreamsCharactersSplitAcrossTokens) {
  // Rare characters span several byte-level tokens; streamed pieces are whole
  // characters and add up to the body.
  const std::string body = "\U0001D11E\U00013000 ok 日本語";
  size_t partial_tokens = 0;
  const auto body_ids = harmony_tokenizer()->encode_ordinary(body);
  ASSERT_TRUE(body_ids.has_value());
  // A token that does not decode on its own holds part of a character.
  for (uint32_t id : *body_ids) {
    if (!harmony_tokenizer()->decode_token(id)) ++partial_tokens;
  }
  // Makes sure the body really splits characters; otherwise the test could pass without touching
  // the buffering it is about.
  ASSERT_GE(partial_tokens, 2u);
  Outcome outcome = run(Ids().s("channel").t("final").s("message").t(body).s("end").ids());
  ASSERT_FALSE(outcome.failure.has_value());
  std::string streamed;
  for (const ParseUpdate& update : outcome.updates) {
    if (const auto* piece = update.as_append_content()) {
      const auto& text = std::get<chat::Text>(piece->content).text;
      // A token that completes no character must give no update, not an empty piece.
      EXPECT_FALSE(text.empty());
      streamed += text;
    }
  }
  EXPECT_EQ(streamed, body);
  // The last update is the end marker, so the completed message is the one before it.
  EXPECT_EQ(outcome.updates[outcome.updates.size() - 2], complete(chat::Text{body}));
}

TEST(HarmonyOutputParser, Failures) {
  // The byte-level token of 0xF0 alone: a character that never finishes.
  uint32_t lead_byte = 0;
  // Finds the token by its bytes instead of relying on a fixed id. 0xF0 opens a four-byte UTF-8
  // sequence, so a message end right after it leaves the character incomplete.
  for (uint32_t id = 0; id < 1024; ++id) {
    const uint32_t one[] = {id};
    auto bytes = harmony_tokenizer()->decode_bytes(one);
    if (bytes && *bytes == "\xF0") {
      lead_byte = id;
      break;
    }
  }
  // 0 doubles as "not found", which works as long as the byte's token does not itself have id 0.
  ASSERT_NE(lead_byte, 0u);

  struct Case {
    std::string name;
    Ids ids;
    std::string text;
    // True if the error must come from finish, false if it must come from push_token.
    bool in_finish = false;
  };
  // Ends the text of the argument, structure and UTF-8 failures. The two errors about tokens after
  // the end of the turn come without it.
  const std::string heading = "\n\nModel output that failed to parse:\n";
  const std::string interrupted = "a new message started before the previous one ended";
  // JSON columns count within the argument text: {"a": [1 has eight characters and breaks off at
  // column 8, and in {"a" 1} the 1 stands at column 6, where the colon was due. A start token
  // inside a body is reported as broken structure even if the arguments so far are also incomplete
  // JSON, so that check comes before the arguments are parsed.
  const std::vector<Case> cases = {
      {"arguments that are an array",
       Ids().t(" to=functions.f").s("channel").t("commentary json").s("message").t("[1]").s("call"),
       "Error: tool_schema_wrong_type\nDetail: arguments should be object" + heading},
      {"truncated arguments",
       Ids().t(" to=functions.f").s("channel").t("commentary json").s("message").t("{\"a\": [1").s("call"),
       "Error: json_incomplete\nDetail: Harmony tool arguments: EOF while parsing a list at line 1 column 8" +
           heading},
      {"arguments with a syntax error",
       Ids().t(" to=functions.f").s("channel").t("commentary json").s("message").t("{\"a\" 1}").s("call"),
       "Error: json_syntax\nDetail: Harmony tool arguments: expected `:` at line 1 column 6" + heading},
      {"a sampler cut inside tool arguments",
       Ids().t(" to=functions.f").s("channel").t("commentary json").s("message").t("{\"a\": 1"),
       "Error: json_incomplete\nDetail: Harmony tool arguments: EOF while parsing an object at line 1 column 7" +
           heading,
       true},
      {"an ordinary id after the turn ended", Ids().s("return").t("x"),
       "Harmony received token 87 after the turn ended"},
      {"message after the turn ended", Ids().s("return").s("message"),
       "Harmony received token 200008 after the turn ended"},
      {"a stream that stops after channel",
       Ids().s("channel"),
       "Error: unterminated_structure\nDetail: stream ended before the message structure was complete" + heading,
       true},
      {"a stream that stops inside a header",
       Ids().t(" to=functions.f"),
       "Error: unterminated_structure\nDetail: stream ended before the message structure was complete" + heading,
       true},
      {"a tool call cut off by a new message",
       Ids().t(" to=functions.f").s("channel").t("commentary json").s("message").t("{\"a\":").s("start"),
       "Error: unterminated_structure\nDetail: " + interrupted + heading},
      {"a text body cut off by a new message",
       Ids().s("channel").t("final").s("message").t("Hel").s("start"),
       "Error: unterminated_structure\nDetail: " + interrupted + heading},
      {"a thinking body cut off by a new message before any text",
       Ids().s("channel").t("analysis").s("message").s("start"),
       "Error: unterminated_structure\nDetail: " + interrupted + heading},
      {"a body ending inside a character",
       Ids().s("channel").t("final").s("message").raw(lead_byte).s("end"),
       "Error: utf8_content\nDetail: incomplete UTF-8 sequence at message boundary" + heading},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drives the parser by hand instead of through `run`, because the test must know which of the
    // two calls failed.
    HarmonyOutputParser parser(harmony_tokenizer());
    render::ParseUpdates updates;
    std::optional<ParseFailure> failure;
    bool failed_in_finish = false;
    for (uint32_t id : c.ids.ids()) {
      if (auto step = parser.push_token(id, updates); !step) {
        failure = step.error();
        // In each case that fails while pushing, the failing token is the last id, so the
        // comparison with the full id list below holds after this break too.
        break;
      }
    }
    if (!failure) {
      // Set before the call; the assertion below then demands that finish did fail.
      failed_in_finish = true;
      if (auto step = parser.finish(updates); !step) failure = step.error();
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->to_string(), c.text);
    EXPECT_EQ(failed_in_finish, c.in_finish);
    // Every id pushed since the last reset, the failing one included.
    EXPECT_EQ(failure->sampled_tokens, c.ids.ids());
  }
}

// Walks one stream through its states and checks after each token whether the sampler could stop
// there without leaving a message unfinished.
TEST(HarmonyOutputParser, CompletenessAndReset) {
  HarmonyOutputParser parser(harmony_tokenizer());
  render::ParseUpdates updates;
  EXPECT_TRUE(parser.is_complete());
  // Reports completeness as it stands after the pushed token; each push must succeed.
  auto push = [&](uint32_t id) {
    EXPECT_TRUE(parser.push_token(id, updates).has_value());
    return parser.is_complete();
  };
  EXPECT_TRUE(push(special_id("end")));  // "end" in a header closes nothing
  EXPECT_TRUE(updates.empty());
  EXPECT_FALSE(push(special_id("channel")));
  EXPECT_FALSE(push(*harmony_tokenizer()->encode_ordinary("final")->begin()));
  EXPECT_FALSE(push(special_id("message")));
  EXPECT_FALSE(push(*harmony_tokenizer()->encode_ordinary("x")->begin()));
  // A call token closes the body, so the stream may stop here.
  EXPECT_TRUE(push(special_id("call")));
  // A start token alone still counts as complete, which lets finish accept a stream that stops
  // right after it.
  EXPECT_TRUE(push(special_id("start")));
  // Once the header holds text it is incomplete, and the return and endoftext tokens that follow
  // do not close it or end the turn.
  EXPECT_FALSE(push(*harmony_tokenizer()->encode_ordinary("assistant")->begin()));
  EXPECT_FALSE(push(special_id("return")));
  EXPECT_FALSE(push(special_id("endoftext")));
  // Drops the half-read header; without this, finish would report an unterminated structure.
  parser.reset();
  EXPECT_TRUE(parser.is_complete());
  updates.clear();
  // After reset nothing is recorded: finish adds no end-of-sampling message.
  EXPECT_TRUE(parser.finish(updates).has_value());
  EXPECT_TRUE(updates.empty());
}

// Renders a turn, encodes it and parses it back; the contents must survive the trip. The second
// turn puts text between the thinking and the call, so it covers three messages in a row.
TEST(HarmonyOutputParser, SessionRoundTripOfRenderedAnswers) {
  auto renderer = make_renderer();
  const std::vector<Message> answer_turn = {thinking("Think."), answer("The answer is 4.")};
  const std::vector<Message> call_turn = {thinking("Need data."), answer("Checking."),
                                          call("get_weather", {{"city", "\"Paris\""}, {"days", "[1,2]"}})};
  struct Case {
    std::string name;
    std::vector<Message> turn;
    std::vector<chat::Content> contents;
    bool synthetic_end;
  };
  // The tool call case lists no end marker, because that marker is checked on its own and removed
  // before the comparison.
  const std::vector<Case> cases = {
      {"answer", answer_turn, {chat::Thinking{"Think."}, chat::Text{"The answer is 4."}, chat::ModelEndSampling{}}, false},
      {"tool call",
       call_turn,
       {chat::Thinking{"Need data."}, chat::Text{"Checking."},
        invoke("get_weather", {{"city", "\"Paris\""}, {"days", "[1,2]"}})},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The training render of the turn is exactly what the model samples after
    // the generation prefix.
    auto parts = renderer->render_messages(c.turn, true);
    ASSERT_TRUE(parts.has_value());
    auto spans = renderer->encode_parts(*parts);
    ASSERT_TRUE(spans.has_value());
    // The session is created for the conversation that the turn answers.
    auto session = renderer->new_parser_for(std::vector<Message>{user("q")});
    ASSERT_TRUE(session.has_value());
    auto messages = render::parse_completed_messages(*session, std::span<const spans::TokenSpan>(*spans));
    ASSERT_TRUE(messages.has_value()) << messages.error().to_string();
    std::vector<chat::Content> contents;
    for (const Message& m : *messages) contents.push_back(m.content.get());
    if (std::holds_alternative<chat::InvokeTool>(c.contents.back())) {
      // The session names the call; the turn then ends with a plain end-of-sampling message.
      ASSERT_EQ(contents.size(), c.contents.size() + 1);
      // The call is third, after the thinking and the text.
      auto& call = std::get<chat::InvokeTool>(contents[2]);
      // The rendered call had no id, so the session made this one from the function name and a
      // count that starts at 0. It is cleared next because the expected call has none.
      EXPECT_EQ(call.tool_call_id, "functions.get_weather:0");
      call.tool_call_id.reset();
      EXPECT_EQ(messages->back(), chat::end_sampling_message(false));
      contents.pop_back();
    }
    EXPECT_EQ(contents, c.contents);
  }
}

}  // namespace
}  // namespace wkz::harmony
