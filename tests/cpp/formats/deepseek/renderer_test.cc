/*
 * Pins the exact token ids that DeepSeek prompts consist of, variant by variant. Most cases pair a
 * conversation with its expected pieces; a shared helper renders the conversation, flattens the
 * spans and compares ids, adding decoded text of both sides to a mismatch. One conversation with
 * thinking, a tool call and its result shows the variants side by side, and a table covers single
 * layout rules. The remaining tests deal with rendering only new messages, with the generation
 * prefix and stop tokens, and with input or tokenizers that must be refused through an error
 * value.
 */
#include <gtest/gtest.h>

#include "core/json/reader.h"
#include "formats/deepseek/deepseek_test_support.h"
#include "formats/deepseek/renderer.h"

namespace wkz::deepseek {
namespace {

using namespace testing;
using V = DeepSeekVariant;

struct Case {
  V variant;
  std::vector<Message> messages;
  // The whole prompt, including the opening of the model's next turn where the variant writes one.
  std::vector<Piece> expected;
};

// The ASSERT in this helper returns from the helper only, so a caller that loops over cases still
// runs the ones after a failed rendering.
void expect_completion(const Case& c) {
  SCOPED_TRACE(variant_name(c.variant));
  const DeepSeekRenderer r = renderer(c.variant);
  auto spans = r.render_for_completion(c.messages);
  ASSERT_TRUE(spans.has_value()) << spans.error().to_string();
  // A completion prompt is a single span, unlike render_conversation, which gives one per message
  // that has tokens. The flattened comparison below would not notice a change in this.
  EXPECT_EQ(spans->size(), 1u);
  const auto expected = piece_ids(r.tokenizer(), c.expected);
  EXPECT_EQ(span_ids(*spans), expected) << decode_ids(r.tokenizer(), span_ids(*spans)) << "\n--- expected ---\n"
                                        << decode_ids(r.tokenizer(), expected);
}

// System S, User U1, Model Thinking T, Model call, Tool R, Model A, User U2.
std::vector<Message> worked_conversation() {
  // The thinking is followed by a call, as V3 and R1 would otherwise drop it, and the last message
  // is from the user, as V3.1 would otherwise not open a turn.
  return {system("S"),   user("U1"), thinking("T"),
          call("get_weather", {{"city", "\"Paris\""}}), tool("R"), answer("A"), user("U2")};
}

TEST(DeepSeekRenderer, WorkedConversationInEveryVariant) {
  const std::string args = "\"city\": \"Paris\"";
  // V3 and R1 write the type "function" before the separator, then the name and the fenced
  // arguments as one text. Splitting that text into several pieces could change the expected ids.
  const std::vector<Piece> v3_call = {S("tool_calls_begin"), S("tool_call_begin"), T("function"), S("tool_sep"),
                                      T("get_weather\n```json\n{" + args + "}\n```"), S("tool_call_end"),
                                      S("tool_calls_end"), S("end_of_sentence")};
  // V3 and R1 wrap tool results in an outer outputs group; the V3.1 layout further down has no
  // such group.
  const std::vector<Piece> outputs = {S("tool_outputs_begin"), S("tool_output_begin"), T("R"), S("tool_output_end"),
                                      S("tool_outputs_end")};
  // Chains the piece lists without merging neighbouring texts, since each text is encoded on its
  // own.
  auto join = [](std::initializer_list<std::vector<Piece>> parts) {
    std::vector<Piece> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  // The system text follows begin_of_sentence directly, with no role token before it.
  const std::vector<Piece> head = {S("begin_of_sentence"), T("S"), S("User"), T("U1")};
  // Starts with the bare answer, because a model text right after a tool result gets no
  // "Assistant" header.
  const std::vector<Piece> tail = {T("A"), S("end_of_sentence"), S("User"), T("U2")};
  expect_completion({V::kV3, worked_conversation(),
                     join({head, {S("Assistant"), T("<think>T</think>")}, v3_call, outputs, tail, {S("Assistant")}})});
  // R1 has special tokens for the think tags where V3 writes them as text, and its prompt ends
  // with the reasoning already opened: "<think>" and a newline text.
  expect_completion({V::kR1, worked_conversation(),
                     join({head, {S("Assistant"), S("<think>"), T("T"), S("</think>")}, v3_call, outputs, tail,
                           {S("Assistant"), S("<think>"), T("\n")}})});
  // V3.1 leaves the thinking "T" out of the history and puts "</think>" before the call instead.
  // The name stands alone between tool_call_begin and tool_sep, without a type, and the arguments
  // are bare JSON without a fence.
  const std::vector<Piece> v31_body = {S("Assistant"),     S("</think>"),       S("tool_calls_begin"),
                                       S("tool_call_begin"), T("get_weather"),    S("tool_sep"),
                                       T("{" + args + "}"), S("tool_call_end"),  S("tool_calls_end"),
                                       S("end_of_sentence"), S("tool_output_begin"), T("R"),
                                       S("tool_output_end")};
  expect_completion({V::kV31, worked_conversation(), join({head, v31_body, tail, {S("Assistant"), S("</think>")}})});
  // For this conversation the thinking variant differs only in the last token: "<think>" leaves
  // reasoning open for the model, where plain V3.1 closes it with "</think>".
  expect_completion(
      {V::kV31Thinking, worked_conversation(), join({head, v31_body, tail, {S("Assistant"), S("<think>")}})});
  // V2 writes the roles as plain text and cannot take tool results, so its conversation is
  // shorter. The prompt stops at "Assistant:" with no blank after it, which is why the V2 parser
  // expects a completion to begin with one.
  expect_completion({V::kV2,
                     {system("S"), user("U1"), answer("A"), user("U2")},
                     {S("begin_of_sentence"), T("S\n\n"), T("User: U1\n\n"), T("Assistant: A"), S("end_of_sentence"),
                      T("User: U2\n\n"), T("Assistant:")}});
}

TEST(DeepSeekRenderer, LayoutRules) {
  // The ends of the expected lists matter as much as the rest: V2 aside, V3 and R1 cases close
  // with an opening for the next model turn even after an answer, while the V3.1 cases, none of
  // which ends in a user message, stop without one.
  const std::vector<Case> cases = {
      // An empty conversation: the opening except for V3.1.
      {V::kV3, {}, {S("begin_of_sentence"), S("Assistant")}},
      {V::kR1, {}, {S("begin_of_sentence"), S("Assistant"), S("<think>"), T("\n")}},
      {V::kV31, {}, {S("begin_of_sentence")}},
      {V::kV31Thinking, {system("only")}, {S("begin_of_sentence"), T("only")}},
      // Thinking outside a tool-calling turn is dropped.
      {V::kV3,
       {user("q"), thinking("t"), answer("a")},
       {S("begin_of_sentence"), S("User"), T("q"), S("Assistant"), T("a"), S("end_of_sentence"), S("Assistant")}},
      // Two calls in a row: one group; V3 separates calls with a newline text.
      {V::kV3,
       {user("q"), call("f"), call("g", {{"x", "1"}})},
       {S("begin_of_sentence"), S("User"), T("q"), S("Assistant"), S("tool_calls_begin"), S("tool_call_begin"),
        T("function"), S("tool_sep"), T("f\n```json\n{}\n```"), S("tool_call_end"), T("\n"), S("tool_call_begin"),
        T("function"), S("tool_sep"), T("g\n```json\n{\"x\": 1}\n```"), S("tool_call_end"), S("tool_calls_end"),
        S("end_of_sentence"), S("Assistant")}},
      {V::kV31,
       {user("q"), call("f"), call("g")},
       {S("begin_of_sentence"), S("User"), T("q"), S("Assistant"), S("</think>"), S("tool_calls_begin"),
        S("tool_call_begin"), T("f"), S("tool_sep"), T("{}"), S("tool_call_end"), S("tool_call_begin"), T("g"),
        S("tool_sep"), T("{}"), S("tool_call_end"), S("tool_calls_end"), S("end_of_sentence")}},
      // Two tool results: V3 puts a newline text between them, R1 nothing;
      // the model text after a result has no "Assistant".
      {V::kV3,
       {tool("r1"), tool("r2"), answer("a")},
       {S("begin_of_sentence"), S("tool_outputs_begin"), S("tool_output_begin"), T("r1"), S("tool_output_end"), T("\n"),
        S("tool_output_begin"), T("r2"), S("tool_output_end"), S("tool_outputs_end"), T("a"), S("end_of_sentence"),
        S("Assistant")}},
      {V::kR1,
       {tool("r1"), tool("r2"), answer("a")},
       {S("begin_of_sentence"), S("tool_outputs_begin"), S("tool_output_begin"), T("r1"), S("tool_output_end"),
        S("tool_output_begin"), T("r2"), S("tool_output_end"), S("tool_outputs_end"), T("a"), S("end_of_sentence"),
        S("Assistant"), S("<think>"), T("\n")}},
      // Consecutive model texts each get their own header and end.
      {V::kV3,
       {answer("a"), answer("b")},
       {S("begin_of_sentence"), S("Assistant"), T("a"), S("end_of_sentence"), S("Assistant"), T("b"),
        S("end_of_sentence"), S("Assistant")}},
      // A call at index 0: V3 writes "Assistant", V3.1 no header.
      {V::kV31,
       {call("f")},
       {S("begin_of_sentence"), S("tool_calls_begin"), S("tool_call_begin"), T("f"), S("tool_sep"), T("{}"),
        S("tool_call_end"), S("tool_calls_end"), S("end_of_sentence")}},
      // V3.1 moves system texts to the front and opens no turn after a result.
      {V::kV31,
       {system("a"), user("q"), system("b"), tool("r")},
       {S("begin_of_sentence"), T("a\n\nb"), S("User"), T("q"), S("tool_output_begin"), T("r"),
        S("tool_output_end")}},
      // Names are JSON-escaped, values inserted verbatim.
      {V::kV31,
       {call("f", {{"a\"b\n", "[1, 2]"}, {"c", "{\"d\":null}"}})},
       {S("begin_of_sentence"), S("tool_calls_begin"), S("tool_call_begin"), T("f"), S("tool_sep"),
        T("{\"a\\\"b\\n\": [1, 2], \"c\": {\"d\":null}}"), S("tool_call_end"), S("tool_calls_end"),
        S("end_of_sentence")}},
  };
  for (const Case& c : cases) expect_completion(c);
}

// The V3 layout has to show reasoning although its vocabulary has no token for the tags, so tags
// and thinking are encoded together as one ordinary text.
TEST(DeepSeekRenderer, ThinkBlockFallsBackToTextWithoutThinkTokens) {
  // Checks the premise first: with a "<think>" token in the vocabulary, the case below would no
  // longer exercise the fallback.
  EXPECT_FALSE(v3_tokenizer()->encode_special("<think>").has_value());
  expect_completion({V::kV3,
                     {user("q"), thinking("t"), call("f")},
                     {S("begin_of_sentence"), S("User"), T("q"), S("Assistant"), T("<think>t</think>"),
                      S("tool_calls_begin"), S("tool_call_begin"), T("function"), S("tool_sep"),
                      T("f\n```json\n{}\n```"), S("tool_call_end"), S("tool_calls_end"), S("end_of_sentence"),
                      S("Assistant")}});
}

TEST(DeepSeekRenderer, NextMessageRendersTheNewMessagesAsTheirOwnList) {
  const DeepSeekRenderer r3 = renderer(V::kV3);
  const std::vector<Message> history = {user("q"), answer("a")};
  const std::vector<Message> fresh = {user("q2")};
  // Only the new message and the next opening come back. There is no begin_of_sentence and nothing
  // of the history, so the result can be appended to ids already written.
  auto next = r3.render_next_message(history, fresh);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(span_ids(*next), piece_ids(r3.tokenizer(), {S("User"), T("q2"), S("Assistant")}));

  // The first new result opens the outputs group; the first new model message
  // gets its header.
  auto after_call = r3.render_next_message(std::vector<Message>{user("q"), call("f")},
                                           std::vector<Message>{tool("r"), answer("a")});
  ASSERT_TRUE(after_call.has_value());
  EXPECT_EQ(span_ids(*after_call),
            piece_ids(r3.tokenizer(), {S("tool_outputs_begin"), S("tool_output_begin"), T("r"), S("tool_output_end"),
                                       S("tool_outputs_end"), T("a"), S("end_of_sentence"), S("Assistant")}));

  // V3.1 opens the turn only after a user message (over history + new).
  const DeepSeekRenderer r31 = renderer(V::kV31);
  // The new list has no user message; the one that makes V3.1 open a turn is in the history.
  // Looking at the new messages alone would lose the "Assistant" and "</think>" at the end.
  auto v31 = r31.render_next_message(std::vector<Message>{user("q")}, std::vector<Message>{system("s")});
  ASSERT_TRUE(v31.has_value());
  EXPECT_EQ(span_ids(*v31), piece_ids(r31.tokenizer(), {T("s"), S("Assistant"), S("</think>")}));
}

TEST(DeepSeekRenderer, ConversationAndPrefix) {
  const DeepSeekRenderer r3 = renderer(V::kV3);
  // Three messages give two spans because the end-of-sampling message writes no tokens. Unlike a
  // completion prompt, the result has neither begin_of_sentence nor an opening for another turn.
  auto spans = r3.render_conversation(std::vector<Message>{user("q"), answer("a"), end_sampling()});
  ASSERT_TRUE(spans.has_value());
  ASSERT_EQ(spans->size(), 2u);  // one span per message that produced tokens
  EXPECT_EQ(span_ids(*spans), piece_ids(r3.tokenizer(), {S("User"), T("q"), S("Assistant"), T("a"),
                                                          S("end_of_sentence")}));
  // For every variant, a prompt that ends in a user message must end with exactly the ids of
  // generation_prefix(), so the two ways of opening a turn cannot drift apart.
  for (V variant : {V::kV2, V::kV3, V::kR1, V::kV31, V::kV31Thinking}) {
    const DeepSeekRenderer r = renderer(variant);
    auto prefix = r.generation_prefix();
    ASSERT_TRUE(prefix.has_value());
    auto completion = r.render_for_completion(std::vector<Message>{user("q")});
    ASSERT_TRUE(completion.has_value());
    const auto all = span_ids(*completion);
    const auto tail = span_ids(*prefix);
    // Guards the iterator arithmetic in the next check: with a prefix longer than the prompt,
    // all.end() - tail.size() would point before the beginning.
    ASSERT_GE(all.size(), tail.size());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), all.end() - tail.size())) << variant_name(variant);
  }
  auto stop = r3.stop_tokens_for_phase(std::nullopt);
  ASSERT_TRUE(stop.has_value());
  // With no phase given, the stop condition is the single end_of_sentence id, held as ids and not
  // as another alternative of the variant.
  EXPECT_EQ(std::get<render::StopTokenIds>(*stop).ids, piece_ids(r3.tokenizer(), {S("end_of_sentence")}));
}

