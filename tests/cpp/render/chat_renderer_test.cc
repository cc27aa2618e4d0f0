/*
 * Checks the operations a renderer inherits when it writes just the required ones. A toy renderer
 * turns a conversation into spans whose ids reveal how many messages were rendered together, and
 * the inherited code builds completions, next-message prompts, parsers and training examples from
 * them. The expected ids are worked out by hand, so a change to the toy's id formula, envelope or
 * prefix has to be carried into the tests.
 */
#include "render/chat_renderer.h"

#include <gtest/gtest.h>

#include "spans/span_list.h"

namespace wkz::render {
namespace {

using chat::Message;
using spans::EncodedTextTokenSpan;
using spans::PaddingTokenSpan;

// Accepts any token, emits nothing and always reports a complete structure, which is enough for a
// session whose tool-call id registry is the part under test.
class NullParser final : public OutputParser {
 public:
  ParseStep push_token(uint32_t, ParseUpdates&) override { return {}; }
  ParseStep finish(ParseUpdates&) override { return {}; }
  bool is_complete() const override { return true; }
  void reset() noexcept override {}
};

// A toy family: the conversation is wrapped in the envelope [7, 8] (when
// `envelope` is set), each message is one text span [message index + 100],
// and the generation prefix is [50]. Only the operations without a default
// are written.
class ToyRenderer final : public ChatRenderer {
 public:
  explicit ToyRenderer(bool envelope, bool bad_envelope = false) : envelope_(envelope), bad_envelope_(bad_envelope) {}

  RenderResult<SpanList> render_conversation(Messages messages) const override {
    SpanList out;
    if (envelope_) out.push_back(EncodedTextTokenSpan{{7, 8}});
    // The empty conversation still renders as [7, 8] while the others lose it, and that mismatch
    // is what next-message rendering has to detect.
    if (bad_envelope_ && !messages.empty()) out.clear();
    for (size_t i = 0; i < messages.size(); ++i) {
      // The id holds the number of messages rendered together as well as the index: two messages
      // give 120 and 121, one gives 110. One span per message also leaves something for the
      // inherited code to merge.
      out.push_back(EncodedTextTokenSpan{{static_cast<uint32_t>(100 + messages.size() * 10 + i)}});
    }
    return out;
  }
  RenderResult<ParseSession> new_parser() const override { return ParseSession(std::make_unique<NullParser>()); }
  StopCondition stop_tokens() const override { return StopTokenIds{{1, 2}}; }
  const tokenizers::ChatTokenizerHandle& tokenizer() const override { return tokenizer_; }
  RenderResult<SpanList> generation_prefix() const override { return SpanList{EncodedTextTokenSpan{{50}}}; }
  // Quoted in the effort refusal below, so the two strings must change together.
  std::string_view renderer_type_name() const override { return "wkz_toy::renderer::ToyRenderer"; }

