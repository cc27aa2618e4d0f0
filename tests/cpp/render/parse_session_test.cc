/*
 * Exercises the path from sampled token ids to finished messages. A toy parser turns ids into
 * updates, the session keeps the consumed ids and the tool-call id registry around it, and
 * parse_completed_messages pushes a whole stream and collects the messages. The tests hold a
 * session to being as good as new after a stream, whether that succeeded, failed or threw, and a
 * failure to reporting the ids consumed so far. Generated tool-call ids are numbered from a seed
 * taken from the earlier conversation.
 */
#include "render/parse_session.h"

#include <gtest/gtest.h>

#include <new>

#include "render/span_debug_text.h"

namespace wkz::render {
namespace {

using chat::Message;

// A parser of a toy format: 1 opens a Model message, 10..35 append the letters
// a..z, 2 completes the open message as Text, 3 completes it as a tool call
// named after its text, 4 as a tool call that brings the id "given", 5 emits
// an end-of-sampling message, 6 runs out of memory (throws std::bad_alloc), 9
// fails of kind Other. The structure stays open between 1 and its completion.
class ToyParser final : public OutputParser {
 public:
  // Ids without a branch, such as 7 and 8, are accepted and emit nothing, which gives streams with
  // tokens but no content.
  ParseStep push_token(uint32_t id, ParseUpdates& out) override {
    if (id == 1) {
      open_ = true;
      text_.clear();
      out.push_back(ParseUpdate::new_message({chat::Author{chat::AuthorKind::kModel, std::nullopt}, std::nullopt}));
    } else if (id >= 10 && id <= 35) {
      // Id 17 is h and 18 is i, so {1, 17, 18, 2} spells "hi". The update carries just the new
      // letter, while text_ gathers the whole text for the completed message.
      std::string piece(1, static_cast<char>('a' + (id - 10)));
      text_ += piece;
      out.push_back(ParseUpdate::append_content({0, chat::Text{piece}}));
    } else if (id == 2 || id == 3 || id == 4) {
      open_ = false;
      chat::Content content = chat::Text{text_};
      if (id != 2) {
        chat::InvokeTool call;
        call.name = text_;
        // A call completed by 3 brings no id, so the session has to generate one.
        if (id == 4) call.tool_call_id = "given";
        content = call;
      }
      out.push_back(ParseUpdate::complete(Message::of_content(std::move(content))));
    } else if (id == 5) {
      out.push_back(ParseUpdate::complete(chat::end_sampling_message(false)));
    } else if (id == 6) {
      throw std::bad_alloc();
    } else if (id == 9) {
      return std::unexpected(ParseFailure::other("toy failure"));
    }
    return {};
  }
  ParseStep finish(ParseUpdates&) override { return {}; }
  // finish() never fails here, so an unterminated stream shows only through this answer.
  bool is_complete() const override { return !open_; }
  // Clearing a string allocates nothing, so this also works after memory has run out.
  void reset() noexcept override {
    open_ = false;
    text_.clear();
  }