TEST(DeepSeekRenderer, Failures) {
  chat::ImagePointer image;
  image.location = "cat.png";
  image.width = 4;
  image.height = 4;
  // Image content is refused by all the variants, with the same error kind and the same start of
  // the message.
  for (V variant : {V::kV2, V::kV3, V::kR1, V::kV31, V::kV31Thinking}) {
    auto failed = renderer(variant).render_for_completion(
        std::vector<Message>{message(AuthorKind::kUser, image)});
    ASSERT_FALSE(failed.has_value()) << variant_name(variant);
    EXPECT_EQ(failed.error().kind(), chat::RenderError::Kind::kUnsupportedContentType);
    EXPECT_TRUE(failed.error().payload().starts_with("unsupported content type: ImagePointer("))
        << failed.error().payload();
  }
  // V2 has no layout for tool results, and the error says so instead of the message being left
  // out.
  auto v2_tool = renderer(V::kV2).render_for_completion(std::vector<Message>{tool("r")});
  ASSERT_FALSE(v2_tool.has_value());
  EXPECT_EQ(v2_tool.error(), chat::RenderError::other("DeepSeek V2 does not support tool results"));

  // A text-form call would lose its text: refused rather than written empty.
  chat::InvokeTool raw;
  // Only the text form is filled in; name and args are not set, so writing the call from them
  // would give an empty one.
  raw.text = "f(x)";
  raw.headerless = true;
  for (V variant : {V::kV3, V::kV31}) {
    auto failed = renderer(variant).render_for_completion(std::vector<Message>{message(AuthorKind::kModel, raw)});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), chat::RenderError::Kind::kUnsupportedContentType);
  }

  // A call with two values for one argument fails validation before rendering.
  auto duplicate = renderer(V::kV3).render_for_completion(std::vector<Message>{call("f", {{"a", "1"}, {"a", "2"}})});
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().kind(), chat::RenderError::Kind::kEncodingError);

  // An argument nested deeper than the parser reads one is refused; the
  // arguments are otherwise written as given.
  const std::string deeper = std::string(kJsonMaxDepth + 1, '[') + std::string(kJsonMaxDepth + 1, ']');
  // With kJsonMaxDepth at 128, the value has 129 nested lists, one more than allowed. Exactly 128
  // is accepted, as the round-trip test of the parser shows for the same two variants.
  for (V variant : {V::kV3, V::kV31}) {
    auto failed = renderer(variant).render_for_completion(std::vector<Message>{call("f", {{"a", deeper}})});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string(),
              R"(DeepSeek tool call "f" argument "a" nests deeper than 128 levels, which its parser does not read)");
  }
  // One that is not one JSON value would not come back as itself: here as
  // two arguments.
  for (V variant : {V::kV3, V::kR1, V::kV31}) {
    // Inserted verbatim, this value would turn the arguments into {"a": 1, "b": 2}. The check
    // reads the value 1 and then meets the comma at column 2, which is the position the message
    // names.
    auto failed = renderer(variant).render_for_completion(std::vector<Message>{call("f", {{"a", R"(1, "b": 2)"}})});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string(),
              R"(invalid JSON for DeepSeek tool arg "a": trailing characters at line 1 column 2)");
  }

  // The V3 vocabulary has no think tokens: the R1 opening cannot be written.
  const DeepSeekRenderer r1_on_v3(v3_tokenizer(), V::kR1);
  // The fallback to plain text that V3 uses for thinking in the history does not apply here: the
  // R1 prefix needs the real "<think>" token, so its absence is an error.
  auto prefix = r1_on_v3.generation_prefix();
  ASSERT_FALSE(prefix.has_value());
  EXPECT_EQ(prefix.error().kind(), chat::RenderError::Kind::kEncodingError);

  // The same conversation renders without an effort, so the error comes from the effort argument
  // alone.
  auto effort = renderer(V::kV3).render_for_completion_with_effort(std::vector<Message>{user("q")}, 0.5);
  ASSERT_FALSE(effort.has_value());
  EXPECT_EQ(effort.error().to_string(),
            "thinking effort is not supported by wkz_deepseek::renderer::DeepSeekRenderer");
}

