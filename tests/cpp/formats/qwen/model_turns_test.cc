/*
 * Checks how one model turn is rendered into weighted segments, across dialects and thinking
 * modes. Messages go through one of two wrappers, one for the turn being produced and one for an
 * earlier turn of the history, and both flatten the result into a single string. Comparing that
 * string pins the text, the special tokens, the segment boundaries and the weights at once. Errors
 * are flattened the same way, so a refusal is just another expected string.
 */
#include "formats/qwen/model_turns.h"

#include <cmath>

#include <gtest/gtest.h>

#include "formats/qwen/qwen_test_support.h"

namespace wkz::qwen {
namespace {

using namespace testing;
using chat::Message;
using chat::RenderedPart;
using Mode = QwenThinkingMode;
using D = QwenDialect;
using Msgs = std::vector<Message>;

// Segments written as "parts@weight" lines; special tokens in brackets.
std::string show(const chat::RenderResult<Segments>& segments) {
  // The "error: " prefix is added here, so expected refusals must include it.
  if (!segments) return "error: " + segments.error().to_string();
  std::string out;
  for (const RenderedSegment& segment : *segments) {
    for (const RenderedPart& part : segment.parts) {
      if (const auto* text = std::get_if<chat::TextPart>(&part)) out += text->text;
      // The brackets tell a special token from the same characters written as text: "[<think>]" is
      // the token, while a bare "<think>" is plain text. A part of another kind would add nothing
      // to the string.
      if (const auto* special = std::get_if<chat::SpecialTokenPart>(&part)) out += "[" + special->name + "]";
    }
    char weight[32];
    // %g drops trailing zeros, so a weight of 1.0 reads "@1" and NaN reads "@nan". The "|" closes
    // the segment, which makes a moved boundary fail even when the joined text is unchanged.
    std::snprintf(weight, sizeof weight, "@%g|", segment.weight);
    out += weight;
  }
  return out;
}

std::string produced(D dialect, Mode mode, const Msgs& messages, bool strict) {
  // The first true is the option that history() varies as strip, and the second selects the turn
  // being produced.
  return show(render_model_turn(QwenRendererOptions{dialect, mode, true, std::nullopt}, messages, true, strict));
}

std::string history(D dialect, Mode mode, bool strip, const Msgs& messages) {
  return show(render_model_turn(QwenRendererOptions{dialect, mode, strip, std::nullopt}, messages, false, false));
}

const std::string kRefused = "error: thinking is disabled for this renderer, but the turn being produced carries reasoning";

TEST(QwenModelTurns, ProducedTurnReasoningTable) {
  struct Case {
    std::string name;
    D dialect;
    Mode mode;
    Msgs messages;
    // Decides some outcomes by itself: Qwen3.5 in kEmptyBlock refuses with_reasoning when this is
    // true, but renders the block at 0.7 when it is false.
    bool strict;
    std::string expected;
  };
  // The spaces around "r" show which dialects trim the reasoning, and 0.7 against 1.0 shows whose
  // weight the closing marker takes.
  const Msgs with_reasoning = {thinking(" r ", 0.7), answer("a", 1.0)};
  // Blank reasoning counts as absent: the closing marker is expected at the answer's 0.5, not at
  // the 0.7 given here.
  const Msgs blank_reasoning = {thinking(" \n", 0.7), answer("a", 0.5)};
  const Msgs no_reasoning = {answer("a", 0.5)};
  const Msgs call_only = {call("f", {})};
  const std::vector<Case> cases = {
      {"qwen35 opened with reasoning", D::kQwen35, Mode::kOpened, with_reasoning, true,
       "[<think>]\n@0|r\n[</think>]\n\n@0.7|a@1|"},
      {"qwen35 opened without reasoning", D::kQwen35, Mode::kOpened, no_reasoning, true,
       "[<think>]\n@0|\n[</think>]\n\n@0.5|a@0.5|"},
      {"qwen35 opened blank reasoning", D::kQwen35, Mode::kOpened, blank_reasoning, true,
       "[<think>]\n@0|\n[</think>]\n\n@0.5|a@0.5|"},
      {"qwen3 enabled, reasoning absent: weight of the content", D::kQwen3, Mode::kEnabled, no_reasoning, true,
       "[<think>]\n\n[</think>]\n\n@0.5|a@0.5|"},
      {"qwen3 enabled, reasoning line feeds trimmed", D::kQwen3, Mode::kEnabled, {thinking("\n r \n", 0.25), answer("\n\nHi")},
       true, "[<think>]\n r \n[</think>]\n\n@0.25|Hi@1|"},
      {"qwen3 disabled keeps markers as text", D::kQwen3, Mode::kDisabled, {thinking("r"), answer("a")}, true,
       "<think>r</think>@1|a@1|"},
      {"qwen35 empty block, strict", D::kQwen35, Mode::kEmptyBlock, with_reasoning, true, kRefused},
      {"qwen35 empty block, not strict", D::kQwen35, Mode::kEmptyBlock, with_reasoning, false,
       "[<think>]\nr\n[</think>]\n\n@0.7|a@1|"},
      {"qwen3 empty block refuses even when not strict", D::kQwen3, Mode::kEmptyBlock, with_reasoning, false, kRefused},
      {"qwen35 empty block without reasoning", D::kQwen35, Mode::kEmptyBlock, no_reasoning, true,
       "[<think>]\n\n[</think>]\n\n@0|a@0.5|"},
      {"ultra opened without reasoning", D::kNemotron3Ultra, Mode::kOpened, no_reasoning, false,
       "[<think>]\n@0|[</think>]@0.5|a@0.5|"},
      {"nemotron opened without reasoning, strict", D::kNemotron3, Mode::kOpened, no_reasoning, true,
       "[<think>]\n@0|[</think>]\n@0.5|a@0.5|"},
      {"nemotron opened without reasoning, not strict", D::kNemotron3, Mode::kOpened, no_reasoning, false,
       "[<think>][</think>]@0|a@0.5|"},
      {"nemotron empty block before a lone call", D::kNemotron3, Mode::kOpened, call_only, false,
       "[<think>][</think>]\n@0|[<tool_call>]\n<function=f>\n</function>\n[</tool_call>]\n@1|"},
      {"nemotron full block verbatim", D::kNemotron3, Mode::kOpened, {thinking(" r "), answer("a")}, true,
       "[<think>]\n@0| r \n[</think>]\n@1|a@1|"},
      {"ultra full block trimmed, no tail", D::kNemotron3Ultra, Mode::kOpened, {thinking(" r "), answer("a")}, true,
       "[<think>]\n@0|r[</think>]@1|a@1|"},
      {"nemotron empty block mode, not strict", D::kNemotron3, Mode::kEmptyBlock, no_reasoning, false,
       "[<think>][</think>]@0|a@0.5|"},
      {"ultra empty block mode", D::kNemotron3Ultra, Mode::kEmptyBlock, no_reasoning, false,
       "[<think>][</think>]@0|a@0.5|"},
      {"only the first reasoning is rendered", D::kQwen35, Mode::kOpened, {thinking("r1"), answer("a"), thinking("r2")},
       true, "[<think>]\n@0|r1\n[</think>]\n\n@1|a@1|"},
      {"tool call after the text", D::kQwen35, Mode::kOpened, {call("f", {}), answer("x")}, true,
       "[<think>]\n@0|\n[</think>]\n\n@1|x@1|\n[<tool_call>]\n<function=f>\n</function>\n[</tool_call>]@1|"},
      {"NaN weights are ignored for the maximum", D::kQwen35, Mode::kOpened, {answer("a", std::nan("")), answer("b", 0.25)},
       true, "[<think>]\n@0|\n[</think>]\n\n@0.25|a@nan|b@0.25|"},
  };
  for (const Case& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch, and the name identifies the row that
    // failed.
    EXPECT_EQ(produced(c.dialect, c.mode, c.messages, c.strict), c.expected) << c.name;
  }
}

TEST(QwenModelTurns, HistoryTurns) {
  const Msgs reasoned = {thinking("r"), answer("a")};
  const Msgs plain = {answer("a")};
  // Qwen38 without stripping keeps the reasoning as a full block.
  EXPECT_EQ(history(D::kQwen38, Mode::kOpened, false, reasoned), "[<think>]\n@0|r\n[</think>]\n\n@1|a@1|");
  // With no reasoning the block is still written, but as one segment at weight 0 instead of an
  // opening at 0 and a body at 1.
  EXPECT_EQ(history(D::kQwen38, Mode::kOpened, false, plain), "[<think>]\n\n[</think>]\n\n@0|a@1|");
  EXPECT_EQ(history(D::kQwen38, Mode::kOpened, true, reasoned), "a@1|");
  EXPECT_EQ(history(D::kQwen35, Mode::kOpened, true, reasoned), "a@1|");
  // Unlike a produced turn, which renders just the first reasoning, unstripped history keeps both,
  // each in its place among the content.
  EXPECT_EQ(history(D::kQwen35, Mode::kOpened, false, {thinking("r1"), answer("a"), thinking("r2")}),
            "[<think>]r1[</think>]@1|a@1|[<think>]r2[</think>]@1|");
  // Stripping in the Nemotron dialects leaves an empty marker pair at weight 0 where the Qwen ones
  // leave nothing.
  EXPECT_EQ(history(D::kNemotron3, Mode::kOpened, true, reasoned), "[<think>][</think>]\n@0|a@1|");
  EXPECT_EQ(history(D::kNemotron3Ultra, Mode::kOpened, true, reasoned), "[<think>][</think>]@0|a@1|");
  // The line feed after the empty pair depends on what follows: history writes it before text but
  // not before a call, the reverse of the produced turn in the table above.
  EXPECT_EQ(history(D::kNemotron3, Mode::kOpened, true, {thinking("r"), call("f", {})}),
            "[<think>][</think>]@0|[<tool_call>]\n<function=f>\n</function>\n[</tool_call>]\n@1|");
  EXPECT_EQ(history(D::kNemotron3, Mode::kOpened, false, reasoned), "[<think>]\nr\n[</think>]\n@1|a@1|");
}

TEST(QwenModelTurns, ContentErrorsEndTheTurn) {
  auto effort = chat::thinking_effort_message(0.5);
  // The copy is given the model as its author, so the error expected below is about the content of
  // the message.
  chat::Message in_model = *effort;
  in_model.author = chat::Author::of(chat::AuthorKind::kModel);
  EXPECT_EQ(produced(D::kQwen35, Mode::kOpened, {in_model}, true),
            "error: Qwen does not implement scalar ThinkingEffort control");
  // "{" is incomplete JSON. The first 33 characters are exactly the expected prefix, so the detail
  // that follows it is not pinned.
  EXPECT_EQ(produced(D::kQwen35, Mode::kOpened, {call("f", {{"a", "{"}})}, true).substr(0, 33),
            "error: JSON serialization failed:");
}

}  // namespace
}  // namespace wkz::qwen
