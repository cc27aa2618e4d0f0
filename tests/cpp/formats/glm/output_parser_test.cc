/*
 * Drives the parser that turns sampled ids into reasoning, answer text, tool calls and an end
 * marker. Most tests write a completion as text, have T turn its markup into special ids, and
 * compare the finished messages; others push ids one at a time and look at the streamed updates. A
 * completion starts inside the reasoning, and "</think>" moves it on to the answer. Sessions come
 * either bare or from a renderer given a conversation, which supplies the parameter schemas and
 * the calls already made. The remaining tests cover failures: bad UTF-8, unusable schemas, and the
 * work spent on malformed calls.
 */
#include "formats/glm/output_parser.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/content_debug_text.h"
#include "glm_test_support.h"

namespace wkz::chat {
// GoogleTest finds this through argument-dependent lookup, so it has to stand in the namespace of
// Message. It prints only whether metadata is present: two messages that differ just inside their
// metadata look alike in a failure.
void PrintTo(const Message& message, std::ostream* os) {
  *os << "Message(" << static_cast<int>(message.author.kind) << " " << message.author.name.value_or("-") << " \""
      << message.channel << "\" " << chat::content_debug_text(message.content.get())
      << (message.message_metadata ? " +metadata" : "") << ")";
}
}  // namespace wkz::chat

