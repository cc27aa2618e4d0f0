// Answers rendered as the training continuation of a completion prompt parse
// back into the messages they came from, one id at a time as in one call.
#include <gtest/gtest.h>

#include "formats/qwen/qwen_test_support.h"
#include "formats/qwen/renderer.h"

namespace wkz::qwen {
namespace {

using namespace testing;
using chat::Message;
using Mode = QwenThinkingMode;
using D = QwenDialect;
using Msgs = std::vector<Message>;

// The model messages as they come back from a parser: anonymous model author,
// channel Main, no metadata, tool-call ids left to the registry.
std::vector<chat::Content> contents(const Msgs& messages) {
  // Filled by copy, so dropping an id below changes neither the parsed messages nor the expected
  // ones.
  std::vector<chat::Content> out;
  for (const Message& message : messages) {
    chat::Content content = message.content.get();
    // Only tool calls carry an id here. Both sides of the comparison lose it, so a call matches on
    // its name, arguments and remaining fields.
    if (auto* call = std::get_if<chat::InvokeTool>(&content)) call->tool_call_id.reset();
    out.push_back(std::move(content));
  }
  return out;
}

// Gets the answer ids by subtraction: it renders the prompt for completion, renders prompt plus
// turn for training, checks that the first is a prefix of the second and keeps the rest. Those ids
// are parsed twice, in one call and one id at a time. A failed ASSERT leaves only this helper, so
// the caller's remaining cases still run.
void expect_round_trip(const QwenRenderer& renderer, const Msgs& prompt, const Msgs& turn) {
  auto prefix = renderer.render_for_completion(prompt);
  ASSERT_TRUE(prefix.has_value()) << prefix.error().to_string();
  Msgs conversation = prompt;
  conversation.insert(conversation.end(), turn.begin(), turn.end());
  auto examples = renderer.render_for_sft(conversation);
  ASSERT_TRUE(examples.has_value()) << examples.error().to_string();
  ASSERT_FALSE(examples->empty());
  const std::vector<uint32_t> prompt_ids = ids_of(*prefix);
  // The last example is the one that ends with the turn under test; a renderer may return several.
  const std::vector<uint32_t> ids = ids_of(examples->back().input_token_spans);
  // Must come before std::equal, which reads as many ids from the second range as the prompt has.
  ASSERT_GE(ids.size(), prompt_ids.size());
  ASSERT_TRUE(std::equal(prompt_ids.begin(), prompt_ids.end(), ids.begin()));
  const std::vector<uint32_t> answer(ids.begin() + static_cast<std::ptrdiff_t>(prompt_ids.size()), ids.end());

  auto session = renderer.new_parser_for(prompt);
  ASSERT_TRUE(session.has_value());
  auto parsed = render::parse_completed_messages(*session, answer);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
  Msgs expected = turn;
  // The answer ids include the closing end marker, which the parser reports as a message of its
  // own after the turn.
  expected.push_back(end_sampling());
  EXPECT_EQ(contents(*parsed), contents(expected));

  // A second session is needed because the first has already consumed the whole answer.
  auto streaming = renderer.new_parser_for(prompt);
  ASSERT_TRUE(streaming.has_value());
  std::vector<chat::ParseUpdate> updates;
  for (uint32_t id : answer) ASSERT_TRUE(streaming->push_tokens(std::span<const uint32_t>(&id, 1), updates));
  ASSERT_TRUE(streaming->finish(updates));
  Msgs streamed;
  // Updates also report partial progress; only completed messages are collected.
  for (const auto& update : updates) {
    if (const Message* message = update.as_complete()) streamed.push_back(*message);
  }
  // Both sides come from a parser, so whole messages are compared, not just their contents.
  EXPECT_EQ(streamed, *parsed);
}

TEST(QwenRoundTrip, ReasoningAnswersAndCallsParseBack) {
  // The declared types matter for XML calls: the text 42 reads back as the string "42" only
  // because s is declared a string.
  const auto spec = tool_spec("f", "", R"({"type":"object","properties":{"s":{"type":"string"},"n":{"type":"integer"}}})");
  const Msgs prompt = {declare({spec}), user("Question?")};
  struct Case {
    D dialect;
    Mode mode;
    bool strip;
    Msgs turn;
  };
  const std::vector<Case> cases = {
      {D::kQwen3, Mode::kEnabled, true, {thinking("Let me think.\nTwo lines."), answer("Answer é 😀")}},
      {D::kQwen3, Mode::kOpened, true, {thinking("r"), answer("a")}},
      {D::kQwen3, Mode::kEnabled, true, {thinking("r"), call("f", {{"s", "\"x y\""}, {"n", "3"}})}},
      {D::kQwen3, Mode::kDisabled, true, {answer("plain")}},
      {D::kQwen3, Mode::kEmptyBlock, true, {answer("plain")}},
      {D::kQwen35, Mode::kOpened, true, {thinking("r"), answer("a")}},
      {D::kQwen35, Mode::kOpened, true, {call("f", {{"s", "\"42\""}, {"n", "3"}})}},
      {D::kQwen35, Mode::kEmptyBlock, false, {answer("a")}},
      {D::kQwen38, Mode::kOpened, false, {thinking("r"), call("f", {{"s", "\"true\""}, {"n", "-1"}})}},
      {D::kNemotron3, Mode::kOpened, true, {thinking("r"), answer("a")}},
      {D::kNemotron3Ultra, Mode::kOpened, true, {thinking("r"), answer("a")}},
      {D::kNemotron3, Mode::kEmptyBlock, true, {answer("a")}},
  };
  for (const Case& c : cases) {
    // Names the failing case by the numeric values of its dialect and mode.
    SCOPED_TRACE(std::to_string(static_cast<int>(c.dialect)) + "/" + std::to_string(static_cast<int>(c.mode)));
    expect_round_trip(*make_renderer(c.dialect, c.mode, c.strip), prompt, c.turn);
  }
}

}  // namespace
}  // namespace wkz::qwen
