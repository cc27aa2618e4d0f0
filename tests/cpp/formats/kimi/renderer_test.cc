/*
 * Fixes the exact output of the K2 and K2.5 renderers for whole conversations, completion prompts
 * and errors. Messages are grouped into turns, rendered to spans and reduced to token ids, which
 * expect_render compares with expected text both decoded and as ids. Tables cover the turn layouts
 * and error texts, and separate tests cover the stripping of old thinking, argument formatting,
 * images and stop tokens. The last test checks the grouping step alone, since the layouts rest on
 * it.
 */
#include "formats/kimi/k2.h"

#include <gtest/gtest.h>

#include "formats/kimi/kimi_test_support.h"
#include "formats/kimi/turns.h"

namespace wkz::kimi {
namespace {

using namespace testing;
using chat::AuthorKind;
using chat::Message;

// K2 adds this turn when the conversation has no system message of its own; K2.5 never gets it in
// these tests.
const std::string kDefaultSystem =
    "<|im_system|>system<|im_middle|>You are Kimi, an AI assistant created by Moonshot AI.<|im_end|>";
const std::string kWeatherParameters =
    R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"]})";
// Object keys come out sorted at every level: the schema above begins with type, while here
// properties and required come before it. Call arguments differ, since they keep the order in
// which they were given.
const std::string kWeatherDeclaration =
    R"([{"function":{"description":"Weather","name":"get_weather","parameters":{"properties":{"city":{"type":"string"}},"required":["city"],"type":"object"}},"type":"function"}])";

void expect_render(const KimiRendererBase& renderer, const std::vector<Message>& messages, const std::string& expected,
                   bool completion = false) {
  auto spans = completion ? renderer.render_for_completion(messages) : renderer.render_conversation(messages);
  ASSERT_TRUE(spans.has_value()) << spans.error().to_string();
  // Comparing text first gives a readable difference. Comparing ids then catches output that reads
  // the same but is tokenized differently, such as a marker written as ordinary characters. Image
  // spans are skipped in both.
  EXPECT_EQ(decode_ids(renderer.tokenizer(), text_ids(*spans)), expected);
  EXPECT_EQ(text_ids(*spans), ids_with_specials(renderer.tokenizer(), expected));
}

std::string render_error(const KimiRendererBase& renderer, const std::vector<Message>& messages) {
  auto spans = renderer.render_conversation(messages);
  EXPECT_FALSE(spans.has_value());
  // Returns "" if rendering unexpectedly succeeds, so the error of a good result is never read.
  return spans ? std::string() : spans.error().to_string();
}

// The weather exchange: question, a thinking tool call, its result, a final
// answer with thinking.
std::vector<Message> weather_exchange() {
  // The result repeats the id of the call, and that id becomes the "Return of" heading in the
  // rendered turn.
  return {user("Weather in Paris?"),
          thinking("Need the tool."),
          answer("Let me check."),
          call("get_weather", {{"city", "\"Paris\""}}, "functions.get_weather:0"),
          result("get_weather", "functions.get_weather:0", "{\"temp\": 21}"),
          thinking("Got it."),
          answer("21 degrees.")};
}

TEST(KimiRenderer, WorkedExchange) {
  const std::string head = kDefaultSystem + "<|im_user|>user<|im_middle|>Weather in Paris?<|im_end|>";
  // Starts just after the think block, the one part of this turn that stripping changes, so the
  // same tail serves the stripped and unstripped expectations.
  const std::string call_turn_tail =
      "Let me check.<|tool_calls_section_begin|><|tool_call_begin|>functions.get_weather:0"
      "<|tool_call_argument_begin|>{\"city\": \"Paris\"}<|tool_call_end|><|tool_calls_section_end|><|im_end|>"
      "<|im_system|>get_weather<|im_middle|>## Return of functions.get_weather:0\n{\"temp\": 21}<|im_end|>";
  // Stripping drops the thinking of the final answer's turn and of every turn
  // before it.
  expect_render(k2(true), weather_exchange(),
                head + "<|im_assistant|>assistant<|im_middle|><think></think>" + call_turn_tail +
                    "<|im_assistant|>assistant<|im_middle|><think></think>21 degrees.<|im_end|>");
  // With stripping off, both blocks keep their text; compared with the case above, nothing else in
  // the output moves.
  expect_render(k2(false), weather_exchange(),
                head + "<|im_assistant|>assistant<|im_middle|><think>Need the tool.</think>" + call_turn_tail +
                    "<|im_assistant|>assistant<|im_middle|><think>Got it.</think>21 degrees.<|im_end|>");
  // K2.5 has no default system turn; the same layout otherwise.
  expect_render(k25(true, false), weather_exchange(),
                "<|im_user|>user<|im_middle|>Weather in Paris?<|im_end|>"
                "<|im_assistant|>assistant<|im_middle|><think>Need the tool.</think>" +
                    call_turn_tail + "<|im_assistant|>assistant<|im_middle|><think>Got it.</think>21 degrees.<|im_end|>");
}

TEST(KimiRenderer, ConversationLayouts) {
  struct Case {
    std::string name;
    bool k25;
    std::vector<Message> messages;
    std::string expected;
  };
  // Messages in one turn are joined without a separator. "one " and "two" read well only because
  // the first ends in a space, while results "one" and "two" under product id 7 become "onetwo",
  // with c1 as the heading and c2 left out. Declarations are gathered from the whole conversation
  // before the turns, and do not count as a system message when K2 decides on its default turn.
  const std::vector<Case> cases = {
      {"empty K2 renders the default system turn", false, {}, kDefaultSystem},
      {"empty K2.5 renders nothing", true, {}, ""},
      {"a first system message replaces the default", false, {system("Be brief."), user("Hi")},
       "<|im_system|>system<|im_middle|>Be brief.<|im_end|><|im_user|>user<|im_middle|>Hi<|im_end|>"},
      {"a declaration is not a turn: the default system turn still comes, after the declaration", false,
       {declare({tool_spec("get_weather", "Weather", kWeatherParameters)}), user("Hi")},
       "<|im_system|>tool_declare<|im_middle|>" + kWeatherDeclaration + "<|im_end|>" + kDefaultSystem +
           "<|im_user|>user<|im_middle|>Hi<|im_end|>"},
      {"declarations anywhere, of any author, merge into one turn at the start", true,
       {user("Hi"), declare({tool_spec("a", "", "{}")}, AuthorKind::kUser), answer("Yo"),
        declare({tool_spec("b", "", "null")}, AuthorKind::kTool)},
       "<|im_system|>tool_declare<|im_middle|>"
       R"([{"function":{"description":"","name":"a","parameters":{}},"type":"function"},)"
       R"({"function":{"description":"","name":"b","parameters":null},"type":"function"}])"
       "<|im_end|><|im_user|>user<|im_middle|>Hi<|im_end|><|im_assistant|>assistant<|im_middle|>"
       "<think></think>Yo<|im_end|>"},
      {"consecutive user messages share one header", true, {user("one "), user("two")},
       "<|im_user|>user<|im_middle|>one two<|im_end|>"},
      {"a model turn renders thinking, then text, then tool calls, whatever the message order", true,
       {answer("Text."), thinking("Think."), call("f", {}, "functions.f:0")},
       "<|im_assistant|>assistant<|im_middle|><think>Think.</think>Text.<|tool_calls_section_begin|>"
       "<|tool_call_begin|>functions.f:0<|tool_call_argument_begin|>{}<|tool_call_end|>"
       "<|tool_calls_section_end|><|im_end|>"},
      {"tool results without product ids are separate turns", true,
       {result("f", "c1", "one"), result(std::nullopt, "c2", "two")},
       "<|im_system|>f<|im_middle|>## Return of c1\none<|im_end|>"
       "<|im_system|>tool<|im_middle|>## Return of c2\ntwo<|im_end|>"},
      {"tool results with one product id share a turn and the first id", true,
       {result("f", "c1", "one", 7), result("f", "c2", "two", 7)},
       "<|im_system|>f<|im_middle|>## Return of c1\nonetwo<|im_end|>"},
      {"an empty tool name renders an empty role name; tool errors are visible text", true,
       {message(AuthorKind::kTool, chat::ToolError{"boom"}, std::nullopt, "")},
       ""},
      {"user messages with different product ids are two turns", true,
       {with_product_id(user("a"), 1), with_product_id(user("b"), 2)},
       "<|im_user|>user<|im_middle|>a<|im_end|><|im_user|>user<|im_middle|>b<|im_end|>"},
      {"thinking and calls outside model turns are dropped", true,
       {message(AuthorKind::kUser, chat::Thinking{"hidden"}), user("q")},
       "<|im_user|>user<|im_middle|>q<|im_end|>"},
      {"an end marker joins the model turn and renders nothing", true,
       {user("q"), answer("a"), with_product_id(end_sampling(), 9)},
       "<|im_user|>user<|im_middle|>q<|im_end|><|im_assistant|>assistant<|im_middle|><think></think>a<|im_end|>"},
      {"K2.5 without thinking keeps an empty think block and drops thinking", true, {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This row and the next special one need something the table cannot hold, so they are picked
    // out by name and rendered here. The prefix must match the row's name: the table's own entry
    // is a placeholder with empty expected text.
    if (c.name.starts_with("an empty tool name")) {
      // Needs a tool_call_id to render at all.
      Message m = c.messages.front();
      chat::MessageMetadata metadata;
      // The empty name is kept as an empty role, whereas a result with no name at all gets the
      // role "tool".
      metadata.tool_call_id = "c";
      m.message_metadata = std::move(metadata);
      expect_render(k25(), {m}, "<|im_system|><|im_middle|>## Return of c\nboom<|im_end|>");
      continue;
    }
    if (c.name.starts_with("K2.5 without thinking")) {
      // Stripping is switched off as well, so the missing "t" can be due only to thinking being
      // disabled.
      expect_render(k25(false, false), {user("q"), thinking("t"), answer("a")},
                    "<|im_user|>user<|im_middle|>q<|im_end|><|im_assistant|>assistant<|im_middle|>"
                    "<think></think>a<|im_end|>");
      continue;
    }
    // Both defaults strip old thinking. The row that mixes text, thinking and a call still keeps
    // "Think.", because a turn with a tool call is not a plain answer.
    if (c.k25) {
      expect_render(k25(), c.messages, c.expected);
    } else {
      expect_render(k2(), c.messages, c.expected);
    }
  }
}

// The cut falls at the last model turn without a tool call: thinking in that turn and before it is
// emptied, and thinking after it is kept. In the first conversation both model turns make calls,
// so there is no cut and t1 and t2 stay. In the second, "a" is the plain answer, so t1 goes and t2
// stays. A stripped turn still shows <think></think>.
TEST(KimiRenderer, StrippingKeepsThinkingAfterTheLastPlainAnswer) {
  // Ending in a tool call with no plain answer before: every block keeps its text.
  const std::vector<Message> calling = {user("q"), thinking("t1"), call("f", {}, "functions.f:0"),
                                        result("f", "functions.f:0", "r"), thinking("t2"),
                                        call("g", {}, "functions.g:1")};
  expect_render(k2(true), calling,
                kDefaultSystem +
                    "<|im_user|>user<|im_middle|>q<|im_end|><|im_assistant|>assistant<|im_middle|><think>t1</think>"
                    "<|tool_calls_section_begin|><|tool_call_begin|>functions.f:0<|tool_call_argument_begin|>{}"
                    "<|tool_call_end|><|tool_calls_section_end|><|im_end|><|im_system|>f<|im_middle|>"
                    "## Return of functions.f:0\nr<|im_end|>"
                    "<|im_assistant|>assistant<|im_middle|><think>t2</think><|tool_calls_section_begin|>"
                    "<|tool_call_begin|>functions.g:1<|tool_call_argument_begin|>{}<|tool_call_end|><|tool_calls_section_end|>"
                    "<|im_end|>");
  // A plain answer followed by a tool-calling turn: only the later turn keeps it.
  const std::vector<Message> after_answer = {user("q"), thinking("t1"), answer("a"), user("more"), thinking("t2"),
                                             call("f", {}, "functions.f:0")};
  expect_render(k25(), after_answer,
                "<|im_user|>user<|im_middle|>q<|im_end|><|im_assistant|>assistant<|im_middle|><think></think>a"
                "<|im_end|><|im_user|>user<|im_middle|>more<|im_end|><|im_assistant|>assistant<|im_middle|>"
                "<think>t2</think><|tool_calls_section_begin|><|tool_call_begin|>functions.f:0<|tool_call_argument_begin|>{}"
                "<|tool_call_end|><|tool_calls_section_end|><|im_end|>");
}

TEST(KimiRenderer, ToolCallIdsAndArguments) {
  chat::InvokeTool by_metadata;
  by_metadata.name = "f";
  // Other keys are passed over, and the first tool_call_id wins over the second.
  by_metadata.metadata = {{"other", "x"}, {"tool_call_id", "functions.f:3"}, {"tool_call_id", "second"}};
  by_metadata.args = {{"b", " {\"z\" :[1,2], \"a\":\"\\u00e9\\/\"} "}, {"a", "true"}, {"n", "1.50"}};
  expect_render(k25(), {message(AuthorKind::kModel, by_metadata)},
                "<|im_assistant|>assistant<|im_middle|><think></think><|tool_calls_section_begin|><|tool_call_begin|>"
                "functions.f:3<|tool_call_argument_begin|>{\"b\": {\"z\": [1, 2], \"a\": \"é/\"}, \"a\": true, \"n\": 1.50}"
                "<|tool_call_end|><|tool_calls_section_end|><|im_end|>");
}

TEST(KimiRenderer, Errors) {
  chat::InvokeTool text_form;
  text_form.text = "raw";
  // With an id this copy reaches the text-form error. The original, without one, is used after the
  // table to show that the missing id is reported first.
  chat::InvokeTool text_form_with_id = text_form;
  text_form_with_id.name = "";
  text_form_with_id.tool_call_id = "c";
  chat::AudioPointer audio;
  audio.location = "a.wav";
  struct Case {
    std::string name;
    bool k25;
    std::vector<Message> messages;
    std::string expected;
  };
  // Whole error texts are compared, so changing their wording means changing these rows. The
  // positions count from one: in {nope the n stands at column 2, where a quoted key is required,
  // and a lone { ends at column 1.
  const std::vector<Case> cases = {
      {"K2 images", false, {image(28, 28)}, "Kimi K2 does not support images"},
      {"audio", true, {message(AuthorKind::kUser, audio)},
       "Unsupported content type: Kimi K2.5 cannot render AudioPointer(AudioPointer { location: \"a.wav\", "
       "format: Wav, num_frames: 0, sample_rate: 0 }) as visible content"},
      {"tool result without id", false, {result("f", std::nullopt, "r")}, "Kimi K2 tool result is missing tool_call_id"},
      {"call without id", true, {call("say \"hi\"", {})}, "Kimi K2.5 tool call \"say \\\"hi\\\"\" is missing tool_call_id"},
      {"text-form call", true, {message(AuthorKind::kModel, text_form_with_id)},
       "Kimi K2.5 cannot render text-form tool call \"\""},
      {"argument that is not JSON", false, {call("f", {{"ok", "1"}, {"x", "{nope"}}, "functions.f:0")},
       "invalid JSON for Kimi tool arg x: key must be a string at line 1 column 2"},
      {"declaration parameters that are not JSON", true, {declare({tool_spec("f", "", "{")}), user("q")},
       "JSON serialization failed: EOF while parsing an object at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.k25 ? render_error(k25(), c.messages) : render_error(k2(), c.messages), c.expected);
  }
  // The id is checked before the text form.
  EXPECT_EQ(render_error(k25(), {message(AuthorKind::kModel, text_form)}),
            "Kimi K2.5 tool call \"\" is missing tool_call_id");
  // A K2.5 renderer built without an image tokenizer.
  KimiK25Renderer bare(k25_tokenizer(), true, true);
  EXPECT_EQ(render_error(bare, {image(28, 28)}),
            "Unsupported media type: image. Configure a MediaHandler to handle this type.");
}

TEST(KimiRenderer, ImagesAsMediaBlocks) {
  auto renderer = k25();
  const std::vector<Message> messages = {user("Look:"), image(56, 28)};
  auto spans = renderer.render_conversation(messages);
  ASSERT_TRUE(spans.has_value()) << spans.error().to_string();
  // An image splits its turn into three spans: text up to <|media_content|>, the image, and text
  // from <|media_end|>. The size is asserted first because the spans are then reached by index.
  ASSERT_EQ(spans->size(), 3u);
  // One span is wrapped in a list so that the text on either side of the image can be checked
  // separately.
  EXPECT_EQ(decode_ids(k25_tokenizer(), text_ids(std::vector<spans::TokenSpan>{(*spans)[0]})),
            "<|im_user|>user<|im_middle|>Look:<|media_begin|>image<|media_content|>");
  const auto* picture = std::get_if<spans::ImageAssetPointerTokenSpan>(&(*spans)[1]);
  ASSERT_NE(picture, nullptr);
  // 56x28 is 4x2 patches of 14, merged 2x2: 2 tokens, never resized.
  EXPECT_EQ(picture->num_tokens, 2u);
  EXPECT_FALSE(picture->virtual_width.has_value());
  EXPECT_EQ(decode_ids(k25_tokenizer(), text_ids(std::vector<spans::TokenSpan>{(*spans)[2]})), "<|media_end|><|im_end|>");
}

TEST(KimiRenderer, PrefixesStopTokensAndEnvelope) {
  // The final argument asks for a completion prompt, which ends in an open assistant turn. K2
  // stops after the header, K2.5 also opens a think block, and K2.5 without thinking closes that
  // block at once.
  expect_render(k2(), {user("q")},
                kDefaultSystem + "<|im_user|>user<|im_middle|>q<|im_end|><|im_assistant|>assistant<|im_middle|>", true);
  expect_render(k25(), {user("q")},
                "<|im_user|>user<|im_middle|>q<|im_end|><|im_assistant|>assistant<|im_middle|><think>", true);
  expect_render(k25(false), {user("q")},
                "<|im_user|>user<|im_middle|>q<|im_end|><|im_assistant|>assistant<|im_middle|><think></think>", true);

  // These ids come from the K2 tokenizer, yet the K2.5 stop condition below is compared with the
  // same im_end, so that check relies on both tokenizers giving the marker one id.
  const uint32_t im_end = special_id("im_end");
  const uint32_t end_think = special_id("</think>");
  EXPECT_EQ(k2().stop_tokens(), render::StopCondition(render::StopTokenIds{{im_end}}));
  // K2 ends its thinking phase at </think> so that the answer can be sampled separately, and
  // giving no phase means the same as "answer". K2.5 stops at im_end even for "thinking".
  EXPECT_EQ(*k2().stop_tokens_for_phase("thinking"), render::StopCondition(render::StopTokenIds{{end_think}}));
  EXPECT_EQ(*k2().stop_tokens_for_phase("answer"), render::StopCondition(render::StopTokenIds{{im_end}}));
  EXPECT_EQ(*k2().stop_tokens_for_phase(std::nullopt), render::StopCondition(render::StopTokenIds{{im_end}}));
  EXPECT_EQ(*k25().stop_tokens_for_phase("thinking"), render::StopCondition(render::StopTokenIds{{im_end}}));

  // Effort is refused even for an empty conversation. The renderer name in the text is not spelled
  // like the C++ type, so it has to be matched as written.
  EXPECT_EQ(k2().render_for_completion_with_effort({}, 0.5).error().to_string(),
            "thinking effort is not supported by wkz_kimi::k2::KimiK2Renderer");
  EXPECT_EQ(k25().render_for_completion_with_effort({}, 0.5).error().to_string(),
            "thinking effort is not supported by wkz_kimi::k2::KimiK25Renderer");

  // The next message leaves out the envelope: K2's default system turn.
  auto next = k2().render_next_message(std::vector<Message>{user("old")}, std::vector<Message>{user("new")});
  ASSERT_TRUE(next.has_value()) << next.error().to_string();
  // The history is not repeated, but the result still ends with the header that opens the next
  // answer.
  EXPECT_EQ(decode_ids(k2_tokenizer(), text_ids(*next)),
            "<|im_user|>user<|im_middle|>new<|im_end|><|im_assistant|>assistant<|im_middle|>");
}

TEST(KimiTurns, Grouping) {
  const std::vector<Message> messages = {
      user("a"), user("b"), declare({}), answer("c"), end_sampling(),
      result("t", "1", "r1"), end_sampling(std::nullopt, AuthorKind::kTool),
      result("t", "2", "r2", 5), with_product_id(end_sampling(std::nullopt, AuthorKind::kTool), 99)};
  // The nine messages give eight grouped ones, as the declaration belongs to no turn. A tool
  // message without a product id does not join its neighbour, so the first tool end marker stands
  // alone.
  const auto turns = group_kimi_turns(messages);
  std::vector<size_t> counts;
  for (const KimiTurn& turn : turns) counts.push_back(turn.messages.size());
  // user(a,b) | model(c, end) | tool r1 | tool end (no product id) | tool r2 + end (an end marker with a product id joins whatever the id)
  EXPECT_EQ(counts, (std::vector<size_t>{2, 2, 1, 1, 2}));
}

}  // namespace
}  // namespace wkz::kimi
