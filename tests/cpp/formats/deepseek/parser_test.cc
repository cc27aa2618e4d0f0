/*
 * Checks that sampled token ids turn back into chat messages, with the same result whether they
 * arrive all at once or one by one. Table cases are written as pieces, encoded with the tokenizer
 * of the variant's renderer, run through a parse session, and compared as short strings made from
 * the messages. Failure cases look at the error text and at the ids the error carries. Some tests
 * drive the output parser without a session to reach structured errors and its state after finish
 * and reset. The last test renders model messages for training and parses the ids back to the same
 * messages.
 */
#include <gtest/gtest.h>

#include "core/json/reader.h"
#include "formats/deepseek/deepseek_test_support.h"
#include "formats/deepseek/parser.h"
#include "formats/deepseek/renderer.h"
#include "formats/deepseek/training.h"
#include "render/parse_session.h"

namespace wkz::deepseek {
namespace {

using namespace testing;
using V = DeepSeekVariant;

// What a parsed message says, without the fields the session fills in.
std::string describe(const Message& m, bool parsed = true) {
  std::string out = m.author.kind == AuthorKind::kModel ? "model " : "other ";
  // A parsed message is expected on the main channel, with no metadata and no author name. A
  // deviation puts a marker into the string, so it surfaces as an ordinary mismatch against the
  // expected text.
  const bool plain_model_message =
      m.channel == "main" && m.channel_enum == chat::MessageChannel::kMain && !m.message_metadata && !m.author.name;
  // Messages built by the test helpers are described with parsed set to false, which skips this
  // check for them.
  if (parsed && !plain_model_message) {
    out += "(unexpected fields) ";
  }
  if (const auto* text = m.content_if<chat::Text>()) return out + "text:" + text->text;
  if (const auto* thinking = m.content_if<chat::Thinking>()) return out + "thinking:" + thinking->text;
  if (const auto* call = m.content_if<chat::InvokeTool>()) {
    // Each argument ends in a semicolon and shows its raw JSON value: one city argument gives
    // call:get_weather(city="Paris";), while a call without arguments gives call:f().
    out += "call:" + call->name + "(";
    for (const auto& arg : call->args) out += arg.name + "=" + arg.value + ";";
    return out + ")";
  }
  // This content is recognised by its kind alone. Content of a kind not handled here becomes "?",
  // which no expected string in these tables contains.
  if (m.content_kind() == chat::ContentKind::kModelEndSampling) return out + "end";
  return out + "?";
}

std::vector<std::string> describe_all(const std::vector<Message>& messages, bool parsed = true) {
  std::vector<std::string> out;
  for (const Message& m : messages) out.push_back(describe(m, parsed));
  return out;
}

// A session that cannot be created is reported as a ParseFailure too, so callers handle a single
// error type.
std::expected<std::vector<Message>, ParseFailure> parse(V variant, const std::vector<uint32_t>& ids) {
  auto session = renderer(variant).new_parser();
  if (!session) return std::unexpected(ParseFailure::other(session.error().to_string()));
  return render::parse_completed_messages(*session, ids);
}

// Pushes the ids one at a time, keeping the Complete messages as they come.
std::expected<std::vector<Message>, ParseFailure> parse_streamed(V variant, const std::vector<uint32_t>& ids) {
  // Expects new_parser() to succeed; both callers have established that by running parse() on the
  // same variant first.
  auto session = renderer(variant).new_parser();
  std::vector<Message> messages;
  render::ParseUpdates updates;
  for (uint32_t id : ids) {
    // Each push is a span of one id. The same updates list goes into every push and into finish,
    // and the loop at the end relies on it still holding what earlier pushes added.
    if (auto step = session->push_tokens(std::span<const uint32_t>(&id, 1), updates); !step) {
      return std::unexpected(std::move(step.error()));
    }
  }
  // The end of input can itself be an error, for instance when a tool-call group is still open, so
  // its failure is returned like that of a push.
  if (auto step = session->finish(updates); !step) return std::unexpected(std::move(step.error()));
  // Other kinds of update give a null pointer here and are passed over, which leaves the finished
  // messages in the order they were reported.
  for (const auto& update : updates) {
    if (const Message* m = update.as_complete()) messages.push_back(*m);
  }
  return messages;
}

struct ParseCase {
  V variant;
  std::vector<Piece> pieces;
  // The messages in describe() form, in order; at least one is needed, as the first labels the
  // trace.
  std::vector<std::string> expected;
};

TEST(DeepSeekParser, Completions) {
  const std::vector<ParseCase> cases = {
      {V::kR1, {T("why"), S("</think>"), T("because"), S("end_of_sentence")},
       {"model thinking:why", "model text:because"}},
      // A reasoning never closed is the answer.
      {V::kR1, {T("all of it"), S("end_of_sentence")}, {"model text:all of it"}},
      {V::kV31Thinking, {T("all of it"), S("end_of_sentence")}, {"model text:all of it"}},
      // V3 reads think tags in the decoded text.
      {V::kV3, {T("a<think>b</think>c"), S("end_of_sentence")}, {"model text:a", "model thinking:b", "model text:c"}},
      // An empty think block adds no message (an empty one would fail the
      // whole answer as an empty response).
      {V::kV3, {T("<think></think>c"), S("end_of_sentence")}, {"model text:c"}},
      {V::kV31,
       {S("tool_calls_begin"), S("tool_call_begin"), T("get_weather"), S("tool_sep"), T("{\"city\": \"Paris\"}"),
        S("tool_call_end"), S("tool_calls_end"), S("end_of_sentence")},
       {"model call:get_weather(city=\"Paris\";)"}},
      {V::kV3,
       {T("let me look"), S("tool_calls_begin"), S("tool_call_begin"), T("function"), S("tool_sep"),
        T("f\n```json\n{}\n```"), S("tool_call_end"), T("\n"), S("tool_call_begin"), T("function"), S("tool_sep"),
        T("g\n```json\n{\"a\": [1, {\"b\": \"\\u00e9\"}], \"c\": 1.5}\n```"), S("tool_call_end"), S("tool_calls_end"),
        S("end_of_sentence")},
       {"model text:let me look", "model call:f()", "model call:g(a=[1,{\"b\":\"é\"}];c=1.5;)"}},
      // The next message after "end_of_sentence" starts at "Assistant" with
      // reasoning open again.
      {V::kR1,
       {T("t"), S("</think>"), T("a"), S("end_of_sentence"), S("Assistant"), T("t2"), S("</think>"), T("b"),
        S("end_of_sentence")},
       {"model thinking:t", "model text:a", "model thinking:t2", "model text:b"}},
      // A stream may end right after "</think>".
      {V::kV31Thinking, {T("t"), S("</think>")}, {"model thinking:t"}},
      // V2: a single blank opens the first message, "Assistant: " later ones.
      {V::kV2, {T(" hi"), S("end_of_sentence"), T("Assistant: again"), S("end_of_sentence")},
       {"model text:hi", "model text:again"}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(std::string(variant_name(c.variant)) + " " + c.expected.front());
    // The ids come from the tokenizer the renderer itself holds, so they belong to the vocabulary
    // the parser reads; V2 cases are therefore encoded with the V3 one.
    const auto ids = piece_ids(renderer(c.variant).tokenizer(), c.pieces);
    auto messages = parse(c.variant, ids);
    ASSERT_TRUE(messages.has_value()) << messages.error().to_string();
    EXPECT_EQ(describe_all(*messages), c.expected);
    // Pushing single ids must not change the outcome, so the parser may not depend on how its
    // input is cut.
    auto streamed = parse_streamed(c.variant, ids);
    ASSERT_TRUE(streamed.has_value());
    EXPECT_EQ(describe_all(*streamed), c.expected);
  }
}

struct FailureCase {
  V variant;
  std::vector<Piece> pieces;
  std::string text;  // the failure's display text
  // Set for errors found in the body of a call, which must report fewer ids than the stream holds.
  bool with_call_ids = false;
};

TEST(DeepSeekParser, Failures) {
  const std::vector<Piece> v3_call_open = {S("tool_calls_begin"), S("tool_call_begin"), T("function"), S("tool_sep")};
  // Builds one V3 call around the given body, ending at tool_call_end. The opening pieces are
  // copied on each call, so the shared list stays unchanged for the next case.
  auto call_with = [&](std::string body) {
    std::vector<Piece> pieces = v3_call_open;
    pieces.push_back(T(std::move(body)));
    pieces.push_back(S("tool_call_end"));
    return pieces;
  };
  const std::vector<FailureCase> cases = {
      {V::kV3, {T("a"), S("end_of_sentence"), T("b")}, "DeepSeek parser received tokens after end_of_sentence"},
      {V::kV3, {S("tool_calls_begin"), S("end_of_sentence")}, "unterminated_content"},
      {V::kV3, {T("a"), S("User")}, "Unexpected special token {User} in DeepSeek content"},
      {V::kV3, {S("tool_calls_begin"), S("User")}, "unexpected special token {User} between DeepSeek tool calls"},
      {V::kV3, {S("tool_calls_begin"), T("x"), S("tool_call_begin")},
       "expected a newline between DeepSeek tool calls, got \"x\""},
      {V::kV3, {S("tool_calls_begin"), T("x"), S("tool_calls_end")},
       "unexpected text before the end of a DeepSeek tool-call group"},
      {V::kV3, {S("tool_calls_begin"), S("tool_call_begin"), T("fn"), S("tool_sep")},
       "unsupported DeepSeek tool call type \"fn\""},
      {V::kV3, call_with("f {}"), "a DeepSeek tool call has no newline between its name and arguments", true},
      {V::kV3, call_with("f\n```json\n{}"), "DeepSeek tool arguments are not inside a ```json fence", true},
      {V::kV3, call_with("f\n```json\n{\n```"), "DeepSeek tool arguments are not JSON: ", true},
      {V::kV3, call_with("f\n```json\n[1]\n```"), "tool_schema_wrong_type", true},
      // A call without a name could be neither dispatched nor rendered again.
      {V::kV3, call_with("\n```json\n{}\n```"), "DeepSeek tool call has no function name", true},
      {V::kV31, {S("tool_calls_begin"), S("tool_call_begin"), S("tool_sep"), T("{}"), S("tool_call_end")},
       "DeepSeek tool call has no function name", true},
      {V::kV3, {T("a<think>b"), S("end_of_sentence")}, "DeepSeek V3 completion contains an unterminated <think> block"},
      {V::kV3, {T("no end")}, "unterminated_content"},
      {V::kV3, {S("tool_calls_begin")}, "unterminated_content"},
      {V::kV2, {T("Assistant: hi"), S("end_of_sentence")}, "missing_message_header"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.text);
    const DeepSeekRenderer r = renderer(c.variant);
    auto ids = piece_ids(r.tokenizer(), c.pieces);
    auto result = parse(c.variant, ids);
    ASSERT_FALSE(result.has_value());
    std::string want = c.text;
    // The parser prints the numeric id of the token, which depends on the vocabulary, so the table
    // holds a placeholder. The 6 is the length of "{User}".
    if (auto open = want.find("{User}"); open != std::string::npos) {
      want.replace(open, 6, std::to_string(*r.tokenizer()->encode_special("User")));
    }
    // A substring is enough, because some entries are just a failure name or the fixed start of a
    // message, such as the JSON one that goes on with the reader's own text.
    EXPECT_NE(result.error().to_string().find(want), std::string::npos) << result.error().to_string();
    if (c.with_call_ids) {
      // The failure carries the ids of the call body, not the whole stream.
      EXPECT_LT(result.error().sampled_tokens.size(), ids.size());
      EXPECT_FALSE(result.error().sampled_tokens.empty());
    } else {
      EXPECT_FALSE(result.error().sampled_tokens.empty());
    }
  }
}

// The failure table only checks that a V2 header is missing. This test goes to the parser itself
// to read the structured error and the text it quotes.
TEST(DeepSeekParser, V2PrefixFailureNamesTheText) {
  auto parser = DeepSeekV3OutputParser::create(v3_tokenizer(), V::kV2);
  ASSERT_TRUE(parser.has_value());
  render::ParseUpdates out;
  // The wrong opening is not reported yet: "x" is accepted although a V2 turn has to open with a
  // blank, and the error comes with the end_of_sentence pushed next.
  for (uint32_t id : piece_ids(v3_tokenizer(), {T("x")})) ASSERT_TRUE((*parser)->push_token(id, out).has_value());
  auto failed = (*parser)->push_token(*v3_tokenizer()->encode_special("end_of_sentence"), out);
  ASSERT_FALSE(failed.has_value());
  const auto* structure = std::get_if<StructureFailure>(&failed.error().kind.value);
  ASSERT_NE(structure, nullptr);
  const auto& header = std::get<StructureFailure::MissingMessageHeader>(structure->value);
  EXPECT_EQ(header.got_debug, "expected \" \" to open the turn, got \"x\"");
}

TEST(DeepSeekParser, UndecodableIdsFailWithTheIdsTaken) {
  const uint32_t eos = *v3_tokenizer()->encode_special("end_of_sentence");
  // The middle id fits in a uint32_t but has no text to decode to, and it sits between a good
  // token and the end token.
  const std::vector<uint32_t> ids = {piece_ids(v3_tokenizer(), {T("a")}).front(), 4000000000u, eos};
  auto result = parse(V::kV3, ids);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind.family(), ParseFailureKind::Family::kOther);
  // Two of the three ids are reported, the good one and the undecodable one; the end token after
  // them is not included.
  EXPECT_EQ(result.error().sampled_tokens, std::vector<uint32_t>(ids.begin(), ids.end() - 1));
}

TEST(DeepSeekParser, FinishAndReset) {
  auto parser = DeepSeekV3OutputParser::create(r1_tokenizer(), V::kR1);
  ASSERT_TRUE(parser.has_value());
  render::ParseUpdates out;
  // An R1 parser that has seen no token can be finished: it adds no update and counts as complete.
  ASSERT_TRUE((*parser)->finish(out).has_value());
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE((*parser)->is_complete());
  // A push is still accepted after finish. R1 starts inside the reasoning, so this token is what
  // closes it.
  ASSERT_TRUE((*parser)->push_token(*r1_tokenizer()->encode_special("</think>"), out).has_value());
  EXPECT_FALSE((*parser)->in_think());
  (*parser)->reset();
  // The reset brings back the R1 starting state, reasoning open and not complete, although the
  // parser had been finished and moved past "</think>" before.
  EXPECT_TRUE((*parser)->in_think());
  EXPECT_FALSE((*parser)->is_complete());

}

// The answer rendered for training parses back into the trained messages,
// one-shot and streamed, after the completion prompt of its context.
TEST(DeepSeekParser, TrainedAnswersParseBack) {
  // The context is what the prompt is rendered from; the run holds the model messages that are
  // rendered after it and must come back.
  struct RoundTrip {
    V variant;
    std::vector<Message> context;
    std::vector<Message> run;
  };
  const std::vector<Message> asked = {system("be brief"), user("weather in Paris?")};
  // Ends in a tool result rather than a user message, which changes how the model's turn opens.
  const std::vector<Message> after_result = {user("q"), call("f"), tool("{\"t\": 20}")};
  // The list is written [1,2] without a blank because the parser returns compact JSON and the
  // comparison is on text; [1, 2] would come back different.
  const Message get_weather = call("get_weather", {{"city", "\"Paris\""}, {"days", "[1,2]"}});
  // As deep as an argument the renderer writes may nest.
  const Message deepest = call("f", {{"a", std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']')}});
  // Thinking before a plain answer survives here, since the training rendering keeps it, whereas a
  // completion prompt drops such thinking from its messages.
  const std::vector<RoundTrip> trips = {
      {V::kV3, asked, {thinking("consider it"), answer("Sunny.")}},
      {V::kV3, asked, {thinking("need data"), get_weather, call("g")}},
      {V::kV3, asked, {answer("one moment"), get_weather}},
      {V::kV3, after_result, {answer("20 degrees")}},
      {V::kR1, asked, {thinking("consider it"), answer("Sunny, 20\u00b0C.")}},
      {V::kR1, asked, {thinking("need data"), get_weather}},
      {V::kV31, asked, {answer("Sunny.")}},
      {V::kV31, asked, {get_weather, call("g")}},
      {V::kV3, asked, {deepest}},
      {V::kV31, asked, {deepest}},
      {V::kV31, after_result, {answer("20 degrees")}},
      {V::kV31Thinking, asked, {thinking("consider it"), answer("Sunny.")}},
      {V::kV31Thinking, after_result, {thinking("so"), answer("20 degrees")}},
      {V::kV31Thinking, asked, {thinking("need data"), get_weather}},
      {V::kV2, {user("hi")}, {answer("hello there")}},
  };
  for (const RoundTrip& trip : trips) {
    SCOPED_TRACE(variant_name(trip.variant));
    const DeepSeekRenderer r = renderer(trip.variant);
    // The prompt only has to render. Its ids are not parsed, because a parser sees just what is
    // sampled after it.
    auto prompt = r.render_for_completion(trip.context);
    ASSERT_TRUE(prompt.has_value()) << prompt.error().to_string();
    // The answer is rendered according to whether its opening was already written, so this flag
    // must be taken from the same variant and context as the prompt.
    const bool opening_emitted = training_opening_emitted(trip.variant, trip.context);
    auto answer_spans = render_v3_sft_messages(*r.tokenizer(), trip.variant, trip.run, opening_emitted);
    ASSERT_TRUE(answer_spans.has_value()) << answer_spans.error().to_string();
    const auto ids = span_ids(*answer_spans);
    auto parsed = parse(trip.variant, ids);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string() << "\n" << decode_ids(r.tokenizer(), ids);
    std::vector<Message> expected = trip.run;
    // The parsed side is also checked for unexpected fields, while the hand-built side is
    // described without that check.
    EXPECT_EQ(describe_all(*parsed), describe_all(expected, false)) << decode_ids(r.tokenizer(), ids);
    auto streamed = parse_streamed(trip.variant, ids);
    ASSERT_TRUE(streamed.has_value());
    EXPECT_EQ(describe_all(*streamed), describe_all(*parsed));
  }
}

}  // namespace
}  // namespace wkz::deepseek
