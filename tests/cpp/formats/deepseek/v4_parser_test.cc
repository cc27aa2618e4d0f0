/*
 * Feeds token ids to the V4 and V4.1 output parser and checks the messages or the failure that
 * come out. Most tests go through parse_text, which pushes one token at a time and then finishes,
 * and compare short descriptions of the messages. The later tests use a parser or a session
 * directly, to check the state after end of sequence and reset, and to parse rendered answers
 * back. A block that breaks the strict tool call syntax is either recovered into calls or reported
 * as malformed.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/json/reader.h"
#include "formats/deepseek/v4_parser.h"
#include "formats/deepseek/v4_test_support.h"

namespace wkz::deepseek {
namespace {

using namespace v4_testing;
using chat::ParseUpdate;

// What one parse left behind. After a failed push, updates still holds what was emitted before it
// and complete stays false.
struct Parsed {
  render::ParseUpdates updates;
  std::optional<ParseFailure> failure;
  bool complete = false;
};

const tokenizers::ChatTokenizerHandle& tokenizer_for(DsmlDialect dialect) {
  return dialect == DsmlDialect::kV4 ? v4_tokenizer() : v41_tokenizer();
}

// Creating a parser can fail, so the result is checked here and the tests get the bare parser.
// Passing no tools differs from passing an empty list.
std::unique_ptr<DeepSeekV4OutputParser> make_parser(DsmlDialect dialect, bool thinking,
                                                    std::optional<std::vector<DeclaredTool>> tools = std::nullopt) {
  auto parser = DeepSeekV4OutputParser::create(tokenizer_for(dialect), dialect, thinking, std::move(tools));
  EXPECT_TRUE(parser);
  return std::move(*parser);
}

// Pushes the ids of `text` (special spellings are their tokens) and finishes.
Parsed parse_text(std::string_view text, DsmlDialect dialect = DsmlDialect::kV4, bool thinking = false,
                  std::optional<std::vector<DeclaredTool>> tools = std::nullopt) {
  auto parser = make_parser(dialect, thinking, std::move(tools));
  Parsed parsed;
  for (uint32_t id : ids_with_specials(*tokenizer_for(dialect), text)) {
    auto step = parser->push_token(id, parsed.updates);
    // A failed push ends the parse at once: finish isn't called, so its own error can't replace
    // the first one.
    if (!step) {
      parsed.failure = std::move(step.error());
      return parsed;
    }
  }
  if (auto step = parser->finish(parsed.updates); !step) parsed.failure = std::move(step.error());
  parsed.complete = parser->is_complete();
  return parsed;
}

// Gives a message as one short line with the author name in front when there is one, for example
// "get:Call(get n=3)". Argument values appear as their JSON text, so strings keep their quotes.
// Unknown content becomes "?" and so fails the comparison.
std::string describe(const chat::Message& message) {
  std::string out = message.author.name ? *message.author.name + ":" : "";
  if (const auto* text = message.content_if<chat::Text>()) return out + "Text(" + text->text + ")";
  if (const auto* thinking = message.content_if<chat::Thinking>()) return out + "Thinking(" + thinking->text + ")";
  if (message.content_if<chat::ModelEndSampling>()) return out + "End";
  if (const auto* call = message.content_if<chat::InvokeTool>()) {
    out += "Call(" + call->name;
    for (const chat::ToolArg& arg : call->args) out += " " + arg.name + "=" + arg.value;
    return out + ")";
  }
  return out + "?";
}

// Besides describing the messages, checks that each update is a complete message from the model on
// the main channel, so tests that use it need not repeat this.
std::vector<std::string> describe(const render::ParseUpdates& updates) {
  std::vector<std::string> out;
  for (const ParseUpdate& update : updates) {
    const chat::Message* message = update.as_complete();
    EXPECT_NE(message, nullptr) << "only complete messages are emitted";
    if (!message) continue;
    EXPECT_EQ(message->author.kind, chat::AuthorKind::kModel);
    EXPECT_EQ(message->channel, "main");
    out.push_back(describe(*message));
  }
  return out;
}

// Gives the detail text of an Other failure. The cases of no failure and of another kind return a
// text in angle brackets, so a comparison fails with a readable message instead of dereferencing
// nothing.
std::string other_text(const std::optional<ParseFailure>& failure) {
  if (!failure) return "<no failure>";
  const auto* other = std::get_if<ParseFailureKind::Other>(&failure->kind.value);
  return other ? other->detail : "<not Other: " + failure->to_string() + ">";
}

// A std::string, so that the literals in the tables below can be joined to it with +.
const std::string kEosText(kEos);
using Lines = std::vector<std::string>;

// Without a tool call there is no "End" message. With thinking on, the completion starts inside
// the reasoning and has no opening tag of its own; empty reasoning or an empty answer gives no
// message.
TEST(DeepSeekV4Parser, AnswersWithoutToolCalls) {
  struct Case {
    const char* label;
    std::string text;
    bool thinking;
    Lines expected;
  };
  const std::vector<Case> cases = {
      {"eos alone", kEosText, false, {}},
      {"plain answer", "Hello" + kEosText, false, {"Text(Hello)"}},
      {"reasoning and answer", "plan</think>Hi" + kEosText, true, {"Thinking(plan)", "Text(Hi)"}},
      {"answer right after </think>", "</think>Hi" + kEosText, true, {"Text(Hi)"}},
      {"texts are not trimmed", " plan \n</think>\nHi " + kEosText, true, {"Thinking( plan \n)", "Text(\nHi )"}},
      {"other dialect's markup is text",
       "a\n\n<｜DSML｜ calls>\n<｜DSML｜ invoke name=\"f\">\n\n</｜DSML｜ invoke>\n</｜DSML｜ calls>" + kEosText, false,
       {"Text(a\n\n<｜DSML｜ calls>\n<｜DSML｜ invoke name=\"f\">\n\n</｜DSML｜ invoke>\n</｜DSML｜ calls>)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Parsed parsed = parse_text(c.text, DsmlDialect::kV4, c.thinking);
    ASSERT_FALSE(parsed.failure) << parsed.failure->to_string();
    EXPECT_EQ(describe(parsed.updates), c.expected);
    EXPECT_TRUE(parsed.complete);
  }
}

// The value marked string="true" is raw text and comes out as a quoted, escaped JSON string. The
// one marked "false" is JSON already, and " 3 " loses its blanks. The blank line before the block
// belongs to the markup, not to the answer text.
TEST(DeepSeekV4Parser, StrictToolCallBlock) {
  const std::string text =
      "Let me look.\n\n<｜DSML｜tool_calls>\n<｜DSML｜invoke name=\"get\">\n"
      "<｜DSML｜parameter name=\"q\" string=\"true\">a\"b</｜DSML｜parameter>\n"
      "<｜DSML｜parameter name=\"n\" string=\"false\"> 3 </｜DSML｜parameter>\n</｜DSML｜invoke>\n"
      "<｜DSML｜invoke name=\"get\">\n\n</｜DSML｜invoke>\n</｜DSML｜tool_calls>" +
      kEosText;
  Parsed parsed = parse_text(text);
  ASSERT_FALSE(parsed.failure) << parsed.failure->to_string();
  EXPECT_EQ(describe(parsed.updates),
            (Lines{"Text(Let me look.)", "get:Call(get q=\"a\\\"b\" n=3)", "get:Call(get)", "End"}));
  // The parser itself leaves the id empty. Ids are given by the session, as the round trip test
  // below checks.
  for (const ParseUpdate& update : parsed.updates) {
    if (const auto* call = update.as_complete()->content_if<chat::InvokeTool>()) {
      EXPECT_FALSE(call->tool_call_id);
      EXPECT_FALSE(call->text);
      EXPECT_FALSE(call->headerless);
    }
  }
  // The V4.1 words with the V4.1 parser.
  std::string v41 = text;
  // The patterns start after the bracket and slash, so one replacement covers opening and closing
  // tags.
  for (auto [from, to] : {std::pair<std::string, std::string>{"｜DSML｜tool_calls", "｜DSML｜ calls"},
                          {"｜DSML｜invoke", "｜DSML｜ invoke"},
                          {"｜DSML｜parameter", "｜DSML｜ parameter"}}) {
    // The search goes on behind the inserted text, so a replaced place isn't visited again.
    for (size_t at = v41.find(from); at != std::string::npos; at = v41.find(from, at + to.size())) {
      v41.replace(at, from.size(), to);
    }
  }
  Parsed parsed41 = parse_text(v41, DsmlDialect::kV41);
  ASSERT_FALSE(parsed41.failure) << parsed41.failure->to_string();
  EXPECT_EQ(describe(parsed41.updates), describe(parsed.updates));
}

// Covers blocks that miss the strict syntax. Some are recovered, possibly with altered arguments;
// where nothing usable can be recovered the parse fails with one fixed message.
TEST(DeepSeekV4Parser, MalformedBlocksGoToRecovery) {
  struct Case {
    const char* label;
    std::string text;
    Lines expected;  // empty: the malformed failure
  };
  const std::string open = "\n\n<｜DSML｜tool_calls>\n<｜DSML｜invoke name=\"f\">\n";
  // Includes the end of sequence. The case with text after the block cuts it off again to put
  // "more" in between.
  const std::string close = "\n</｜DSML｜invoke>\n</｜DSML｜tool_calls>" + kEosText;
  // The expected values show how recovery reads a block. With two line feeds between the invokes,
  // g isn't seen as a call and its parameter b goes to f. The value 3 4 isn't one JSON value, so
  // it is kept as the string "3 4". A parameter with an unknown flag is dropped while its call
  // stays.
  const std::vector<Case> cases = {
      {"two line feeds between invokes",
       open + "<｜DSML｜parameter name=\"a\" string=\"true\">1</｜DSML｜parameter>\n</｜DSML｜invoke>\n\n"
              "<｜DSML｜invoke name=\"g\">\n<｜DSML｜parameter name=\"b\" string=\"true\">2</｜DSML｜parameter>" +
           close,
       {"f:Call(f a=\"1\" b=\"2\")", "End"}},
      {"false value that is two JSON values",
       open + "<｜DSML｜parameter name=\"n\" string=\"false\">3 4</｜DSML｜parameter>" + close,
       {"f:Call(f n=\"3 4\")", "End"}},
      {"flag neither true nor false",
       open + "<｜DSML｜parameter name=\"n\" string=\"yes\">3</｜DSML｜parameter>" + close, {"f:Call(f)", "End"}},
      {"no blank line before the block",
       "ok<｜DSML｜tool_calls>\n<｜DSML｜invoke name=\"get_weather\">\n<parameter name=\"city\">Paris</parameter>\n"
       "</｜DSML｜invoke>" +
           kEosText,
       {"Text(ok)", "get_weather:Call(get_weather city=\"Paris\")", "End"}},
      {"text after the block", open + close.substr(0, close.size() - kEosText.size()) + "more" + kEosText,
       {"f:Call(f)", "End"}},
      {"<invoke in plain text", "use <invoke> here" + kEosText, {}},
      {"one argument twice",
       open + "<｜DSML｜parameter name=\"n\" string=\"true\">1</｜DSML｜parameter>\n"
              "<｜DSML｜parameter name=\"n\" string=\"true\">2</｜DSML｜parameter>" + close,
       {}},
      {"invoke without a name",
       "\n\n<｜DSML｜tool_calls>\n<｜DSML｜invoke name=\"\">\n<parameter name=\"a\">1</parameter>" + close,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Parsed parsed = parse_text(c.text);
    if (c.expected.empty()) {
      EXPECT_EQ(other_text(parsed.failure), kV4MalformedToolCall);
      // This failure carries no sampled tokens, unlike the invalid UTF-8 failure tested below.
      EXPECT_TRUE(parsed.failure->sampled_tokens.empty());
      continue;
    }
    ASSERT_FALSE(parsed.failure) << parsed.failure->to_string();
    EXPECT_EQ(describe(parsed.updates), c.expected);
  }
}

TEST(DeepSeekV4Parser, Failures) {
  // With thinking on, even an immediate end of sequence is a failure, since the reasoning was not
  // closed.
  Parsed missing = parse_text(kEosText, DsmlDialect::kV4, true);
  EXPECT_EQ(other_text(missing.failure), "DeepSeek V4 thinking completion is missing </think>");

  // The text stops without an end of sequence. The pushes succeed, and it is finish that reports
  // the failure.
  Parsed unterminated = parse_text("Hello");
  ASSERT_TRUE(unterminated.failure);
  EXPECT_EQ(unterminated.failure->kind, ParseFailure::unterminated_content().kind);
  EXPECT_FALSE(unterminated.complete);

  auto parser = make_parser(DsmlDialect::kV4, false);
  render::ParseUpdates out;
  // Finishing before any token is no error: it emits nothing and the parser counts as complete.
  ASSERT_TRUE(parser->finish(out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(parser->is_complete());

  const uint32_t eos = *v4_tokenizer()->encode_special("end_of_sentence");
  ASSERT_TRUE(parser->push_token(eos, out));
  // Pushed twice to show that the error stays: a rejected token doesn't bring the parser back to a
  // state that accepts more.
  for (int i = 0; i < 2; ++i) {
    auto after = parser->push_token(eos, out);
    ASSERT_FALSE(after);
    EXPECT_EQ(other_text(after.error()), "DeepSeek V4 parser received tokens after EOS");
  }
  // Reset clears the ended state, so the same end token is accepted again.
  parser->reset();
  EXPECT_FALSE(parser->is_complete());
  ASSERT_TRUE(parser->push_token(eos, out));

  // Bytes that are not UTF-8: the failure carries every id.
  auto bad = make_parser(DsmlDialect::kV4, false);
  std::vector<uint32_t> ids;
  // Looks for the first id whose bytes are not valid UTF-8 on their own. Searching keeps the test
  // free of a fixed id, and the assertion after the loop fails if none is found.
  for (uint32_t id = 3; id < 20000 && ids.empty(); ++id) {
    if (!v4_tokenizer()->decode_strict(std::vector<uint32_t>{id})) ids.push_back(id);
  }
  ASSERT_FALSE(ids.empty());
  ids.push_back(eos);
  // The push of the broken token succeeds, since a character can be split over several tokens and
  // later ones might complete it. The failure comes with the end token.
  ASSERT_TRUE(bad->push_token(ids[0], out));
  auto undecodable = bad->push_token(eos, out);
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(other_text(undecodable.error()), "Invalid UTF-8");
  EXPECT_EQ(undecodable.error().sampled_tokens, ids);
}

// Renders model messages, parses the ids in one call and again token by token, and requires the
// same messages from both. These are then compared with the messages that were rendered.
TEST(DeepSeekV4Parser, RenderedAnswersParseBackStreamedAndInOneCall) {
  struct Case {
    const char* label;
    Msgs answer;
  };
  // Argument values are JSON text, so the string value carries its own quotes and escapes inside
  // the C++ literal.
  const std::vector<Case> cases = {
      {"reasoning and text", {thinking("Think it over."), answer("The answer is 42.")}},
      {"calls",
       {thinking("Need the weather."), answer("Checking."),
        call("get_weather", {{"city", "\"Paris \\\"Nord\\\"\\n\""}, {"days", "[1, 2]"}, {"exact", "true"}}),
        call("clock", {})}},
      {"call without answer text", {thinking("x"), call("f", {{"n", "-1.5e3"}})}},
  };
  for (DsmlDialect dialect : {DsmlDialect::kV4, DsmlDialect::kV41}) {
    auto renderer = dialect == DsmlDialect::kV4 ? make_v4(true) : make_v41(true);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      auto rendered = renderer->render_conversation(c.answer);
      ASSERT_TRUE(rendered) << rendered.error().to_string();
      const std::vector<uint32_t> ids = ids_of(*rendered);
      // Only get_weather is declared, yet the calls to clock and f must come back as well.
      Msgs context = {declare({tool_spec("get_weather", "", "")}), user("Q")};
      auto session = renderer->new_parser_for(context);
      ASSERT_TRUE(session);
      auto one_shot = render::parse_completed_messages(*session, ids);
      ASSERT_TRUE(one_shot) << one_shot.error().to_string();
      render::ParseUpdates streamed;
      // The session has already parsed these ids in one call. Nothing of that parse may remain, or
      // the streamed messages would differ from the first result.
      for (uint32_t id : ids) ASSERT_TRUE(session->push_tokens(std::span<const uint32_t>(&id, 1), streamed));
      ASSERT_TRUE(session->finish(streamed));
      std::vector<chat::Message> streamed_messages;
      for (const ParseUpdate& update : streamed) {
        if (const auto* message = update.as_complete()) streamed_messages.push_back(*message);
      }
      EXPECT_EQ(streamed_messages, *one_shot);

      // Position in the parsed messages. It runs one step ahead of the rendered ones at the end if
      // an end marker was added.
      size_t k = 0;
      bool any_call = false;
      for (const chat::Message& expected : c.answer) {
        ASSERT_LT(k, one_shot->size());
        const chat::Message& got = (*one_shot)[k++];
        if (const auto* call = expected.content_if<chat::InvokeTool>()) {
          any_call = true;
          const auto* parsed = got.content_if<chat::InvokeTool>();
          ASSERT_NE(parsed, nullptr);
          EXPECT_EQ(parsed->name, call->name);
          EXPECT_EQ(got.author.name, call->name);
          ASSERT_EQ(parsed->args.size(), call->args.size());
          for (size_t a = 0; a < call->args.size(); ++a) {
            EXPECT_EQ(parsed->args[a].name, call->args[a].name);
            // Compared as parsed JSON and not as text, so a different spelling of the same value
            // is no failure.
            EXPECT_EQ(*parse_json(parsed->args[a].value), *parse_json(call->args[a].value));
          }
          EXPECT_TRUE(parsed->tool_call_id.has_value()) << "the session gives every call an id";
        } else {
          EXPECT_EQ(got.content, expected.content);
        }
      }
      // The parser adds the end marker after calls, though the rendered messages hold none.
      // Without a call nothing may follow the last message.
      if (any_call) {
        EXPECT_EQ(describe((*one_shot)[k++]), "End");
      }
      EXPECT_EQ(k, one_shot->size());
    }
  }
}

// Ids already used in the context are collected from calls and tool results alike. " call_1 " is
// stored without its blanks, and an id of blanks alone is left out, so three messages give two
// ids.
TEST(DeepSeekV4Parser, SessionSeedsTrimmedToolCallIds) {
  auto session = make_v4()->new_parser_for(Msgs{call("f", {}, " call_1 "), tool("r", "call_2"), tool("s", "  ")});
  ASSERT_TRUE(session);
  const auto& ids = session->tool_call_ids().seed_ids();
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_TRUE(ids.contains("call_1"));
  EXPECT_TRUE(ids.contains("call_2"));
  // The schema "{" is not valid JSON, so the session can't be created; the error appears here and
  // not at the first token.
  auto bad = make_v4()->new_parser_for(Msgs{declare({tool_spec("t", "", "{")})});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), chat::RenderError::Kind::kOther);
}

}  // namespace
}  // namespace wkz::deepseek