 private:
  bool open_ = false;
  std::string text_;
};

ParseSession toy_session() { return ParseSession(std::make_unique<ToyParser>()); }

// A failure is recorded with its text and becomes an empty list, so the caller never reads an
// absent value.
std::vector<Message> parse_ok(ParseSession& session, std::vector<uint32_t> ids) {
  auto messages = parse_completed_messages(session, ids);
  EXPECT_TRUE(messages.has_value()) << (messages ? "" : messages.error().to_string());
  return messages ? *messages : std::vector<Message>{};
}

TEST(ParseSession, CompletesMessagesAndResetsAfterEveryStream) {
  ParseSession session = toy_session();
  auto messages = parse_ok(session, {1, 17, 18, 2});
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(*messages[0].content_if<chat::Text>(), chat::Text{"hi"});
  EXPECT_TRUE(session.consumed_ids().empty());
  EXPECT_EQ(session.progress().tokens_seen(), 0u);
  // Nothing carries over: the same ids give the same messages again.
  EXPECT_EQ(parse_ok(session, {1, 17, 18, 2}), messages);
}

TEST(ParseSession, EmptyStreamGivesNothingAndNoFailure) {
  ParseSession session = toy_session();
  EXPECT_TRUE(parse_ok(session, {}).empty());
  // A text span without ids counts as an empty stream, not as tokens that produced no content,
  // which would be a failure.
  std::vector<spans::TokenSpan> empty_text = {spans::EncodedTextTokenSpan{}};
  auto from_spans = parse_completed_messages(session, std::span<const spans::TokenSpan>(empty_text));
  ASSERT_TRUE(from_spans.has_value());
  EXPECT_TRUE(from_spans->empty());
}

TEST(ParseSession, FailureCarriesEveryIdOfTheCallAndLeavesSessionUsable) {
  ParseSession session = toy_session();
  ParseUpdates out;
  out.push_back(ParseUpdate::new_message({}));  // an earlier caller's update stays
  // The parser emits an opened message and the letter a before 9 fails. Both are taken out of the
  // caller's list again, and 11, which comes after the failure, is not among the sampled tokens.
  auto pushed = session.push_tokens(std::vector<uint32_t>{1, 10, 9, 11}, out);
  ASSERT_FALSE(pushed.has_value());
  EXPECT_EQ(pushed.error().sampled_tokens, (std::vector<uint32_t>{1, 10, 9}));
  EXPECT_EQ(pushed.error().to_string(), "toy failure");
  EXPECT_EQ(out.size(), 1u);
  EXPECT_TRUE(session.consumed_ids().empty());
  EXPECT_EQ(parse_ok(session, {1, 10, 2}).size(), 1u);
}

TEST(ParseSession, OpenStructureAtEndIsUnterminated) {
  ParseSession session = toy_session();
  // No completing id follows 1, so the end of the stream finds the structure open. The last check
  // shows that this failure resets the session too.
  auto result = parse_completed_messages(session, std::vector<uint32_t>{1, 10});
  ASSERT_FALSE(result.has_value());
  const auto* structure = std::get_if<StructureFailure>(&result.error().kind.value);
  ASSERT_NE(structure, nullptr);
  EXPECT_EQ(structure->code(), StructureFailure::Code::kUnterminatedStructure);
  EXPECT_EQ(result.error().sampled_tokens, (std::vector<uint32_t>{1, 10}));
  EXPECT_EQ(parse_ok(session, {1, 10, 2}).size(), 1u);
}

TEST(ParseSession, TokensWithoutContentAreAnEmptyResponse) {
  ParseSession session = toy_session();
  // Tokens were consumed but no message came out, which is an error, in contrast to the empty
  // stream above.
  auto result = parse_completed_messages(session, std::vector<uint32_t>{7, 8});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), kEmptyResponseText);
  EXPECT_EQ(result.error().sampled_tokens, (std::vector<uint32_t>{7, 8}));
  // An end-of-sampling marker is not content either.
  result = parse_completed_messages(session, std::vector<uint32_t>{5});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), kEmptyResponseText);
}

TEST(ParseSession, NonTextSpanIsRefusedWithItsDebugText) {
  ParseSession session = toy_session();
  // The text before the padding span has already been parsed, so its ids 1 and 10 are reported;
  // the completing 2 after it is not reached.
  std::vector<spans::TokenSpan> spans = {spans::EncodedTextTokenSpan{{1, 10}}, spans::PaddingTokenSpan{3},
                                         spans::EncodedTextTokenSpan{{2}}};
  auto result = parse_completed_messages(session, std::span<const spans::TokenSpan>(spans));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(),
            "Parser only supports text tokens, got TokenSpan { span: PaddingTokenSpan(PaddingTokenSpan { num_tokens: 3 "
            "}) }");
  EXPECT_EQ(result.error().sampled_tokens, (std::vector<uint32_t>{1, 10}));
  EXPECT_TRUE(std::holds_alternative<ParseFailureKind::Other>(result.error().kind.value));
}