namespace wkz::glm {
namespace {

using namespace testing;
using chat::AuthorKind;

// Ids of `text` with special spellings as their ids.
std::vector<uint32_t> T(std::string_view text) { return ids_with_specials(text); }

// Builds a message as the parser delivers it: by the model, on the main channel and without
// metadata. The message builders of the support header set no channel kind, so their results
// cannot serve as expectations here.
chat::Message parsed(chat::Content content, std::optional<std::string> name = std::nullopt) {
  chat::Author author = name ? chat::Author::named(AuthorKind::kModel, *name) : chat::Author::of(AuthorKind::kModel);
  return chat::Message(chat::ContentBox(std::move(content)), std::move(author), "", chat::MessageChannel::kMain);
}

// The tool's name is expected twice, in the invocation and as the author's name, so it is copied
// first and moved only in the last statement. args hold JSON text as the parser writes it, with a
// space after each colon and comma.
chat::Message parsed_call(std::string name, std::vector<chat::ToolArg> args, std::string id) {
  chat::InvokeTool invoke;
  invoke.name = name;
  invoke.args = std::move(args);
  invoke.tool_call_id = std::move(id);
  return parsed(std::move(invoke), std::move(name));
}

// Takes the session from the caller, so a test can parse again with the same one. A failure is
// recorded and gives an empty list, which then also fails the caller's comparison.
std::vector<chat::Message> parse(render::ParseSession& session, const std::vector<uint32_t>& ids) {
  auto messages = render::parse_completed_messages(session, ids);
  EXPECT_TRUE(messages.has_value()) << (messages ? "" : messages.error().to_string());
  return messages ? *messages : std::vector<chat::Message>{};
}

std::vector<chat::Message> parse(const std::vector<uint32_t>& ids) {
  // A session made this way knows no declarations, so argument values are read as JSON whatever
  // their parameter is called.
  render::ParseSession session = GlmOutputParser::new_session(glm_tokenizer());
  return parse(session, ids);
}

// A declaration of one tool `f` whose parameter `s` admits strings and `n` does not.
chat::Message f_declaration() {
  // The string type sits inside an anyOf next to null, so the parser has to look into the
  // alternatives to see that s admits strings.
  return declare({tool_spec("f", "", R"({"type":"object","properties":{"s":{"anyOf":[{"type":"string"},{"type":"null"}]},"n":{"type":"integer"}}})")});
}

std::vector<chat::Message> parse_with_schemas(const std::vector<uint32_t>& ids) {
  // The declarations reach the parser through the conversation handed to new_parser_for.
  auto session = make_renderer().new_parser_for(Msgs{f_declaration()});
  EXPECT_TRUE(session.has_value());
  return parse(*session, ids);
}

TEST(GlmOutputParserTest, FinishWithoutTokensGivesNothing) {
  GlmOutputParser parser(glm_tokenizer(), DeclaredParamKinds{});
  render::ParseUpdates out;
  // An empty stream is no error at this level: finish succeeds, adds no update and leaves the
  // parser complete.
  ASSERT_TRUE(parser.finish(out).has_value());
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(parser.is_complete());
}

TEST(GlmOutputParserTest, StreamsThinkingThenAnswer) {
  GlmOutputParser parser(glm_tokenizer(), DeclaredParamKinds{});
  // The text opens with a space and has a line break after "</think>", to show later that streamed
  // pieces keep white space which the finished messages drop. The emoji and the Chinese characters
  // take several bytes each, so a piece must not be cut inside one.
  const std::vector<uint32_t> ids = T(" Let me think 🤔 about 汉字. </think>\nThe answer is 42 ✓<|endoftext|>");
  render::ParseUpdates out;
  for (uint32_t id : ids) ASSERT_TRUE(parser.push_token(id, out).has_value());
  // The end token alone completes the parser; finish has not been called yet.
  EXPECT_TRUE(parser.is_complete());
  ASSERT_FALSE(out.empty());
  // The first update announces the message and carries no content, which is why the loop below
  // starts at 1.
  ASSERT_NE(out[0].as_new_message(), nullptr);
  EXPECT_EQ(*out[0].as_new_message(), (chat::StreamingMessageHeader{chat::Author::of(AuthorKind::kModel), std::nullopt}));
  std::string thinking, text;
  for (size_t i = 1; i < out.size(); ++i) {
    const chat::StreamingContent* piece = out[i].as_append_content();
    ASSERT_NE(piece, nullptr);
    if (const auto* t = std::get_if<chat::Thinking>(&piece->content)) {
      // Reasoning streams under content index 0 and answer text under 1, and no reasoning may
      // arrive once answer text has begun.
      EXPECT_EQ(piece->content_index, 0u);
      EXPECT_TRUE(text.empty()) << "thinking after answer text";
      thinking += t->text;
    } else {
      EXPECT_EQ(piece->content_index, 1u);
      text += std::get<chat::Text>(piece->content).text;
    }
    // An id that yields no finished character must give no update, not an empty piece.
    EXPECT_FALSE(std::visit([](const auto& c) { return c.text.empty(); }, piece->content));
  }
  // The joined pieces are the text as sampled, with the outer white space still there.
  EXPECT_EQ(thinking, " Let me think 🤔 about 汉字. ");
  EXPECT_EQ(text, "\nThe answer is 42 ✓");
  // Cleared so that what follows holds only the updates of finish.
  out.clear();
  ASSERT_TRUE(parser.finish(out).has_value());
  std::vector<chat::Message> messages;
  // finish must deliver nothing but completed messages here, since as_complete is dereferenced for
  // each update.
  for (const auto& update : out) messages.push_back(*update.as_complete());
  // The finished messages are trimmed: " Let me think 🤔 about 汉字. " loses its outer spaces and the
  // answer its leading line break.
  EXPECT_EQ(messages, (Msgs{parsed(chat::Thinking{"Let me think 🤔 about 汉字."}), parsed(chat::Text{"The answer is 42 ✓"}),
                            chat::end_sampling_message(false)}));
}

TEST(GlmOutputParserTest, CompletionShapes) {
  struct Case {
    const char* name;
    std::string completion;
    std::vector<chat::Message> expected;
  };
  // The rows end with different tokens: "<|user|>", "<|observation|>", "<|assistant|>" and
  // "<|endoftext|>" each close the completion. In "<think><think>x<think>y</think><think>z" the
  // first two are skipped because no text has come yet; the third follows x and stays in the
  // reasoning, and the fourth stays in the answer.
  const std::vector<Case> cases = {
      {"no </think>: all reasoning, markup not read",
       "idea<tool_call>f<arg_key>a</arg_key><arg_value>1</arg_value></tool_call><|user|>",
       {parsed(chat::Thinking{"idea<tool_call>f<arg_key>a</arg_key><arg_value>1</arg_value></tool_call>"}),
        chat::end_sampling_message(false)}},
      {"</think> first: no reasoning message", "</think>hi<|observation|>",
       {parsed(chat::Text{"hi"}), chat::end_sampling_message(false)}},
      {"cut off before an end token", "a</think>b", {parsed(chat::Thinking{"a"}), parsed(chat::Text{"b"}),
                                                     chat::end_sampling_message(true)}},
      {"tokens after the end token are ignored", "a</think>b<|assistant|>c</think>d<|endoftext|>",
       {parsed(chat::Thinking{"a"}), parsed(chat::Text{"b"}), chat::end_sampling_message(false)}},
      {"leading <think> run dropped, a later one is text", "<think><think>x<think>y</think><think>z<|endoftext|>",
       {parsed(chat::Thinking{"x<think>y"}), parsed(chat::Text{"<think>z"}), chat::end_sampling_message(false)}},
      {"blank texts give no message", " \n</think>\t<|endoftext|>", {chat::end_sampling_message(false)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(T(c.completion)), c.expected);
  }
  // A completion without any content is an empty response.
  render::ParseSession session = GlmOutputParser::new_session(glm_tokenizer());
  // Calls the library function directly because the parse helper would record this failure. An end
  // token alone is an error, whereas the blank row above, which did sample something before its
  // end token, gives a lone end marker.
  auto empty = render::parse_completed_messages(session, T("<|endoftext|>"));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind.family(), ParseFailureKind::Family::kEmptyResponse);
  // This is the marker expected for the completion cut off above. It stands for an end that was
  // not sampled, hence weight 0 and the synthetic flag.
  auto synthetic = chat::end_sampling_message(true);
  EXPECT_EQ(synthetic.message_metadata->training_metadata->weight, 0.0);
  EXPECT_TRUE(synthetic.message_metadata->training_metadata->is_synthetic);
}

TEST(GlmOutputParserTest, ThinkTokensStreamNothingAtTheStartAndTextLater) {
  GlmOutputParser parser(glm_tokenizer(), DeclaredParamKinds{});
  render::ParseUpdates out;
  // The skipped tokens still cause the header to be sent, so exactly one update is there.
  for (uint32_t id : T("<think><think>")) ASSERT_TRUE(parser.push_token(id, out).has_value());
  EXPECT_EQ(out.size(), 1u) << "only the header";
  for (uint32_t id : T("a<think>")) ASSERT_TRUE(parser.push_token(id, out).has_value());
  // One header, one piece for "a" and one for the "<think>" after it, which is text because the
  // reasoning has begun.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].as_append_content()->content, chat::StreamingContentPart(chat::Thinking{"<think>"}));
  // After the end token nothing streams.
  for (uint32_t id : T("</think>x<|user|>y")) ASSERT_TRUE(parser.push_token(id, out).has_value());
  // Pushing y after the end token succeeds but adds no update, so the last piece is still x.
  EXPECT_EQ(out.back().as_append_content()->content, chat::StreamingContentPart(chat::Text{"x"}));
}

TEST(GlmOutputParserTest, ToolCalls) {
  struct Case {
    const char* name;
    std::string answer;  // after "</think>", before "<|endoftext|>"
    std::vector<chat::Message> expected;  // before the end marker
  };
  const std::string tc = "<tool_call>";
  // Text outside the calls is gathered, trimmed and placed before them: "<tool_call>a</tool_call>
  // and <tool_call>b..." gives "and", then a, then b. Call ids are numbered across tools, hence
  // functions.a:0 and functions.b:1. A value that is JSON is written out afresh, so 1.50 becomes
  // 1.5 and the spaces around an integer go; " v " is not JSON and keeps its spaces as a string. A
  // block that is refused stays in the text with its markup.
  const std::vector<Case> cases = {
      {"one call with typed values",
       "Sure.\n<tool_call>get_weather\n<arg_key>city</arg_key>\n<arg_value>Paris</arg_value>\n"
       "<arg_key>days</arg_key><arg_value>3</arg_value><arg_key>opts</arg_key><arg_value>{\"b\":1,\"a\":[true,1.50]}"
       "</arg_value></tool_call>",
       {parsed(chat::Text{"Sure."}),
        parsed_call("get_weather", {{"city", "\"Paris\""}, {"days", "3"}, {"opts", R"({"b": 1, "a": [true, 1.5]})"}},
                    "functions.get_weather:0")}},
      {"two calls, text between kept", "<tool_call>a</tool_call> and <tool_call>b<arg_key>x</arg_key><arg_value>"
                                       "null</arg_value></tool_call>",
       {parsed(chat::Text{"and"}), parsed_call("a", {}, "functions.a:0"), parsed_call("b", {{"x", "null"}}, "functions.b:1")}},
      {"empty name stays text", "<tool_call> </tool_call>", {parsed(chat::Text{"<tool_call> </tool_call>"})}},
      {"name with a space stays text", "<tool_call>get weather</tool_call>",
       {parsed(chat::Text{"<tool_call>get weather</tool_call>"})}},
      {"name with < stays text", "<tool_call>a<b</tool_call>", {parsed(chat::Text{"<tool_call>a<b</tool_call>"})}},
      {"text between arguments rejects the block",
       "<tool_call>f<arg_key>k</arg_key><arg_value>1</arg_value>junk</tool_call>",
       {parsed(chat::Text{"<tool_call>f<arg_key>k</arg_key><arg_value>1</arg_value>junk</tool_call>"})}},
      {"key with inner white space accepted, trimmed",
       "<tool_call>f<arg_key> my key </arg_key> \n <arg_value> v </arg_value></tool_call>",
       {parsed_call("f", {{"my key", "\" v \""}}, "functions.f:0")}},
      {"non-JSON value becomes its raw text", "<tool_call>f<arg_key>k</arg_key><arg_value>{oops</arg_value></tool_call>",
       {parsed_call("f", {{"k", "\"{oops\""}}, "functions.f:0")}},
      {"huge integers stay numbers of their own digits",
       "<tool_call>f<arg_key>k</arg_key><arg_value> 123456789012345678901234567890 </arg_value></tool_call>",
       {parsed_call("f", {{"k", "123456789012345678901234567890"}}, "functions.f:0")}},
      {"same key twice: second value at the first position",
       "<tool_call>f<arg_key>a</arg_key><arg_value>1</arg_value><arg_key>b</arg_key><arg_value>2</arg_value>"
       "<arg_key>a</arg_key><arg_value>3</arg_value></tool_call>",
       {parsed_call("f", {{"a", "3"}, {"b", "2"}}, "functions.f:0")}},
      {"<arg_key> inside a value drops the opener",
       "<tool_call>f<arg_key>a</arg_key><arg_value>1<arg_key></arg_value></tool_call>",
       {parsed(chat::Text{"<tool_call>f<arg_key>a</arg_key><arg_value>1<arg_key></arg_value></tool_call>"})}},
      {"older opener first; the newer accepted leaves the older as text",
       "<tool_call>bad name<tool_call>g</tool_call>",
       {parsed(chat::Text{"<tool_call>bad name"}), parsed_call("g", {}, "functions.g:0")}},
      {"closer without opener is text", "</tool_call>x", {parsed(chat::Text{"</tool_call>x"})}},
      {"spelled tags are text", "&lt;" + std::string("<tool_") + "call>", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A short reasoning part goes before each answer, so each expected list starts with it.
    std::vector<uint32_t> ids = T("r</think>" + c.answer);
    // This row is built by hand, because T would turn the tags into special ids. encode_ordinary
    // gives the same characters as ordinary ids, which the parser must not read as a call. The
    // answer and expected list of the row are not used for the comparison.
    if (std::string_view(c.name) == "spelled tags are text") {
      ids = T("r</think>");
      auto plain = glm_tokenizer()->encode_ordinary("<tool_call>f</tool_call>");
      ids.insert(ids.end(), plain->begin(), plain->end());
    }
    // The end token is added separately so that it stays a special id in the hand-built row too.
    const std::vector<uint32_t> end = T("<|endoftext|>");
    ids.insert(ids.end(), end.begin(), end.end());
    std::vector<chat::Message> expected = {parsed(chat::Thinking{"r"})};
    if (std::string_view(c.name) == "spelled tags are text") {
      expected.push_back(parsed(chat::Text{"<tool_call>f</tool_call>"}));
    }
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    expected.push_back(chat::end_sampling_message(false));
    EXPECT_EQ(parse(ids), expected);
  }
}

TEST(GlmOutputParserTest, StringCapableParametersKeepTheirText) {
  // The same value "\n42\n" goes to three parameters: s admits strings, n is declared as an
  // integer, and other is not declared at all.
  const std::string body = "<tool_call>f<arg_key>s</arg_key><arg_value>\n42\n</arg_value>"
                           "<arg_key>n</arg_key><arg_value>\n42\n</arg_value>"
                           "<arg_key>other</arg_key><arg_value>\n42\n</arg_value></tool_call><|endoftext|>";
  // Only s keeps the line breaks, as a JSON string. n and other are read as JSON, where the white
  // space around 42 has no meaning.
  EXPECT_EQ(parse_with_schemas(T("</think>" + body)),
            (Msgs{parsed_call("f", {{"s", "\"\\n42\\n\""}, {"n", "42"}, {"other", "42"}}, "functions.f:0"),
                  chat::end_sampling_message(false)}));
  // Without schemas every value is read as JSON.
  EXPECT_EQ(parse(T("</think>" + body))[0],
            parsed_call("f", {{"s", "42"}, {"n", "42"}, {"other", "42"}}, "functions.f:0"));
  // s admits null too: null's text is null, any other text the string's.
  EXPECT_EQ(parse_with_schemas(T("</think><tool_call>f<arg_key>s</arg_key><arg_value>null</arg_value>"
                                 "<arg_key>n</arg_key><arg_value>null</arg_value></tool_call>"))[0],
            parsed_call("f", {{"s", "null"}, {"n", "null"}}, "functions.f:0"));
  // The match with null is exact: one leading space is enough to make the value a string.
  EXPECT_EQ(parse_with_schemas(T("</think><tool_call>f<arg_key>s</arg_key><arg_value> null</arg_value></tool_call>"))[0],
            parsed_call("f", {{"s", "\" null\""}}, "functions.f:0"));
  // Another tool's parameters are not string-capable.
  EXPECT_EQ(parse_with_schemas(T("</think><tool_call>g<arg_key>s</arg_key><arg_value>7</arg_value></tool_call>"))[0],
            parsed_call("g", {{"s", "7"}}, "functions.g:0"));
}

TEST(GlmOutputParserTest, ToolCallIdsContinueTheConversation) {
  // The history holds a call with the id functions.f:0, so a new call of the same tool must be
  // numbered 1 to keep the ids in the conversation distinct.
  chat::InvokeTool earlier;
  earlier.name = "f";
  earlier.tool_call_id = "functions.f:0";
  const Msgs conversation = {f_declaration(), user("q"), message(AuthorKind::kModel, earlier), tool("r")};
  auto session = make_renderer().new_parser_for(conversation);
  ASSERT_TRUE(session.has_value());
  auto messages = parse(*session, T("</think><tool_call>f</tool_call><|observation|>"));
  // The call and the end marker; neither the empty reasoning nor the empty answer gives a message.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(*messages[0].content_if<chat::InvokeTool>()->tool_call_id, "functions.f:1");
}

TEST(GlmOutputParserTest, AttemptBudgetBoundsTheWork) {
  // Each block below costs one try (its value holds "<arg_key>", which drops
  // the opener). After 1024 tries the well-formed block stays text; after
  // 1023 it is still read.
  const std::string dropped = "<tool_call>f<arg_key>a</arg_key><arg_value><arg_key></arg_value></tool_call>";
  // The two sizes stand on either side of the limit: one uses up all the tries before the last
  // block's closer arrives, the other leaves exactly one.
  for (size_t blocks : {GlmOutputParser::kToolCallAttemptBudget, GlmOutputParser::kToolCallAttemptBudget - 1}) {
    std::string answer;
    for (size_t i = 0; i < blocks; ++i) answer += dropped;
    answer += "<tool_call>g</tool_call>";
    auto messages = parse(T("</think>" + answer + "<|endoftext|>"));
    const bool read = blocks < GlmOutputParser::kToolCallAttemptBudget;
    // With a try left, the result is text, call and end marker. Without one, the last block joins
    // the text before it and two messages remain.
    ASSERT_EQ(messages.size(), read ? 3u : 2u);
    EXPECT_EQ(messages[0].content_if<chat::Text>()->text.ends_with("<tool_call>g</tool_call>"), !read);
    if (read) {
      EXPECT_EQ(messages[1].content_if<chat::InvokeTool>()->name, "g");
    }
  }
  // Openers that fail with "try the next opener" stay open and are tried
  // again by every later closer, oldest first.
  auto messages = parse(T("</think><tool_call>x y</tool_call><tool_call>g</tool_call><|endoftext|>"));
  // The first block is refused for the space in its name and is tried again at the second closer.
  // Its refusal there must not keep the newer opener from being read.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].content_if<chat::Text>()->text, "<tool_call>x y</tool_call>");
  EXPECT_EQ(messages[1].content_if<chat::InvokeTool>()->name, "g");
}

// The GLM tokenizer, counting the ids it decodes strictly: the work of
// reading blocks at the end of a stream.
class StrictDecodeCounter final : public tokenizers::ChatTokenizer {
  using TokenId = tokenizers::TokenId;
  template <typename T>
  using TokenizerResult = tokenizers::TokenizerResult<T>;

 public:
  explicit StrictDecodeCounter(tokenizers::ChatTokenizerHandle inner) : inner_(std::move(inner)) {}
  // Counts ids, not calls, so one long decode weighs as much as many short ones. It is public
  // because the test reads it after parsing.
  size_t decoded = 0;

  void fmt(std::string& out) const override { inner_->fmt(out); }
  TokenizerResult<tokenizers::TokenIds> encode_ordinary(std::string_view text) const override {
    return inner_->encode_ordinary(text);
  }
  TokenizerResult<std::string> decode_strict(std::span<const TokenId> ids) const override {
    // The overridden method is const, so the count needs the cast. This is defined behaviour only
    // while the object itself is not created const, as with the make_shared in the test below. The
    // ids are added before decoding, so a failed decode counts too.
    const_cast<StrictDecodeCounter*>(this)->decoded += ids.size();
    return inner_->decode_strict(ids);
  }
  TokenizerResult<TokenId> encode_special(std::string_view name) const override { return inner_->encode_special(name); }
  std::optional<std::string> decode_special(TokenId id) const override { return inner_->decode_special(id); }
  std::optional<std::string_view> special_token_spelling(TokenId id) const override {
    return inner_->special_token_spelling(id);
  }
  std::string_view eos_token() const override { return inner_->eos_token(); }
  std::string_view bos_token() const override { return inner_->bos_token(); }
  std::vector<std::string> special_tokens() const override { return inner_->special_tokens(); }
  size_t token_byte_count(TokenId id) const override { return inner_->token_byte_count(id); }
  bool encodes_text_verbatim() const override { return inner_->encodes_text_verbatim(); }
  // Forwarded without counting: only decode_strict adds to the total.
  TokenizerResult<std::string> decode_bytes(std::span<const TokenId> ids) const override {
    return inner_->decode_bytes(ids);
  }

 private:
  tokenizers::ChatTokenizerHandle inner_;
};

TEST(GlmOutputParserTest, KeysRunningOverLaterOpenersAreReadOnce) {
  // Every opener but the last has a key that runs over all later openers to
  // the one "</arg_key>" of the last block, so it holds markup and is refused.
  // Decoding each such key in full made the closer's tries cost the square of
  // the openers (up to the attempt budget); the parse decodes about as many
  // ids as it holds.
  std::string text;
  // The 600 malformed openers are fewer than the budget of 1024, so the last closer can try them
  // all, oldest first, and still reach the well-formed call.
  for (int i = 0; i < 600; ++i) text += "q<arg_key><tool_call>";
  text += "q<arg_key>";
  const std::vector<uint32_t> ids =
      T("</think>" + text + "<tool_call>f<arg_key>k</arg_key><arg_value>1</arg_value></tool_call><|endoftext|>");
  // The test keeps its own pointer besides the one the session takes, so the count can be read
  // afterwards.
  auto counter = std::make_shared<StrictDecodeCounter>(glm_tokenizer());
  render::ParseSession session = GlmOutputParser::new_session(counter);
  // The refused openers come back unchanged as one text, and only the last block becomes a call.
  EXPECT_EQ(parse(session, ids), (Msgs{parsed(chat::Text{text}), parsed_call("f", {{"k", "1"}}, "functions.f:0"),
                                       chat::end_sampling_message(false)}));
  // If q is one id, a repeated block is three ids and the stream about 1,800, which puts the limit
  // near 7,250. Decoding every overrunning key in full would come to more than half a million ids,
  // so the factor 4 leaves room for constant overhead without hiding quadratic growth.
  EXPECT_LE(counter->decoded, 4 * ids.size());
}

// Finds an id whose bytes are exactly this one byte, by trying ids in ascending order. Such ids
// let a test build byte sequences that no valid text encodes to.
uint32_t byte_token(unsigned char byte) {
  static std::vector<std::optional<uint32_t>> cache(256);
  // The scan may decode up to 160,000 ids, so a hit is kept for later calls. A miss is not kept
  // and would be scanned for again.
  if (!cache[byte]) {
    for (uint32_t id = 0; id < 160000; ++id) {
      if (glm_tokenizer()->decode_bytes(std::span<const uint32_t>(&id, 1)) == std::string(1, static_cast<char>(byte))) {
        cache[byte] = id;
        break;
      }
    }
  }
  // When no id is found the test fails, and 0 is returned merely so that the caller can go on.
  EXPECT_TRUE(cache[byte].has_value());
  return cache[byte].value_or(0);
}

// Parses `ids` in a new session, which must fail on bad UTF-8; gives the
// failure's detail text and the ids it names.
struct Utf8Failure {
  std::string detail;
  // Taken from the parse error as a whole, while detail comes from the UTF-8 failure nested in it.
  std::vector<uint32_t> sampled_tokens;
};
Utf8Failure expect_utf8_failure(render::ParseSession& session, const std::vector<uint32_t>& ids) {
  auto result = render::parse_completed_messages(session, ids);
  // A parse that succeeds, or fails in another way, is recorded and gives an empty result, so the
  // caller's comparisons still run.
  if (result.has_value()) {
    ADD_FAILURE() << "parsed without a failure";
    return {};
  }
  const auto* content = std::get_if<ContentFailure>(&result.error().kind.value);
  // The failure is nested two variants deep. The null test comes first because content->value must
  // not be reached through a null pointer.
  const auto* utf8 = content == nullptr ? nullptr : std::get_if<ContentFailure::Utf8Content>(&content->value);
  if (utf8 == nullptr) {
    ADD_FAILURE() << "not a UTF-8 content failure";
    return {};
  }
  return {utf8->detail, result.error().sampled_tokens};
}

TEST(GlmOutputParserTest, Utf8Failures) {
  const uint32_t lead = byte_token(0xE4);  // first byte of a three-byte character
  struct Case {
    const char* name;
    std::vector<uint32_t> ids;
    std::string text;
  };
  // The lead byte 0xE4 needs two continuation bytes. Here "</think>" comes instead, so the move
  // from reasoning to answer is already a boundary at which held bytes are an error.
  std::vector<uint32_t> at_think = T("a");
  at_think.push_back(lead);
  at_think.push_back(special_id("</think>"));
  std::vector<uint32_t> at_end = T("</think>a");
  at_end.push_back(lead);
  // The same token that other tests write as "<|endoftext|>", given here by its bare name.
  at_end.push_back(special_id("endoftext"));
  // No end token follows, so the held byte is noticed only when the stream is finished.
  std::vector<uint32_t> at_finish = T("</think>a");
  at_finish.push_back(lead);
  const std::vector<Case> cases = {
      {"held bytes at </think>", at_think, "incomplete UTF-8 sequence at message boundary"},
      {"held bytes at an end token", at_end, "incomplete UTF-8 sequence at message boundary"},
      {"held bytes at the end of the stream", at_finish, "incomplete UTF-8 sequence at message boundary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row but used twice within it, as the second parse has to run on the
    // session that has just failed.
    render::ParseSession session = GlmOutputParser::new_session(glm_tokenizer());
    const Utf8Failure failure = expect_utf8_failure(session, c.ids);
    EXPECT_EQ(failure.detail, c.text);
    // A failure at a boundary names the whole stream, including the "a" that decoded without
    // trouble. Failures during streaming, tested below, name only the ids around the bad bytes.
    EXPECT_EQ(failure.sampled_tokens, c.ids) << "all tokens of the stream";
    // The session is usable again.
    EXPECT_EQ(parse(session, T("ok<|endoftext|>")), (Msgs{parsed(chat::Thinking{"ok"}), chat::end_sampling_message(false)}));
  }
}

// Bytes that cannot become UTF-8 fail while streaming. The failure names the
// ids from the first one the decoder still held through the failing one, as
// they were sampled: a "<think>" skipped before the reasoning's first text
// lies between them.
TEST(GlmOutputParserTest, Utf8FailuresWhileStreaming) {
  const uint32_t lead = byte_token(0xE4);  // first byte of a three-byte character
  const uint32_t think = special_id("<think>");
  // 0xFF occurs nowhere in UTF-8, so it fails at once, without a held byte before it.
  const uint32_t invalid = byte_token(0xFF);
  const std::vector<uint32_t> space_e = T(" \u00e9");  // not a continuation byte
  // The cases need this text as a single id, so that one push both holds the space that breaks the
  // sequence and more text after it.
  ASSERT_EQ(space_e.size(), 1u);
  const uint32_t a = T("a").at(0);
  struct Case {
    const char* name;
    std::vector<uint32_t> ids;
    std::vector<uint32_t> sampled;
  };
  // In {think, think, lead, think, think, invalid} the first two come before any held byte and are
  // left out, while the two after lead are skipped as text but still named, which gives four ids.
  // In {a, lead, think} the "a" has been streamed, so "<think>" counts as text; its "<" cannot
  // continue the held byte and the failure names {lead, think}.
  const std::vector<Case> cases = {
      {"an invalid byte after text", {a, invalid}, {invalid}},
      {"an invalid byte first", {invalid}, {invalid}},
      {"<think> between a held byte and its breaker", {lead, think, space_e[0]}, {lead, think, space_e[0]}},
      {"opening <think> left out", {think, think, lead, think, think, invalid}, {lead, think, think, invalid}},
      {"<think> in the reasoning is text", {a, lead, think}, {lead, think}},
      {"in the answer", {special_id("</think>"), lead, think}, {lead, think}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    render::ParseSession session = GlmOutputParser::new_session(glm_tokenizer());
    const Utf8Failure failure = expect_utf8_failure(session, c.ids);
    // Only the start of the detail is fixed here; what follows the colon is left open.
    EXPECT_TRUE(failure.detail.starts_with("invalid streamed UTF-8: "));
    EXPECT_EQ(failure.sampled_tokens, c.sampled);
    // The named ids must also be an unbroken run of the input. This holds for the expected lists
    // in the table and, through the comparison above, for the reported ones.
    EXPECT_NE(std::search(c.ids.begin(), c.ids.end(), c.sampled.begin(), c.sampled.end()), c.ids.end());
  }
}

// Renders a model turn as the continuation of a prompt and parses it back.
TEST(GlmOutputParserTest, RenderedAnswersParseBack) {
  const GlmRenderer renderer = make_renderer(GlmVariant::kGlm53, 1, true);
  // The history declares f, so the parser knows that s admits strings. It ends with a user
  // message, so the model's turn comes next, and it has no calls, so ids start at 0.
  const Msgs history = {f_declaration(), system("sys"), user("What is the weather in 東京?")};
  struct Case {
    const char* name;
    Msgs turn;
    Msgs expected;
  };
  // turn is what gets rendered and expected what must come back. They differ in what parsing adds
  // or rewrites: call ids, the tool as author name, the main channel, and the spacing in JSON such
  // as {"z": 1, ...}. Member order must survive, so z stays before a.
  const std::vector<Case> cases = {
      {"thinking and text", {thinking("Consider 🌧."), answer("Rainy.")},
       {parsed(chat::Thinking{"Consider 🌧."}), parsed(chat::Text{"Rainy."})}},
      // s admits a string or null: null comes back null.
      {"calls with string and typed arguments",
       {thinking("Need tools."), answer("Checking."),
        call("f", {{"s", "\"東京 \\\"quoted\\\"\\n\""}, {"n", "12"}}), call("f", {{"s", "null"}, {"n", "-3"}})},
       {parsed(chat::Thinking{"Need tools."}), parsed(chat::Text{"Checking."}),
        parsed_call("f", {{"s", "\"東京 \\\"quoted\\\"\\n\""}, {"n", "12"}}, "functions.f:0"),
        parsed_call("f", {{"s", "null"}, {"n", "-3"}}, "functions.f:1")}},
      {"object arguments keep member order", {call("g", {{"o", R"({"z":1,"a":{"y":[1,2]}})"}})},
       {parsed_call("g", {{"o", R"({"z": 1, "a": {"y": [1, 2]}})"}}, "functions.g:0")}},
  };
  auto prompt = renderer.render_for_completion(history);
  ASSERT_TRUE(prompt.has_value());
  const std::vector<uint32_t> prompt_ids = ids_of(*prompt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Msgs full = history;
    full.insert(full.end(), c.turn.begin(), c.turn.end());
    std::vector<uint32_t> ids = ids_of(*renderer.render_conversation(full));
    // The end token is added by hand to stand for the one a model would sample. Without it the
    // parse would count as cut off and the expected end marker would not match.
    ids.push_back(special_id("endoftext"));
    // Rendering the history for completion must give a prefix of the full conversation, otherwise
    // the cut below would not fall at the start of the model's turn. This form of std::equal does
    // not check the second length, so ids must be at least as long as the prompt.
    ASSERT_TRUE(std::equal(prompt_ids.begin(), prompt_ids.end(), ids.begin()));
    const std::vector<uint32_t> answer_ids(ids.begin() + static_cast<std::ptrdiff_t>(prompt_ids.size()), ids.end());
    // Made from the history without the turn, as it would be before sampling. Given the full
    // conversation, it would already know the calls that are about to be parsed.
    auto session = renderer.new_parser_for(history);
    ASSERT_TRUE(session.has_value());
    Msgs expected = c.expected;
    expected.push_back(chat::end_sampling_message(false));
    EXPECT_EQ(parse(*session, answer_ids), expected);

    // Streaming one id at a time gives the same updates as one push.
    render::ParseUpdates one_shot, streamed;
    // Two sessions with the same history, so that the only difference between them is how the ids
    // are pushed.
    auto a = renderer.new_parser_for(history);
    auto b = renderer.new_parser_for(history);
    ASSERT_TRUE(a->push_tokens(answer_ids, one_shot).has_value());
    ASSERT_TRUE(a->finish(one_shot).has_value());
    for (uint32_t id : answer_ids) ASSERT_TRUE(b->push_tokens(std::span<const uint32_t>(&id, 1), streamed).has_value());
    ASSERT_TRUE(b->finish(streamed).has_value());
    // Compares the lists of updates, not just the joined text, so a single push must cut the
    // pieces at the same places as one push per id.
    EXPECT_EQ(one_shot, streamed);
  }
}

}  // namespace
}  // namespace wkz::glm

namespace wkz::glm {
namespace {

using namespace testing;

TEST(GlmOutputParserTest, DeclaredSchemasTheParserCannotUse) {
  const GlmRenderer renderer = make_renderer();
  // The schema is cut off after its opening brace. The error comes from making the parser, before
  // any id is pushed.
  auto bad_json = renderer.new_parser_for(Msgs{declare({tool_spec("f", "", "{")})});
  ASSERT_FALSE(bad_json.has_value());
  // The error text is compared word for word, with the position in the schema.
  EXPECT_EQ(bad_json.error(), chat::RenderError::json_error("EOF while parsing an object at line 1 column 1"));
  auto not_object = renderer.new_parser_for(Msgs{declare({tool_spec("f", "", "[]")})});
  ASSERT_FALSE(not_object.has_value());
  // "[]" is valid JSON, so this is no JSON error but one of kind kOther, whose text names the tool
  // and repeats the value it was given.
  EXPECT_EQ(not_object.error().kind(), chat::RenderError::Kind::kOther);
  EXPECT_EQ(not_object.error().to_string(), "tool `f` parameters must be a JSON object, got []");
  // A declaration without parameters renders as {} and gives a parser too.
  const Msgs bare = {declare({tool_spec("f", "", "")}), user("q")};
  ASSERT_TRUE(renderer.render_for_completion(bare).has_value());
  // An empty parameters text is not handled like the broken "{" above: the same conversation must
  // both render and give a parser.
  auto session = renderer.new_parser_for(bare);
  ASSERT_TRUE(session.has_value()) << session.error().to_string();
}

}  // namespace
}  // namespace wkz::glm