// A tokenizer without the DeepSeek special tokens must show up as an error value from each call
// that can return one, not as an exception or a wrong prompt.
TEST(DeepSeekRenderer, ForeignTokenizerFailsAsValues) {
  auto qwen = tokenizers::qwen3_tokenizer();
  ASSERT_TRUE(qwen.has_value());
  // Construction has no way to report an error, so the mismatch first appears in the calls below.
  const DeepSeekRenderer r(*qwen, V::kV3);
  auto prompt = r.render_for_completion(std::vector<Message>{user("q")});
  ASSERT_FALSE(prompt.has_value());
  EXPECT_EQ(prompt.error().kind(), chat::RenderError::Kind::kEncodingError);
  // The parser's own failure is passed on as a RenderError, recognisable by the "ParseError: " at
  // the start of its payload.
  auto parser = r.new_parser();
  ASSERT_FALSE(parser.has_value());
  EXPECT_EQ(parser.error().kind(), chat::RenderError::Kind::kEncodingError);
  EXPECT_TRUE(parser.error().payload().starts_with("ParseError: ")) << parser.error().payload();
  // This call returns the stop condition directly and has no room for an error, so a missing end
  // token leaves the list empty. Callers that need to know use stop_tokens_for_phase, which
  // reports it.
  EXPECT_TRUE(std::get<render::StopTokenIds>(r.stop_tokens()).ids.empty());
  auto stop = r.stop_tokens_for_phase(std::nullopt);
  ASSERT_FALSE(stop.has_value());
  EXPECT_TRUE(stop.error().payload().starts_with("DeepSeek tokenizer has an EOS token")) << stop.error().payload();
  // Rendering for training goes through the same special tokens and fails with the same error kind
  // as the prompt.
  auto examples = r.render_for_sft(std::vector<Message>{user("q"), answer("a")});
  ASSERT_FALSE(examples.has_value());
  EXPECT_EQ(examples.error().kind(), chat::RenderError::Kind::kEncodingError);
}

}  // namespace
}  // namespace wkz::deepseek