 private:
  bool envelope_;
  bool bad_envelope_;
  tokenizers::ChatTokenizerHandle tokenizer_;
};

std::vector<Message> texts(size_t n) {
  std::vector<Message> out;
  for (size_t i = 0; i < n; ++i) out.push_back(Message::of_content(chat::Text{"m"}));
  return out;
}

// Fails validation. The toy itself would render it without complaint, so a refusal shows that the
// inherited operation checks its messages.
Message invalid_call() {
  chat::InvokeTool call;  // no name and no raw text
  return Message::of_content(call);
}

TEST(DefaultOperations, CompletionAppendsPrefixAndMergesTextSpans) {
  ToyRenderer renderer(true);
  auto spans = renderer.render_for_completion(texts(2));
  ASSERT_TRUE(spans.has_value());
  // Envelope, two messages and prefix start out as four spans, so equality with a one-span list
  // proves the merge as well as the order.
  EXPECT_EQ(*spans, (SpanList{EncodedTextTokenSpan{{7, 8, 120, 121, 50}}}));
}

TEST(DefaultOperations, CompletionValidatesFirst) {
  ToyRenderer renderer(false);
  auto spans = renderer.render_for_completion(std::vector<Message>{invalid_call()});
  ASSERT_FALSE(spans.has_value());
  EXPECT_EQ(spans.error().kind(), chat::RenderError::Kind::kEncodingError);
}

TEST(DefaultOperations, NextMessageDropsEnvelopeAndIgnoresHistory) {
  ToyRenderer renderer(true);
  // With a history of 1, rendering all three messages together would give 130 to 132; getting 120
  // and 121 shows that just the two new messages were rendered.
  for (size_t history : {0u, 1u, 5u}) {
    auto spans = renderer.render_next_message(texts(history), texts(2));
    ASSERT_TRUE(spans.has_value());
    EXPECT_EQ(*spans, (SpanList{EncodedTextTokenSpan{{120, 121, 50}}})) << history;
  }
  // The history is validated all the same.
  auto refused = renderer.render_next_message(std::vector<Message>{invalid_call()}, texts(1));
  ASSERT_FALSE(refused.has_value());
}

TEST(DefaultOperations, NextMessageRefusesRenderingWithoutEnvelope) {
  ToyRenderer renderer(true, /*bad_envelope=*/true);
  // Validation has nothing to refuse here, so the error comes from the envelope comparison: the
  // empty conversation gives [7, 8], the single message [110].
  auto spans = renderer.render_next_message({}, texts(1));
  ASSERT_FALSE(spans.has_value());
  EXPECT_EQ(spans.error().to_string(), "next-message rendering does not begin with the empty-conversation envelope");
  // Without an envelope the check never fails.
  ToyRenderer plain(false);
  EXPECT_EQ(*plain.render_next_message({}, {}), (SpanList{EncodedTextTokenSpan{{50}}}));
}

TEST(DefaultOperations, EffortIsRefusedWithTheTypeName) {
  ToyRenderer renderer(false);
  auto spans = renderer.render_for_completion_with_effort(texts(1), 0.5);
  ASSERT_FALSE(spans.has_value());
  EXPECT_EQ(spans.error().kind(), chat::RenderError::Kind::kOther);
  EXPECT_EQ(spans.error().to_string(), "thinking effort is not supported by wkz_toy::renderer::ToyRenderer");
}

TEST(DefaultOperations, StopForAnyPhaseIsStop) {
  ToyRenderer renderer(false);
  for (std::optional<std::string_view> phase : {std::optional<std::string_view>(), std::optional<std::string_view>("thinking"),
                                                std::optional<std::string_view>("")}) {
    EXPECT_EQ(*renderer.stop_tokens_for_phase(phase), renderer.stop_tokens());
  }
}

TEST(DefaultOperations, SmallDefaults) {
  ToyRenderer renderer(false);
  EXPECT_EQ(renderer.truncation_strategy().debug_name(), "TruncateFromEnd");
  EXPECT_FALSE(renderer.primary_token_limit().has_value());
  EXPECT_FALSE(renderer.secondary_token_limit().has_value());
  SpanList spans = {EncodedTextTokenSpan{{1, 2}}, spans::ImageAssetPointerTokenSpan{"x", spans::ImageFormat::kPng, 1, 1, 2, std::nullopt, std::nullopt},
                    PaddingTokenSpan{1}};
  // Weights are per token, not per span: two text tokens at 1, the image's two tokens at 0, and
  // one padding token at 1.
  EXPECT_EQ(renderer.token_loss_weights(spans), (std::vector<float>{1, 1, 0, 0, 1}));
}

TEST(DefaultOperations, IsTrainable) {
  ToyRenderer renderer(false);
  // A given weight replaces the blank metadata, so the flag matters only without a weight: it
  // separates a message with no metadata from one whose metadata names no weight.
  auto with_weight = [](chat::AuthorKind kind, std::optional<double> weight, bool metadata) {
    Message message = Message::of_content(chat::Text{"x"});
    message.author.kind = kind;
    if (metadata) message.message_metadata = chat::MessageMetadata{};
    if (weight) message.message_metadata = chat::MessageMetadata::training(*weight, false);
    return message;
  };
  using chat::AuthorKind;
  EXPECT_TRUE(renderer.is_trainable(with_weight(AuthorKind::kModel, std::nullopt, false)));
  EXPECT_TRUE(renderer.is_trainable(with_weight(AuthorKind::kModel, std::nullopt, true)));
  EXPECT_TRUE(renderer.is_trainable(with_weight(AuthorKind::kModel, 0.5, true)));
  // A weight that is present has to be above zero. NaN fails that comparison, whereas a check
  // written as "not <= 0" would let it through.
  EXPECT_FALSE(renderer.is_trainable(with_weight(AuthorKind::kModel, 0.0, true)));
  EXPECT_FALSE(renderer.is_trainable(with_weight(AuthorKind::kModel, -1.0, true)));
  EXPECT_FALSE(renderer.is_trainable(with_weight(AuthorKind::kModel, std::nan(""), true)));
  EXPECT_FALSE(renderer.is_trainable(with_weight(AuthorKind::kUser, 1.0, true)));
}

TEST(DefaultOperations, NewParserForSeedsToolCallIds) {
  ToyRenderer renderer(false);
  chat::InvokeTool call;
  call.name = "f";
  call.tool_call_id = "id1";
  std::vector<Message> conversation = {Message::of_content(call), Message::of_content(call)};
  auto session = renderer.new_parser_for(conversation);
  ASSERT_TRUE(session.has_value());
  // Two calls share one id: the seed counter counts calls and gives 2, the set holds id1 once, and
  // numbering starts at the seed.
  EXPECT_EQ(session->tool_call_ids().seed_counter(), 2u);
  EXPECT_EQ(session->tool_call_ids().seed_ids().size(), 1u);
  EXPECT_EQ(session->tool_call_ids().counter(), 2u);
}

TEST(DefaultOperations, SftBuildsPerMessageExamples) {
  ToyRenderer renderer(false);
  std::vector<Message> conversation = texts(2);
  // The second message alone is made trainable, so one example results, with the first message as
  // context of weight 0.
  conversation[1].author.kind = chat::AuthorKind::kModel;
  auto examples = renderer.render_for_sft(conversation);
  ASSERT_TRUE(examples.has_value());
  ASSERT_EQ(examples->size(), 1u);
  // Each message rendered alone: [110] then [110].
  EXPECT_EQ(spans::total_token_count((*examples)[0].input_token_spans), 2u);
  EXPECT_EQ((*examples)[0].per_token_loss_weight_unshifted, (std::vector<float>{0, 1}));
}

}  // namespace
}  // namespace wkz::render