TEST(ParseSession, SpansInPiecesEqualOneShot) {
  ParseSession session = toy_session();
  // The cuts fall inside the first message and right after the second is opened, so parser state
  // has to survive from one span to the next.
  std::vector<spans::TokenSpan> spans = {spans::EncodedTextTokenSpan{{1, 17}}, spans::EncodedTextTokenSpan{{18, 2, 1}},
                                         spans::EncodedTextTokenSpan{{10, 3}}};
  auto pieces = parse_completed_messages(session, std::span<const spans::TokenSpan>(spans));
  ASSERT_TRUE(pieces.has_value());
  EXPECT_EQ(*pieces, parse_ok(session, {1, 17, 18, 2, 1, 10, 3}));
}

// A stream long enough to be pushed in several runs: the messages and a
// failure's sampled tokens are those of the stream as a whole.
TEST(ParseSession, LongStreamsKeepEveryMessageAndFailWithEveryId) {
  std::vector<uint32_t> ids;
  std::vector<std::string> texts;
  for (size_t length : {300u, 1u, 700u, 255u}) {
    ids.push_back(1);
    std::string text;
    for (size_t i = 0; i < length; ++i) {
      ids.push_back(10 + i % 26);
      text += static_cast<char>('a' + i % 26);
    }
    ids.push_back(2);
    texts.push_back(text);
  }
  ParseSession session = toy_session();
  auto messages = parse_ok(session, ids);
  ASSERT_EQ(messages.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(messages[i].content_if<chat::Text>()->text, texts[i]);
  // Cuts after the opening id and four letters, so the first message crosses from a very short
  // span into a very long one.
  std::vector<uint32_t> head(ids.begin(), ids.begin() + 5), tail(ids.begin() + 5, ids.end());
  std::vector<spans::TokenSpan> spans = {spans::EncodedTextTokenSpan{spans::TokenIds(head)},
                                         spans::EncodedTextTokenSpan{spans::TokenIds(tail)}};
  EXPECT_EQ(parse_completed_messages(session, std::span<const spans::TokenSpan>(spans)), messages);

  // The first two messages take 302 + 3 ids, so position 900 lies among the letters of the third.
  // The failure must report all 901 ids up to and including the 9, though two messages were
  // already complete.
  ids.insert(ids.begin() + 900, 9);
  auto failed = parse_completed_messages(session, ids);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().sampled_tokens, std::vector<uint32_t>(ids.begin(), ids.begin() + 901));
  EXPECT_TRUE(session.consumed_ids().empty());
}

TEST(SpanDebugText, ImageAndTextSpans) {
  // The quote in the location has to come out escaped, and the optional sizes show both spellings,
  // Some(7) and None.
  spans::ImageAssetPointerTokenSpan image{"a\"b", spans::ImageFormat::kJpeg, 4, 5, 6, 7, std::nullopt};
  EXPECT_EQ(token_span_debug_text(image),
            "TokenSpan { span: ImageAssetPointerTokenSpan(ImageAssetPointerTokenSpan { location: \"a\\\"b\", format: "
            "Jpeg, width: 4, height: 5, num_tokens: 6, virtual_width: Some(7), virtual_height: None }) }");
}

// The message must hold a tool call, as the result of content_if is dereferenced directly.
const chat::InvokeTool& call_of(const Message& message) { return *message.content_if<chat::InvokeTool>(); }

