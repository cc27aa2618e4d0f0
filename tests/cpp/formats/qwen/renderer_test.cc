/*
 * Renders short conversations in the Qwen and Nemotron dialects and checks the resulting tokens,
 * or the error when the input must be refused. Most tests build a renderer with make_renderer,
 * call one of its render methods and pass the result to expect_spans with the expected pieces.
 * Each piece stands for one encoder call, so the cuts between pieces matter as much as the text.
 * Completion, next-message and training renders are covered along with whole conversations, since
 * a refusal must hold on each path. The last test turns to stop tokens and to the parser a
 * renderer creates.
 */
#include "formats/qwen/renderer.h"

#include <cmath>

#include <gtest/gtest.h>

#include "formats/qwen/qwen_test_support.h"

namespace wkz::qwen {
namespace {

using namespace testing;
using chat::AuthorKind;
using chat::Message;
using Mode = QwenThinkingMode;
using D = QwenDialect;

using Pieces = std::vector<std::string>;
using Msgs = std::vector<Message>;

// Compares the text first, because a wrong string is easier to read than wrong ids. The ids then
// catch what the text hides: the same characters cut into other encoder calls can give other
// tokens. The ASSERT leaves only this helper, so the calling test goes on to its next check.
void expect_spans(const QwenRenderer& renderer, const chat::RenderResult<render::SpanList>& spans,
                  const Pieces& pieces) {
  ASSERT_TRUE(spans.has_value()) << spans.error().to_string();
  EXPECT_EQ(decode(*renderer.tokenizer(), *spans), joined(pieces));
  EXPECT_EQ(ids_of(*spans), expected_ids(*renderer.tokenizer(), pieces));
}

// Gives an empty string when the render succeeds against expectation, so the caller's comparison
// fails too and no error is read from a good result.
std::string render_error(const chat::RenderResult<render::SpanList>& spans) {
  EXPECT_FALSE(spans.has_value());
  return spans ? std::string() : spans.error().to_string();
}

TEST(QwenRenderer, CompletionPromptsOfEveryDialect) {
  const std::vector<Message> chat = {system("You are helpful."), user("Hi")};
  auto q35 = make_renderer(D::kQwen35, Mode::kOpened);
  // A completion prompt is the conversation, a line feed and then the generation prefix. The
  // conversation itself ends at "<|im_end|>", as the render_conversation tests show, so that line
  // feed belongs to the join. kOpened ends the prompt inside a thinking block.
  expect_spans(*q35, q35->render_for_completion(chat),
               {"<|im_start|>", "system\nYou are helpful.", "<|im_end|>", "\n", "<|im_start|>", "user\nHi",
                "<|im_end|>", "\n", "<|im_start|>", "assistant\n", "<think>", "\n"});
  // Qwen3 encodes the role line and the body in separate calls.
  auto q3 = make_renderer(D::kQwen3, Mode::kEnabled);
  expect_spans(*q3, q3->render_for_completion(Msgs{user("Hi")}),
               {"<|im_start|>", "user\n", "Hi", "<|im_end|>", "\n", "<|im_start|>", "assistant\n"});

  // The closed empty block differs by dialect. Qwen3 puts a blank line inside it and another after
  // it, while Nemotron writes the two markers with nothing between or behind them.
  auto q3_empty = make_renderer(D::kQwen3, Mode::kEmptyBlock);
  expect_spans(*q3_empty, q3_empty->generation_prefix(),
               {"<|im_start|>", "assistant\n", "<think>", "\n\n", "</think>", "\n\n"});
  auto nemo_off = make_renderer(D::kNemotron3, Mode::kEmptyBlock);
  expect_spans(*nemo_off, nemo_off->generation_prefix(), {"<|im_start|>", "assistant\n", "<think>", "</think>"});
  for (D dialect : {D::kNemotron3, D::kNemotron3Ultra}) {
    auto nemo = make_renderer(dialect, Mode::kOpened);
    expect_spans(*nemo, nemo->generation_prefix(), {"<|im_start|>", "assistant\n", "<think>", "\n"});
  }
}

TEST(QwenRenderer, NemotronInsertsSystemTurnAndAppendsEffortToLastUserTurn) {
  // The effort text brings its own blank line and is appended as it stands, within the same
  // encoder call as the user text. The first render has no system message and gets a system turn
  // with an empty body. In the second, the earlier answer has no reasoning and is given an empty
  // thinking block.
  auto nemo = make_renderer(D::kNemotron3, Mode::kOpened, true, "\n\n{reasoning effort: low}");
  expect_spans(*nemo, nemo->render_conversation(Msgs{user("Hi")}),
               {"<|im_start|>", "system\n", "<|im_end|>", "\n", "<|im_start|>",
                "user\nHi\n\n{reasoning effort: low}", "<|im_end|>"});
  // Only the last user turn carries it.
  expect_spans(*nemo, nemo->render_conversation(Msgs{system("S"), user("a"), answer("b"), user("c")}),
               {"<|im_start|>", "system\nS", "<|im_end|>", "\n", "<|im_start|>", "user\na", "<|im_end|>", "\n",
                "<|im_start|>", "assistant\n", "<think>", "</think>", "b", "<|im_end|>", "\n", "<|im_start|>",
                "user\nc\n\n{reasoning effort: low}", "<|im_end|>"});
}

TEST(QwenRenderer, ToolResultTurns) {
  // Two tool results in a row share one user turn, with a line feed between their blocks.
  const std::vector<Message> results = {result("a"), result("b")};
  auto q35 = make_renderer(D::kQwen35, Mode::kOpened);
  expect_spans(*q35, q35->render_conversation(results),
               {"<|im_start|>", "user\n", "<tool_response>", "\na\n", "</tool_response>", "\n", "<tool_response>",
                "\nb\n", "</tool_response>", "<|im_end|>"});
  for (D dialect : {D::kNemotron3, D::kNemotron3Ultra}) {
    auto nemo = make_renderer(dialect, Mode::kOpened);
    // Unlike Qwen35, Nemotron also writes a line feed after the last "</tool_response>", and it
    // puts the empty system turn in front.
    expect_spans(*nemo, nemo->render_conversation(results),
                 {"<|im_start|>", "system\n", "<|im_end|>", "\n", "<|im_start|>", "user\n", "<tool_response>",
                  "\na\n", "</tool_response>", "\n", "<tool_response>", "\nb\n", "</tool_response>", "\n",
                  "<|im_end|>"});
  }
}

// The cases compare messages, not tokens, so they test the merge before any encoding.
TEST(QwenRenderer, Qwen38MergesEffortIntoSystemMessage) {
  const std::string effort = "E.";
  struct Case {
    std::optional<std::string> effort;
    std::vector<Message> messages;
    std::vector<Message> expected;
  };
  // System text is trimmed, and the effort goes before it with a blank line: "  Be brief.  "
  // becomes "E.\n\nBe brief.". Text that already starts with the effort does not get it twice. A
  // blank system message gives way to the effort alone, or disappears when there is none. If the
  // list does not start with a system message, the effort makes a new one at the front, before a
  // tool declaration too.
  const std::vector<Case> cases = {
      {effort, {system("  Be brief.  "), user("x")}, {system("E.\n\nBe brief."), user("x")}},
      {effort, {system(" E. and more "), user("x")}, {system("E. and more"), user("x")}},
      {effort, {system(" \n "), user("x")}, {system("E."), user("x")}},
      {std::nullopt, {system(" \n "), user("x")}, {user("x")}},
      {std::nullopt, {system(" s "), user("x")}, {system("s"), user("x")}},
      {effort, {user("x")}, {system("E."), user("x")}},
      {effort, {}, {system("E.")}},
      {std::nullopt, {}, {}},
      {effort, {declare({}), user("x")}, {system("E."), declare({}), user("x")}},
  };
  for (const Case& c : cases) {
    auto renderer = make_renderer(D::kQwen38, Mode::kOpened, false, c.effort);
    EXPECT_EQ(renderer->normalize_messages(c.messages), c.expected);
  }
}

TEST(QwenRenderer, ToolDeclarationsJoinTheSystemTurn) {
  auto q38 = make_renderer(D::kQwen38, Mode::kOpened, false);
  const auto spec = tool_spec("f", "", R"({"type":"object"})");
  // The three system messages in a row must become one turn: "S", then the tools section, then
  // "T".
  auto joined_turn = q38->render_conversation(Msgs{system("S"), declare({spec}), system("T"), user("x")});
  ASSERT_TRUE(joined_turn.has_value());
  const std::string text = decode(*q38->tokenizer(), *joined_turn);
  EXPECT_TRUE(text.starts_with("<|im_start|>system\nS\n\n# Tools\n\n")) << text;
  // Qwen38 also separates the message after a declaration.
  EXPECT_NE(text.find("</IMPORTANT>\n\nT<|im_end|>\n<|im_start|>user\nx<|im_end|>"), std::string::npos) << text;

  auto q35 = make_renderer(D::kQwen35, Mode::kOpened);
  auto plain = q35->render_conversation(Msgs{system("S"), declare({spec}), system("T")});
  ASSERT_TRUE(plain.has_value());
  // Qwen35 sets the text straight after the declaration, where Qwen38 has a blank line. Both
  // checks are needed to keep the dialects apart.
  EXPECT_NE(decode(*q35->tokenizer(), *plain).find("</IMPORTANT>T<|im_end|>"), std::string::npos);

  // Here the declaration comes from the user right after system text. The renderer refuses the mix
  // instead of splitting it into two turns.
  EXPECT_EQ(render_error(q35->render_conversation(Msgs{system("S"), declare({spec}, AuthorKind::kUser)})),
            "a Qwen turn cannot contain multiple author kinds");
}

TEST(QwenRenderer, ImagesAndMedia) {
  chat::ImagePointer image;
  image.width = 1920;
  image.height = 1080;
  image.location = "file:///x.png";
  const Message picture = message(AuthorKind::kUser, image);
  // The last argument attaches the image tokenizer that this render needs for the picture.
  auto q35 = make_renderer(D::kQwen35, Mode::kOpened, true, std::nullopt, true);
  auto spans = q35->render_for_sft(Msgs{picture, answer("ok")});
  ASSERT_TRUE(spans.has_value()) << spans.error().to_string();
  // The training render returns a list of examples, and the size must be known before the first
  // one is read.
  ASSERT_EQ(spans->size(), 1u);
  const auto& example = (*spans)[0];
  size_t image_tokens = 0;
  size_t offset = 0;
  // offset counts tokens, not spans, because a single image span covers many entries of the weight
  // list.
  for (const auto& span : example.input_token_spans) {
    const size_t n = spans::token_count(span);
    if (std::holds_alternative<spans::ImageAssetPointerTokenSpan>(span)) {
      image_tokens = n;
      // Image tokens are input only, so each of their weights has to be zero.
      for (size_t i = offset; i < offset + n; ++i) EXPECT_EQ(example.per_token_loss_weight_unshifted[i], 0.0f);
    }
    offset += n;
  }
  // image_tokens starts at 0, so this also fails when no image span was produced and the loop
  // above checked nothing.
  EXPECT_EQ(image_tokens, 2040u);
  // There is one weight for each token, including those the image covers.
  EXPECT_EQ(offset, example.per_token_loss_weight_unshifted.size());
  const std::string text = decode(*q35->tokenizer(), example.input_token_spans);
  EXPECT_TRUE(text.starts_with("<|im_start|>user\n<|vision_start|><media><|vision_end|><|im_end|>")) << text;

  // This renderer has no image tokenizer, and the picture must produce an error, not a turn
  // without it.
  auto nemo = make_renderer(D::kNemotron3, Mode::kOpened);
  EXPECT_FALSE(nemo->render_conversation(Msgs{picture}).has_value());
}

TEST(QwenRenderer, RefusedInputs) {
  auto q35 = make_renderer(D::kQwen35, Mode::kOpened);
  auto effort = chat::thinking_effort_message(0.5);
  ASSERT_TRUE(effort.has_value());
  // Scalar effort can arrive as a message in the conversation or as an argument of the render
  // call. Both are refused, each with its own text.
  EXPECT_EQ(render_error(q35->render_conversation(Msgs{*effort, user("x")})),
            "Qwen does not implement scalar ThinkingEffort control");
  EXPECT_EQ(render_error(q35->render_for_completion_with_effort(Msgs{user("x")}, 0.5)),
            "thinking effort is not supported by wkz_qwen::renderer::QwenRenderer");

  // The mode asks for an empty thinking block, and the conversation has an answer but no user
  // message. Completion and training must give the same refusal.
  auto q3_empty = make_renderer(D::kQwen3, Mode::kEmptyBlock);
  const std::string unframable =
      "thinking is disabled for this renderer, but a produced turn with no user message cannot be framed consistently";
  EXPECT_EQ(render_error(q3_empty->render_for_completion(Msgs{system("s"), answer("a")})), unframable);
  // A training render returns examples instead of a span list, so render_error cannot take it and
  // the error is checked by hand.
  auto sft = q3_empty->render_for_sft(Msgs{system("s"), answer("a")});
  ASSERT_FALSE(sft.has_value());
  EXPECT_EQ(sft.error().to_string(), unframable);

  chat::InvokeTool duplicate;
  duplicate.name = "f";
  // Two arguments with the same name must be refused, not reduced to one. The test looks only for
  // the word in the message.
  duplicate.args = {{"a", "1"}, {"a", "2"}};
  EXPECT_NE(render_error(q35->render_for_completion(Msgs{message(AuthorKind::kModel, duplicate)})).find("duplicate"),
            std::string::npos);
}

TEST(QwenRenderer, NextMessage) {
  auto q35 = make_renderer(D::kQwen35, Mode::kOpened);
  // The history adds no tokens of its own. With no new messages the result is the line feed after
  // the last turn followed by the generation prefix.
  expect_spans(*q35, q35->render_next_message(Msgs{user("a")}, Msgs{}),
               {"\n", "<|im_start|>", "assistant\n", "<think>", "\n"});
  expect_spans(*q35, q35->render_next_message(Msgs{user("a"), answer("b")}, Msgs{user("Hi")}),
               {"\n", "<|im_start|>", "user\nHi", "<|im_end|>", "\n", "<|im_start|>", "assistant\n", "<think>", "\n"});
}

TEST(QwenRenderer, ArgumentTheFormatCannotCarryIsRefusedOnEveryPath) {
  // The value is a JSON string whose content holds the closing tag of the parameter format.
  // Written out, it would end the value after "a" when parsed.
  const Message bad = call("write", {{"code", R"("a</parameter>b")"}});
  const std::string error =
      R"(Qwen3.8 tool call "write" argument "code" holds "</parameter>", which this format cannot carry: )"
      "its parser ends the value there";
  auto q38 = make_renderer(D::kQwen38, Mode::kOpened);
  // The bad call is placed among the new messages, then in the history and then in a completion
  // prompt. The second case matters most: the history is not rendered by this method, yet it must
  // still be checked.
  EXPECT_EQ(render_error(q38->render_next_message(Msgs{user("a")}, Msgs{bad, result("r")})), error);
  EXPECT_EQ(render_error(q38->render_next_message(Msgs{user("a"), bad, result("r")}, Msgs{user("b")})), error);
  EXPECT_EQ(render_error(q38->render_for_completion(Msgs{user("a"), bad, result("r")})), error);
  // Neither trained nor last: refused all the same.
  auto sft = q38->render_for_sft(Msgs{user("a"), call("write", {{"code", R"("a</parameter>b")"}}, 0.0), result("r"),
                                      answer("done")});
  ASSERT_FALSE(sft.has_value());
  EXPECT_EQ(sft.error().to_string(), error);
}

// Each renderer stops on the single end id of its own tokenizer, so the Qwen3 and Nemotron numbers
// differ.
TEST(QwenRenderer, StopTokensAndParser) {
  auto q3 = make_renderer(D::kQwen3, Mode::kEnabled);
  EXPECT_EQ(q3->stop_tokens(), render::StopCondition(render::StopTokenIds{{151645}}));
  auto nemo = make_renderer(D::kNemotron3, Mode::kOpened);
  EXPECT_EQ(nemo->stop_tokens(), render::StopCondition(render::StopTokenIds{{11}}));
  // The schema "{" is broken JSON. Qwen35 reads declared schemas when it creates the parser, so
  // the error must come here, before any token is parsed.
  auto bad_schema = make_renderer(D::kQwen35, Mode::kOpened)->new_parser_for(Msgs{declare({tool_spec("f", "", "{")})});
  ASSERT_FALSE(bad_schema.has_value());
  EXPECT_EQ(bad_schema.error().kind(), chat::RenderError::Kind::kJsonError);
  // Qwen3 and Nemotron never read the schemas.
  EXPECT_TRUE(q3->new_parser_for(Msgs{declare({tool_spec("f", "", "{")})}).has_value());
}

}  // namespace
}  // namespace wkz::qwen
