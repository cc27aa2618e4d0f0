/*
 * Checks how a stream of token ids turns back into chat messages, at two levels. The V0Parser
 * tests feed ids one at a time through push_all into a bare parser, then look at the updates it
 * emitted and at the failure that stopped it. The V0RoundTrip tests use a session obtained from a
 * renderer instead, which also numbers tool calls and treats a header cut off by the end of the
 * stream as an error. Expected messages are built apart from the parser and compared whole.
 */
#include "formats/v0/output_parser.h"

#include <gtest/gtest.h>

#include "formats/v0/renderer.h"
#include "formats/v0/v0_test_support.h"
#include "render/unfinished_message.h"

namespace wkz::v0 {
namespace {

using namespace wkz::v0::testing;
using chat::AuthorKind;
using render::ParseUpdates;

// Special token ids of the o200k chat tokenizer; the renderer tests check the same numbers against
// encode_special. kUser and kModel open a message, kEndMessage closes a body, kEnd is a whole
// message by itself, and the others select the kind of content.
constexpr uint32_t kUser = 200000, kModel = 200001, kText = 200004, kImage = 200005, kEnd = 200006,
                   kThinking = 200008, kEndMessage = 200010, kToolError = 200022, kXml = 200024,
                   kCallJson = 200049;

// Every update of pushing the ids through a bare parser, then finish.
struct Pushed {
  // Holds what was emitted before a failure too, since push_all fills it on both paths.
  ParseUpdates updates;
  std::optional<ParseFailure> failure;
};

// Stops at the first id the parser refuses and then skips finish, so failure holds the first error
// and not a later one that follows from it. Passing false for finish separates errors raised by an
// id from those raised by the end of the stream. The parser is taken by reference, so a caller can
// query, reset or reuse it afterwards.
Pushed push_all(V0Parser& parser, const std::vector<uint32_t>& ids, bool finish = true) {
  Pushed out;
  for (uint32_t id : ids) {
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

// Joins the streamed pieces in order and passes over updates that append nothing. The generic
// lambda needs a text member in every alternative of the content variant; an alternative without
// one would not compile here.
std::string joined_text(const ParseUpdates& updates) {
  std::string out;
  for (const auto& update : updates) {
    if (const auto* piece = update.as_append_content()) {
      out += std::visit([](const auto& part) { return part.text; }, piece->content);
    }
  }
  return out;
}

chat::Message expected(AuthorKind kind, chat::Content content, std::optional<std::string> name = {}) {
  return chat::Message(chat::ContentBox(std::move(content)), chat::Author{kind, std::move(name)}, "",
                       chat::MessageChannel::kMain);
}

TEST(V0Parser, ModelTextStreamsAndCompletes) {
  V0Parser parser(o200k());
  Pushed pushed = push_all(parser, ids({{kModel, kText}, ordinary("hi there"), {kEndMessage}}));
  ASSERT_FALSE(pushed.failure);
  // The least a streamed text message gives: its header, one piece of content and the completed
  // message. The number of pieces is left open.
  ASSERT_GE(pushed.updates.size(), 3u);
  EXPECT_EQ(*pushed.updates.front().as_new_message(),
            (chat::StreamingMessageHeader{chat::Author{AuthorKind::kModel, std::nullopt}, std::nullopt}));
  EXPECT_EQ(joined_text(pushed.updates), "hi there");
  EXPECT_EQ(*pushed.updates.back().as_complete(), expected(AuthorKind::kModel, chat::Text{"hi there"}));
  EXPECT_TRUE(parser.is_complete());
}

// Each row is a full id stream with the messages it must complete. A body with no author token
// before it belongs to the model, and kEnd completes a message without a kEndMessage. In the junk
// row the stray text, the first kEndMessage and 200028 leave no trace, so the result starts at
// kModel. Inside an open text body kText loses its special meaning and is spelled out, which gives
// "a<|content_text|>".
TEST(V0Parser, MessageShapes) {
  struct Case {
    std::string name;
    std::vector<uint32_t> ids;
    std::vector<chat::Message> messages;
  };
  const Case cases[] = {
      {"body without message token", ids({{kText}, ordinary("x"), {kEndMessage}}),
       {expected(AuthorKind::kModel, chat::Text{"x"})}},
      {"named user", ids({{kUser}, ordinary("ann"), {kText}, ordinary("yo"), {kEndMessage}}),
       {expected(AuthorKind::kUser, chat::Text{"yo"}, "ann")}},
      {"end of sampling alone", {kEnd}, {expected(AuthorKind::kModel, chat::ModelEndSampling{})}},
      {"ordinary ids before a message are dropped", ids({ordinary("junk"), {kEndMessage, 200028, kModel, kThinking},
                                                         ordinary("t"), {kEndMessage}}),
       {expected(AuthorKind::kModel, chat::Thinking{"t"})}},
      {"content token inside a body is text", ids({{kModel, kText}, ordinary("a"), {kText}, {kEndMessage}}),
       {expected(AuthorKind::kModel, chat::Text{"a<|content_text|>"})}},
      {"tool error", ids({{200003, kToolError}, ordinary("bad"), {kEndMessage}}),
       {expected(AuthorKind::kTool, chat::ToolError{"bad"})}},
      {"system", ids({{200002, kText}, ordinary("s"), {kEndMessage}}), {expected(AuthorKind::kSystem, chat::Text{"s"})}},
  };
  for (const Case& c : cases) {
    V0Parser parser(o200k());
    Pushed pushed = push_all(parser, c.ids);
    // gtest evaluates the streamed part when the assertion fails, so the empty optional is not
    // dereferenced on success.
    ASSERT_FALSE(pushed.failure) << c.name << ": " << pushed.failure->to_string();
    std::vector<chat::Message> messages;
    for (const auto& update : pushed.updates) {
      if (const auto* message = update.as_complete()) messages.push_back(*message);
    }
    EXPECT_EQ(messages, c.messages) << c.name;
  }
}

TEST(V0Parser, ThinkingStreamsThinkingToolErrorStreamsNothing) {
  V0Parser parser(o200k());
  // The tool error follows the first kEndMessage directly, with no reset between the two messages.
  Pushed pushed = push_all(parser, ids({{kModel, kThinking}, ordinary("deep"), {kEndMessage, kModel, kToolError},
                                        ordinary("e"), {kEndMessage}}));
  ASSERT_FALSE(pushed.failure);
  // Pieces are sorted by content type: the thinking body has to stream, while the tool error's
  // text may arrive in its completed message but not as an appended piece.
  size_t thinking_pieces = 0, other_pieces = 0;
  for (const auto& update : pushed.updates) {
    if (const auto* piece = update.as_append_content()) {
      (std::holds_alternative<chat::Thinking>(piece->content) ? thinking_pieces : other_pieces)++;
    }
  }
  EXPECT_GT(thinking_pieces, 0u);
  EXPECT_EQ(other_pieces, 0u);
}

TEST(V0Parser, ToolCallBody) {
  V0Parser parser(o200k());
  // The body opens with the content token alone, so the model is the implied author. The number 1
  // comes back as the argument text "1", because argument values are kept as JSON text.
  Pushed pushed = push_all(parser, ids({{kCallJson}, ordinary(R"({"name":"get","args":{"a":1}})"), {kEndMessage}}));
  ASSERT_FALSE(pushed.failure);
  chat::InvokeTool call = invoke("get", {{"a", "1"}});
  EXPECT_EQ(*pushed.updates.back().as_complete(), expected(AuthorKind::kModel, call));
}

// Pins the error text together with the tokens attached to it. For a bad body these are the body's
// own ids, without the token that opened it or the one that closed it: kImage, 16, 17 reports 16
// and 17. For a header name that can't be decoded they are the ids of the name. In the row closed
// at once, kEndMessage stands where a content token belongs and is therefore reported as the
// unknown kind.
TEST(V0Parser, FailureKindsAndSampledTokens) {
  const std::vector<uint32_t> image_body = {kImage, 16, 17};
  const std::vector<uint32_t> bad_json = ordinary(R"({"name":"get"})");
  // The byte 0xC3 alone: the start of a two-byte character.
  const std::vector<uint32_t> lead = ordinary("\xC3");
  // The rows below use this as a single id, so the tokenizer must not split the byte or join it to
  // anything.
  ASSERT_EQ(lead.size(), 1u);
  const uint32_t lead_byte = lead[0];
  struct Case {
    std::string name;
    std::vector<uint32_t> ids;
    std::string text;
    std::vector<uint32_t> sampled;
  };
  const Case cases[] = {
      {"unknown kind", ids({{kModel}, image_body, {kEndMessage}}), "Error: unknown_content_type\nDetail: unknown content type: image",
       {16, 17}},
      {"xml body", ids({{kXml, 16}, {kEndMessage}}), "Error: unknown_content_type\nDetail: unknown content type: xml", {16}},
      {"header closed at once", {kUser, kEndMessage, kEndMessage},
       "Error: unknown_content_type\nDetail: unknown content type: end_message", {}},
      {"tool body", ids({{kCallJson}, bad_json, {kEndMessage}}),
       "Error: tool_schema_missing_field\nDetail: missing field: args", bad_json},
      {"pending byte at end_message", {kModel, kText, lead_byte, kEndMessage},
       "Error: internal_state_error\nDetail: Incomplete UTF-8 sequence at end of message: 1 tokens remaining",
       {lead_byte}},
      {"header name not UTF-8", {kUser, lead_byte, kText},
       "Error: utf8_content\nDetail: Could not decode content as UTF-8: Invalid UTF-8", {lead_byte}},
  };
  for (const Case& c : cases) {
    V0Parser parser(o200k());
    // Without finish, the failure has to come from one of the pushed ids.
    Pushed pushed = push_all(parser, c.ids, false);
    ASSERT_TRUE(pushed.failure) << c.name;
    std::string text = pushed.failure->to_string();
    // Compares the text up to the first blank line. If there is none, find returns npos and substr
    // keeps the whole string.
    EXPECT_EQ(text.substr(0, text.find("\n\n")), c.text) << c.name;
    EXPECT_EQ(pushed.failure->sampled_tokens, c.sampled) << c.name;
  }
}

// The end of the stream has three outcomes. A model text body with content fails but hands back
// the unfinished message; a user body, or a model body still empty, fails without one; a stream
// that stops inside a header is no failure for the bare parser.
TEST(V0Parser, FinishInsideABody) {
  {
    V0Parser parser(o200k());
    Pushed pushed = push_all(parser, ids({{kModel, kText}, ordinary("abc")}));
    ASSERT_TRUE(pushed.failure);
    const chat::Message* unfinished = render::unfinished_message_of(*pushed.failure);
    ASSERT_NE(unfinished, nullptr);
    EXPECT_EQ(*unfinished, expected(AuthorKind::kModel, chat::Text{"abc"}));
    EXPECT_TRUE(pushed.failure->sampled_tokens.empty());
  }
  for (const auto& opening : {std::vector<uint32_t>{kUser, kText, 16}, std::vector<uint32_t>{kModel, kText}}) {
    V0Parser parser(o200k());
    Pushed pushed = push_all(parser, opening);
    ASSERT_TRUE(pushed.failure);
    EXPECT_EQ(pushed.failure->to_string(), "Error: unterminated_content\nDetail: stream ended before the message content was complete");
    EXPECT_EQ(render::unfinished_message_of(*pushed.failure), nullptr);
  }
  // The name "ann" was read but no content token came, so no message was announced and no update
  // exists. is_complete is what tells this state from a finished one.
  V0Parser header_only(o200k());
  Pushed pushed = push_all(header_only, ids({{kUser}, ordinary("ann")}));
  EXPECT_FALSE(pushed.failure);
  EXPECT_TRUE(pushed.updates.empty());
  EXPECT_FALSE(header_only.is_complete());
  header_only.reset();
  EXPECT_TRUE(header_only.is_complete());
  // After reset the same parser takes a new stream, even though finish was already called on it.
  pushed = push_all(header_only, ids({{kModel, kText}, ordinary("ok"), {kEndMessage}}));
  EXPECT_FALSE(pushed.failure);
}

// The model's answer, rendered as a continuation of the prompt, parses back
// to the messages it was rendered from, one-shot and in pieces.
TEST(V0RoundTrip, RenderedAnswerParsesBack) {
  V0Renderer renderer(o200k());
  chat::InvokeTool call = invoke("lookup", {{"query", "\"weather in Zürich\""}, {"days", "3"}});
  // An id that must get lost: the rendered tokens don't contain it, so the parsed call carries a
  // generated one instead.
  call.tool_call_id = "call-7";
  std::vector<chat::Message> prompt = {system("be brief"), message(AuthorKind::kUser, chat::Text{"hi 👋"}, "ann")};
  std::vector<chat::Message> answer = {
      message(AuthorKind::kModel, chat::Thinking{"They want weather; ünïcode ✓"}),
      message(AuthorKind::kModel, call),
      model("It is sunny.\nLines\tand \"quotes\"."),
      chat::end_sampling_message(false),
  };

  auto prompt_spans = renderer.render_for_completion(prompt);
  ASSERT_TRUE(prompt_spans.has_value());
  auto continuation = renderer.render_next_message(prompt, answer);
  ASSERT_TRUE(continuation.has_value());
  // The next line takes the ids from the first span alone, so a second span would drop part of the
  // answer unnoticed.
  ASSERT_EQ(continuation->size(), 1u);
  const auto& answer_ids = std::get<spans::EncodedTextTokenSpan>((*continuation)[0]).tokens;

  auto session = renderer.new_parser_for(prompt);
  ASSERT_TRUE(session.has_value());
  auto parsed = render::parse_completed_messages(*session, answer_ids);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
  // The format carries no tool-call id: the session numbers the call after
  // the conversation's calls (none). Arguments come back in sorted order.
  std::vector<chat::Message> want;
  // Rebuilds each message from author and content, leaving behind other fields that the tokens
  // can't carry. Entry 1, the call, is then replaced.
  for (const auto& m : answer) want.push_back(expected(m.author.kind, m.content.get(), m.author.name));
  chat::InvokeTool sorted = invoke("lookup", {{"days", "3"}, {"query", "\"weather in Zürich\""}});
  sorted.tool_call_id = "functions.lookup:0";
  want[1] = expected(AuthorKind::kModel, sorted);
  EXPECT_EQ(*parsed, want);

  // Streaming in pieces of every size equals one-shot.
  for (size_t piece : {1u, 2u, 3u, 7u}) {
    std::vector<spans::TokenSpan> pieces;
    // Cuts the ids into runs of the given size, the last one shorter when needed: 10 ids in pieces
    // of 7 give runs of 7 and 3.
    for (size_t at = 0; at < answer_ids.size(); at += piece) {
      size_t end = std::min(answer_ids.size(), at + piece);
      pieces.push_back(spans::EncodedTextTokenSpan{spans::TokenIds(std::vector<uint32_t>(answer_ids.begin() + at, answer_ids.begin() + end))});
    }
    // Reuses the session of the one-shot parse. Equal results also mean that the call is numbered
    // 0 again, so a parse leaves no count behind.
    auto streamed = render::parse_completed_messages(*session, std::span<const spans::TokenSpan>(pieces));
    ASSERT_TRUE(streamed.has_value()) << piece;
    EXPECT_EQ(*streamed, *parsed) << piece;
  }
}

TEST(V0RoundTrip, GeneratedToolCallIdsFollowTheConversation) {
  V0Renderer renderer(o200k());
  chat::InvokeTool earlier = invoke("f", {});
  // The prompt already holds one call, which takes number 0, so the call in the answer becomes
  // number 1.
  std::vector<chat::Message> prompt = {user("q"), message(AuthorKind::kModel, earlier)};
  auto session = renderer.new_parser_for(prompt);
  ASSERT_TRUE(session.has_value());
  std::vector<uint32_t> answer = ids({{kCallJson}, ordinary(R"({"name":"f","args":{}})"), {kEndMessage}});
  auto parsed = render::parse_completed_messages(*session, answer);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ((*parsed)[0].content_if<chat::InvokeTool>()->tool_call_id, "functions.f:1");
  // A second parse gives functions.f:1 again and not f:2: numbering starts from the conversation,
  // whatever was parsed before.
  auto again = render::parse_completed_messages(*session, answer);
  EXPECT_EQ(*again, *parsed);
}

// Unlike finish on the bare parser, the session refuses a stream that ends after an author token.
TEST(V0RoundTrip, SessionReportsUnterminatedHeader) {
  V0Renderer renderer(o200k());
  auto session = renderer.new_parser();
  auto parsed = render::parse_completed_messages(*session, ids({{kModel, kText}, ordinary("a"), {kEndMessage, kUser}}));
  ASSERT_FALSE(parsed.has_value());
  // 36 is the length of the compared prefix, newline included, so the detail itself stays
  // unchecked.
  EXPECT_EQ(parsed.error().to_string().substr(0, 36), "Error: unterminated_structure\nDetail");
  // Here the failure carries the whole stream, the completed message too: kModel, kText and
  // kEndMessage make 3, then the ids of "a", then the trailing kUser.
  EXPECT_EQ(parsed.error().sampled_tokens.size(), 3 + ordinary("a").size() + 1);
}

}  // namespace
}  // namespace wkz::v0
