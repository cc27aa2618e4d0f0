/*
 * Checks the tokens, spans, loss weights and errors that come from rendering chat messages. Most
 * tests build messages with the support helpers, render them and flatten the spans to ids, where
 * each audio or image token shows as 0. Media goes through tokenizers attached to the renderer, so
 * the tests use either a bare renderer, one with working audio and image tokenizers, or one whose
 * audio loader fails. The conversation, completion, effort and training entry points are covered
 * separately because they differ in merging, added messages and weights.
 */
#include "formats/v0/renderer.h"

#include <gtest/gtest.h>

#include "formats/v0/v0_test_support.h"
#include "media/image/image_tokenizer.h"
#include "spans/span_list.h"
#include "spans/stub_dmel_tensor.h"
#include "tokenizers/builtin_tokenizers.h"

namespace wkz::v0 {
namespace {

using namespace wkz::v0::testing;
using chat::AuthorKind;

// Audio of n frames, n being the pointer's num_frames.
class FramesAudioTokenizer final : public chat::AudioTokenizer {
 public:
  std::string fmt() const override { return "FramesAudioTokenizer"; }
  // Gives one token per frame, so a test picks the token count through num_frames: 3 frames show
  // up as 0, 0, 0 in the flattened ids. A tokenizer without the "audio" special token makes the
  // load fail with that lookup's error.
  tokenizers::TokenizerResult<spans::DmelTokenSpan> load_audio_pointer(
      const tokenizers::ChatTokenizerHandle& tokenizer, const chat::AudioPointer& pointer) const override {
    auto audio = tokenizer->encode_special("audio");
    if (!audio) return std::unexpected(audio.error());
    return spans::DmelTokenSpan{spans::testing::dmel_tensor(pointer.num_frames, 2), *audio};
  }
};

// A PNG pointer with no size override.
chat::ImagePointer png(uint32_t width, uint32_t height) {
  return {"i.png", chat::ImageFormat::kPng, width, height, std::nullopt, std::nullopt};
}

// Both media tokenizers are attached, so audio and image pointers render here, while a plain
// V0Renderer(o200k()) refuses them.
V0Renderer full_renderer() {
  return V0Renderer(o200k())
      .with_audio_tokenizer(std::make_shared<FramesAudioTokenizer>())
      .with_image_tokenizer(std::make_shared<media::BlackPaddedImageTokenizer>());
}

// A failed render is recorded by a non-fatal check and yields an empty list, so a table loop goes
// on to its next row. The recorded failure matters for the empty conversation, whose expected ids
// are empty as well.
std::vector<uint32_t> render_ids(const V0Renderer& renderer, const std::vector<chat::Message>& messages) {
  auto spans = renderer.render_conversation(messages);
  EXPECT_TRUE(spans.has_value()) << (spans ? "" : spans.error().to_string());
  return spans ? flat_ids(*spans) : std::vector<uint32_t>{};
}

TEST(V0Renderer, SpecialTokenIdsOfTheO200kChatTokenizer) {
  // The other tests write these ids as bare numbers, so a changed vocabulary should be noticed
  // here first.
  const std::pair<const char*, uint32_t> table[] = {
      {"message_user", 200000},         {"message_model", 200001},
      {"message_system", 200002},       {"message_tool", 200003},
      {"content_text", 200004},         {"content_image", 200005},
      {"content_model_end_sampling", 200006}, {"content_thinking", 200008},
      {"end_message", 200010},          {"content_audio_input", 200020},
      {"content_tool_error", 200022},   {"audio", 200023},
      {"content_xml", 200024},          {"begin_of_text", 200028},
      {"audio_end", 200043},            {"content_invoke_tool_json", 200049},
      {"content_invoke_tool_text", 200057},
  };
  for (const auto& [name, id] : table) EXPECT_EQ(*o200k()->encode_special(name), id) << name;
  V0Renderer renderer(o200k());
  // Sampling stops at content_model_end_sampling alone. end_message is not a stop token, because
  // one answer can hold several messages, such as thinking followed by text.
  EXPECT_EQ(renderer.stop_tokens(), render::StopCondition(render::StopTokenIds{{200006}}));
  EXPECT_EQ(*renderer.stop_tokens_for_phase("thinking"), renderer.stop_tokens());
}

// Pins the layout of a message: author token, name if there is one, content token, body,
// end_message. The end of sampling is the exception, a single id with neither header nor
// end_message. Audio adds an audio_end token between its frames and end_message.
TEST(V0Renderer, LayoutExamples) {
  V0Renderer renderer = full_renderer();
  // The arguments are given as b, a and must come out as a, b. The value of a is JSON text, so its
  // quotes belong to the value and the output holds "x" once quoted.
  chat::InvokeTool headerless = invoke("get", {{"b", "2"}, {"a", "\"x\""}});
  // Drops the author token and the name with it: the message is sent as "bot", yet its ids begin
  // at 200049. The next row shows a call with its header kept.
  headerless.headerless = true;
  chat::InvokeTool raw;
  // The spelled-out token has to be encoded as ordinary characters; as id 200000 it would open a
  // new message in the middle of the call.
  raw.text = "<|message_user|> any {text";
  // The empty parameters text is rendered as an empty object, {}.
  chat::ToolDeclareJson declare{{chat::ToolSpecJson{"function", "f", "d", ""}}};
  struct Case {
    std::string name;
    std::vector<chat::Message> messages;
    std::vector<uint32_t> expected;
  };
  const Case cases[] = {
      {"user text", {user("hi")}, ids({{200000, 200004}, ordinary("hi"), {200010}})},
      {"thinking then text",
       {message(AuthorKind::kModel, chat::Thinking{"hmm"}), model("ok")},
       ids({{200001, 200008}, ordinary("hmm"), {200010, 200001, 200004}, ordinary("ok"), {200010}})},
      {"named user", {message(AuthorKind::kUser, chat::Text{"yo"}, "ann")},
       ids({{200000}, ordinary("ann"), {200004}, ordinary("yo"), {200010}})},
      {"headerless call", {message(AuthorKind::kModel, headerless, "bot")},
       ids({{200049}, ordinary(R"({"name":"get","args":{"a":"x","b":2}})"), {200010}})},
      {"call with header", {message(AuthorKind::kModel, invoke("get", {}), "bot")},
       ids({{200001}, ordinary("bot"), {200049}, ordinary(R"({"name":"get","args":{}})"), {200010}})},
      {"raw call", {message(AuthorKind::kModel, raw)},
       ids({{200001, 200057}, ordinary("<|message_user|> any {text"), {200010}})},
      {"tool error", {message(AuthorKind::kTool, chat::ToolError{"bad"})},
       ids({{200003, 200022}, ordinary("bad"), {200010}})},
      {"declaration", {message(AuthorKind::kSystem, declare)},
       ids({{200002, 200024},
            ordinary(R"([{"description":"d","name":"f","parameters":{},"type":"function"}])"),
            {200010}})},
      {"user thinking", {message(AuthorKind::kUser, chat::Thinking{"t"})},
       ids({{200000, 200008}, ordinary("t"), {200010}})},
      {"end of sampling", {model("a"), chat::end_sampling_message(false)},
       ids({{200001, 200004}, ordinary("a"), {200010, 200006}})},
      {"user audio", {message(AuthorKind::kUser, chat::AudioPointer{"a.wav", chat::AudioFormat::kWav, 3, 16000})},
       {200000, 200020, 0, 0, 0, 200043, 200010}},
      {"empty text", {model("")}, {200001, 200004, 200010}},
      {"empty conversation", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(render_ids(renderer, c.messages), c.expected) << c.name;
}

// Two messages that differ in channel and metadata must give equal ids. The metadata still matters
// elsewhere: SftExamples shows it turning off the loss of a message.
TEST(V0Renderer, ChannelAndMetadataNeverChangeTokens) {
  V0Renderer renderer(o200k());
  chat::Message plain = model("x");
  chat::Message decorated = plain;
  decorated.channel = "analysis";
  decorated.channel_enum = chat::MessageChannel::kAnalysis;
  decorated.message_metadata = chat::MessageMetadata::training(0.0, true);
  EXPECT_EQ(render_ids(renderer, {plain}), render_ids(renderer, {decorated}));
}

TEST(V0Renderer, ImageSpanComesFromTheImageTokenizer) {
  V0Renderer renderer = full_renderer();
  auto spans = renderer.render_conversation(
      std::vector<chat::Message>{message(AuthorKind::kUser, png(80, 40))});
  ASSERT_TRUE(spans.has_value());
  // render_conversation leaves its spans unmerged: two text spans, the image at index 2, then the
  // closing text span. The lookup by index below depends on this.
  ASSERT_EQ(spans->size(), 4u);
  const auto& image = std::get<spans::ImageAssetPointerTokenSpan>((*spans)[2]);
  EXPECT_EQ(image.num_tokens, 3u);  // (80/40 + 1) x (40/40)
  EXPECT_EQ(flat_ids(*spans), (std::vector<uint32_t>{200000, 200005, 0, 0, 0, 200010}));
}

// Each row renders one message on a renderer without media tokenizers. Model audio is refused for
// its author even though a loader is missing as well, so the author is checked first; the same
// audio from a user gets as far as the missing loader.
TEST(V0Renderer, RenderFailures) {
  V0Renderer bare(o200k());
  // A call holds either raw text or a name with arguments. This one has both, which leaves no
  // single body to render.
  chat::InvokeTool mixed = invoke("f", {});
  mixed.text = "t";
  struct Case {
    std::string name;
    chat::Message message;
    std::string text;
  };
  const Case cases[] = {
      {"model audio", message(AuthorKind::kModel, chat::AudioPointer{"a.wav", chat::AudioFormat::kWav, 3, 16000}),
       "Unsupported content type: AudioPointer only renders as user input audio in wkz-v0"},
      {"user audio without loader", message(AuthorKind::kUser, chat::AudioPointer{"a.wav", chat::AudioFormat::kWav, 3, 16000}),
       "Unsupported media type: audio. Configure a MediaHandler to handle this type."},
      {"image without tokenizer", message(AuthorKind::kUser, png(8, 8)),
       "Unsupported media type: image. Configure a MediaHandler to handle this type."},
      {"malformed call", message(AuthorKind::kModel, mixed),
       "Tokenizer encoding failed: INVALID_ARGUMENT: InvokeTool text cannot coexist with structured name or args"},
      {"bad argument JSON", message(AuthorKind::kModel, invoke("f", {{"a", "{"}})),
       "Tokenizer encoding failed: failed to parse JSON value for arg a: EOF while parsing an object at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto spans = bare.render_conversation(std::vector<chat::Message>{c.message});
    ASSERT_FALSE(spans.has_value()) << c.name;
    EXPECT_EQ(spans.error().to_string(), c.text) << c.name;
  }
}

// An audio loader whose failure stands for an exception of the program that
// supplied it (KeyboardInterrupt inside the resampler).
class InterruptedAudioTokenizer final : public chat::AudioTokenizer {
 public:
  std::string fmt() const override { return "InterruptedAudioTokenizer"; }
  tokenizers::TokenizerResult<spans::DmelTokenSpan> load_audio_pointer(const tokenizers::ChatTokenizerHandle&,
                                                                      const chat::AudioPointer&) const override {
    // The mark travels beside the message text, so the renderer has to carry it over when it turns
    // this tokenizer error into a render error.
    return std::unexpected(tokenizers::TokenizerError::encoding_error("KeyboardInterrupt").with_host_exception());
  }
};

TEST(V0Renderer, EveryRenderKeepsTheHostExceptionMarkOfAnAudioFailure) {
  V0Renderer renderer = V0Renderer(o200k()).with_audio_tokenizer(std::make_shared<InterruptedAudioTokenizer>());
  // The first message renders without trouble, so the failure arises partway through the
  // conversation.
  const std::vector<chat::Message> conversation = {
      user("listen"), message(AuthorKind::kUser, chat::AudioPointer{"a.wav", chat::AudioFormat::kWav, 3, 16000})};
  // The tokenizer error comes out as a media error with "Encoding failed: " put in front of its
  // text.
  const chat::RenderError expected =
      chat::RenderError::media_error("Encoding failed: KeyboardInterrupt").with_host_exception();
  // Generic because the entry points return different result types; it reduces each to its error,
  // or to nullopt on success so that the loop can report a missing failure by name.
  auto error_of = [](const auto& result) -> std::optional<chat::RenderError> {
    if (result) return std::nullopt;
    return result.error();
  };
  const std::pair<const char*, std::optional<chat::RenderError>> errors[] = {
      {"conversation", error_of(renderer.render_conversation(conversation))},
      {"completion", error_of(renderer.render_for_completion(conversation))},
      {"completion with effort", error_of(renderer.render_for_completion_with_effort(conversation, 0.5))},
      {"sft", error_of(renderer.render_for_sft(conversation))},
  };
  for (const auto& [name, error] : errors) {
    ASSERT_TRUE(error.has_value()) << name;
    EXPECT_EQ(*error, expected) << name;
    // Checks the mark directly and does not rely on the equality above to take it into account.
    EXPECT_TRUE(error->host_exception()) << name;
  }
}

TEST(V0Renderer, DuplicateArgumentsNeverRender) {
  V0Renderer renderer(o200k());
  // Both values are valid JSON, so the repeated name is the one reason to refuse. The parser
  // refuses the same body, as the duplicate row of FailureTable shows.
  chat::Message call = message(AuthorKind::kModel, invoke("f", {{"a", "1"}, {"a", "2"}}));
  auto spans = renderer.render_conversation(std::vector<chat::Message>{call});
  ASSERT_FALSE(spans.has_value());
  EXPECT_NE(spans.error().to_string().find("duplicate InvokeTool argument `a`"), std::string::npos);
  EXPECT_FALSE(renderer.render_for_completion(std::vector<chat::Message>{call}).has_value());
}

// Completion joins the text into a single span where render_conversation keeps several. Nothing is
// appended to invite an answer: the ids end with the conversation's own last token, and the model
// writes its author token itself.
TEST(V0Renderer, CompletionMergesIntoOneTextSpan) {
  V0Renderer renderer(o200k());
  std::vector<chat::Message> conversation = {system("be brief"), user("hi"), chat::end_sampling_message(false)};
  auto spans = renderer.render_for_completion(conversation);
  ASSERT_TRUE(spans.has_value());
  ASSERT_EQ(spans->size(), 1u);
  EXPECT_EQ(flat_ids(*spans), ids({{200002, 200004}, ordinary("be brief"), {200010, 200000, 200004}, ordinary("hi"),
                                    {200010, 200006}}));
  EXPECT_TRUE(renderer.render_for_completion({})->empty());
  // No envelope: next-message rendering is the new messages alone.
  auto next = renderer.render_next_message(conversation, std::vector<chat::Message>{user("hi")});
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(flat_ids(*next), ids({{200000, 200004}, ordinary("hi"), {200010}}));
}

// The effort is an extra System message placed after the leading System messages and before the
// first message of another author. With [System, User] it lands between the two.
TEST(V0Renderer, EffortPrompt) {
  V0Renderer renderer(o200k());
  auto spans = renderer.render_for_completion_with_effort(std::vector<chat::Message>{system("be brief"), user("hi")}, 0.25);
  ASSERT_TRUE(spans.has_value());
  ASSERT_EQ(spans->size(), 1u);
  EXPECT_EQ(flat_ids(*spans),
            ids({{200002, 200004}, ordinary("be brief"), {200010, 200002, 200004}, ordinary("Thinking effort level: 0.25"),
                 {200010, 200000, 200004}, ordinary("hi"), {200010}}));

  const std::vector<uint32_t> effort_half = ids({{200002, 200004}, ordinary("Thinking effort level: 0.5"), {200010}});
  // Only System messages: the effort goes last. [User, System]: first.
  EXPECT_EQ(flat_ids(*renderer.render_for_completion_with_effort(std::vector<chat::Message>{system("s")}, 0.5)),
            ids({{200002, 200004}, ordinary("s"), {200010}, effort_half}));
  EXPECT_EQ(flat_ids(*renderer.render_for_completion_with_effort(std::vector<chat::Message>{user("u"), system("s")}, 0.5)),
            ids({effort_half, {200000, 200004}, ordinary("u"), {200010, 200002, 200004}, ordinary("s"), {200010}}));
  // With no messages at all, the effort message is the whole prompt.
  EXPECT_EQ(flat_ids(*renderer.render_for_completion_with_effort({}, 0.5)), effort_half);

  // The range is checked even though there is nothing else to render.
  auto out_of_range = renderer.render_for_completion_with_effort({}, 1.5);
  ASSERT_FALSE(out_of_range.has_value());
  EXPECT_EQ(out_of_range.error().to_string(), "thinking effort must be a finite number in [0, 1], got 1.5");
  // A conversation that already states an effort is refused, since adding another would leave two
  // in the prompt. 500 stands for 0.5, as the value is held in thousandths.
  auto twice = renderer.render_for_completion_with_effort(
      std::vector<chat::Message>{message(AuthorKind::kSystem, chat::ThinkingEffort{500})}, 0.5);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().to_string(),
            "render_for_completion_with_effort received messages that already contain ThinkingEffort; pass plain "
            "messages list to render with effort.");
}

TEST(V0Renderer, EffortTextRounding) {
  V0Renderer renderer(o200k());
  // Thousandths are written with at most two decimals and no trailing zeros, so 500 gives 0.5 and
  // 1000 gives 1. The two halfway values end on an even digit: 125 becomes 0.12 and 135 becomes
  // 0.14.
  const std::pair<uint32_t, const char*> table[] = {
      {125, "Thinking effort level: 0.12"}, {135, "Thinking effort level: 0.14"}, {1000, "Thinking effort level: 1"},
      {0, "Thinking effort level: 0"},     {500, "Thinking effort level: 0.5"},
  };
  for (const auto& [millieffort, text] : table) {
    EXPECT_EQ(render_ids(renderer, {message(AuthorKind::kSystem, chat::ThinkingEffort{millieffort})}),
              ids({{200002, 200004}, ordinary(text), {200010}}))
        << millieffort;
  }
}

TEST(V0Renderer, LossWeights) {
  V0Renderer renderer(o200k());
  using spans::testing::dmel;
  using spans::testing::dmel_tensor;
  using spans::testing::image;
  using spans::testing::padding;
  using spans::testing::text;
  // Gives 3 + 4 + 2 + 1 = 10 weights. The 4 audio frames carry no loss and neither does the text
  // span right after them, {4, 5}; the span after that counts again.
  EXPECT_EQ(renderer.token_loss_weights(std::vector<spans::TokenSpan>{text({1, 2, 3}), dmel(dmel_tensor(4, 2)),
                                                                      text({4, 5}), text({6})}),
            (std::vector<float>{1, 1, 1, 0, 0, 0, 0, 0, 0, 1}));
  // An image doesn't silence the text that follows it, unlike audio, and padding gets weight 1 at
  // this level.
  EXPECT_EQ(renderer.token_loss_weights(std::vector<spans::TokenSpan>{image(2), text({1}), padding(2)}),
            (std::vector<float>{0, 0, 1, 1, 1}));
  EXPECT_FALSE(renderer.primary_token_limit().has_value());
  EXPECT_FALSE(renderer.secondary_token_limit().has_value());
}

TEST(V0Renderer, SftExamples) {
  V0Renderer renderer = full_renderer();
  chat::Message picture =
      message(AuthorKind::kModel, png(40, 40));  // 2 tokens
  // The metadata sets a weight of 0, so this model message becomes context although its author
  // would normally be trained on.
  chat::Message skipped = model("no");
  skipped.message_metadata = chat::MessageMetadata::training(0.0, false);
  std::vector<chat::Message> conversation = {
      message(AuthorKind::kUser, chat::AudioPointer{"a.wav", chat::AudioFormat::kWav, 2, 16000}), picture, skipped,
      model("yes")};
  auto examples = renderer.render_for_sft(conversation);
  ASSERT_TRUE(examples.has_value()) << examples.error().to_string();
  // The whole conversation makes one example, with a single weight list running across its four
  // messages.
  ASSERT_EQ(examples->size(), 1u);
  const auto& example = (*examples)[0];
  const size_t no = ordinary("no").size();
  const size_t yes = ordinary("yes").size();
  // Six tokens: message_user, content_audio_input, 2 frames, audio_end and end_message.
  std::vector<float> expected = {0, 0, 0, 0, 0, 0};       // user audio: context
  expected.insert(expected.end(), {1, 1, 0, 0, 1});        // model image: the image tokens carry no loss
  // The 3 are message_model, content_text and end_message, which lose their weight along with the
  // text.
  expected.insert(expected.end(), 3 + no, 0.0f);           // weight 0: context
  expected.insert(expected.end(), 2, 1.0f);                // message_model, content_text
  // The added 1 is end_message: the model is trained to close its message too.
  expected.insert(expected.end(), yes + 1, 1.0f);
  EXPECT_EQ(example.per_token_loss_weight_unshifted, expected);
  // Unshifted weights line up with the tokens, so both counts must agree.
  EXPECT_EQ(spans::total_token_count(example.input_token_spans), expected.size());
}

TEST(V0Renderer, TokenizerWithoutV0Specials) {
  auto qwen = tokenizers::qwen3_tokenizer();
  ASSERT_TRUE(qwen.has_value());
  // The inner parentheses are needed: without them this would declare a function that takes a
  // pointer named qwen. Construction succeeds although the special tokens are absent, and the lack
  // shows when one is used.
  V0Renderer renderer((tokenizers::ChatTokenizerHandle(*qwen)));
  auto stop = renderer.stop_tokens_for_phase(std::nullopt);
  ASSERT_FALSE(stop.has_value());
  EXPECT_EQ(stop.error().to_string(),
            "content_model_end_sampling is a required WKZv0 special token: "
            "SpecialTokenNotFound(\"content_model_end_sampling\")");
  auto spans = renderer.render_for_completion(std::vector<chat::Message>{user("hi")});
  ASSERT_FALSE(spans.has_value());
  // Names message_user because the author token is the first special token that this render looks
  // up.
  EXPECT_EQ(spans.error().to_string(), "Tokenizer encoding failed: Special token not found: message_user");
}

}  // namespace
}  // namespace wkz::v0