TEST(ToolCallIds, GeneratedIdsCountFromTheSeedAndRepeatPerStream) {
  // Conversation: three tool calls (one without id, one with a blank id, one
  // with "c3") and a tool answer whose metadata names "m1".
  std::vector<Message> conversation;
  chat::InvokeTool a;
  a.name = "f";
  conversation.push_back(Message::of_content(a));
  a.tool_call_id = "  ";
  conversation.push_back(Message::of_content(a));
  a.tool_call_id = "c3";
  conversation.push_back(Message::of_content(a));
  Message answer = Message::of_content(chat::Text{"r"});
  answer.message_metadata = chat::MessageMetadata{};
  answer.message_metadata->tool_call_id = "m1";
  conversation.push_back(answer);

  ToolCallIdRegistry seeded = seed_tool_call_ids(conversation);
  // Each tool call counts, with or without an id, so the counter is 3. The set leaves out the
  // missing and the blank id and keeps c3 and, from the answer's metadata, m1.
  EXPECT_EQ(seeded.seed_counter(), 3u);
  EXPECT_EQ(seeded.seed_ids().size(), 2u);
  EXPECT_TRUE(seeded.seed_ids().contains("c3"));
  EXPECT_TRUE(seeded.seed_ids().contains("m1"));

  ParseSession session = toy_session();
  session.replace_tool_call_ids(std::move(seeded));
  // f (generated), g (generated), then a call that gives "given".
  std::vector<uint32_t> ids = {1, 15, 3, 1, 16, 3, 1, 10, 4};
  auto first = parse_ok(session, ids);
  ASSERT_EQ(first.size(), 3u);
  // Ids 15 and 16 are the letters f and g, which become the call names. The number after the colon
  // starts at the seed, 3, and goes up by one per generated id.
  EXPECT_EQ(call_of(first[0]).tool_call_id, "functions.f:3");
  EXPECT_EQ(call_of(first[1]).tool_call_id, "functions.g:4");
  EXPECT_EQ(call_of(first[2]).tool_call_id, "given");
  // The counter returns to 3 between streams; without that, the second run would number its calls
  // from 5 or higher.
  EXPECT_EQ(parse_ok(session, ids), first);
}

// Running out of memory mid-stream unwinds to the caller with the session
// reset: the next stream is parsed as by a new session, tool-call ids
// included, and the caller's updates are as they were.
TEST(ToolCallIds, RunningOutOfMemoryMidStreamLeavesTheSessionAsNew) {
  // One call without an id seeds the counter with 1, so a reset to 0 instead of the seed would be
  // noticed.
  std::vector<Message> conversation = {Message::of_content(chat::InvokeTool{})};
  ParseSession session = toy_session();
  session.replace_tool_call_ids(seed_tool_call_ids(conversation));
  const std::vector<uint32_t> ids = {1, 15, 3, 1, 16, 3};
  const auto expected = parse_ok(session, ids);
  ASSERT_EQ(expected.size(), 2u);

  std::vector<uint32_t> failing = ids;
  // Two calls complete and receive ids before 6 throws inside a third, open message, so there are
  // updates, issued ids and parser state to roll back.
  failing.insert(failing.end(), {1, 10, 6});
  EXPECT_THROW((void)parse_completed_messages(session, failing), std::bad_alloc);
  ParseUpdates out;
  out.push_back(ParseUpdate::new_message({}));
  // Pushing directly exposes the caller's list of updates, in which the one put there beforehand
  // has to be all that is left.
  EXPECT_THROW((void)session.push_tokens(failing, out), std::bad_alloc);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_TRUE(session.consumed_ids().empty());
  EXPECT_EQ(session.progress().tokens_seen(), 0u);
  EXPECT_TRUE(session.tool_call_ids().issued_ids().empty());
  EXPECT_EQ(session.tool_call_ids().counter(), session.tool_call_ids().seed_counter());
  EXPECT_TRUE(session.parser().is_complete());
  // The generated ids are part of the compared messages, so equality covers the numbering too.
  EXPECT_EQ(parse_ok(session, ids), expected);
}

}  // namespace
}  // namespace wkz::render
