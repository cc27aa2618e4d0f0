/*
 * Pins the exact output of debug_text for toy records and of the helpers that build error texts.
 * Each table row pairs a computed text with its literal, so a change of one character fails here.
 * Two float styles are kept apart: debug text may use an exponent, as in 1e-5 and 1e16, while
 * plain_float_text writes out all the digits. The JSON and MessagePack reader tests compare what
 * they read through debug_text, so their expectations rest on the forms fixed here.
 */
#include "serde/debug_text.h"

#include "serde/codecs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "serde/error_text.h"
#include "toy_records.h"

namespace wkz::serde {
namespace {

using namespace std::string_literals;

TEST(DebugText, Values) {
  toy::Message m;
  m.channel = "main";
  m.content = std::make_shared<const toy::Content>(toy::Text{"hi"});
  // Typed as the union, not the bare record, so the alternative's name is wrapped around the
  // record's own text: ThinkingEffort(ThinkingEffort { ... }).
  toy::Content effort = toy::ThinkingEffort{500};
  toy::Content raw_call = toy::InvokeTool{"", {}, {}, std::nullopt, "raw", false};
  const std::pair<std::string, std::string> cases[] = {
      {debug_text(toy::Text{"hi"}), R"(Text { text: "hi" })"},
      {debug_text(toy::Author{}), "Author { kind: User, name: None }"},
      {debug_text(toy::Author{toy::AuthorKind::kTool, "search"}), R"(Author { kind: Tool, name: Some("search") })"},
      {debug_text(effort), "ThinkingEffort(ThinkingEffort { millieffort: 500 })"},
      {debug_text(toy::TrainingMetadata{1.0, false}), "TrainingMetadata { weight: 1.0, is_synthetic: false }"},
      {debug_text(toy::PaddingTokenSpan{3}), "PaddingTokenSpan { num_tokens: 3 }"},
      {debug_text(toy::ModelEndSampling{}), "ModelEndSampling"},
      {debug_text(toy::Content{toy::ModelEndSampling{}}), "ModelEndSampling(ModelEndSampling)"},
      {debug_text(m),
       R"(Message { author: Author { kind: User, name: None }, channel: "main", channel_enum: None, )"
       R"(message_metadata: None, content: Text(Text { text: "hi" }) })"},
      {debug_text(toy::ToolArg{"a", R"({"a":1})"}), R"(ToolArg { name: "a", value: "{\"a\":1}" })"},
      {debug_text(toy::TrainingExample{{}, {0.0f, 1.0f, 0.00001f}}),
       "TrainingExample { input_token_spans: [], per_token_loss_weight_unshifted: [0.0, 1.0, 1e-5] }"},
      {debug_text(raw_call),
       R"(InvokeTool(InvokeTool { name: "", args: [], metadata: [], tool_call_id: None, text: Some("raw"), )"
       R"(headerless: false }))"},
      {debug_text(toy::DmelTokenSpan{toy::Tensor{{1, 2}}, 7}),
       "DmelTokenSpan { dmel: ConcurrentTensor(<shared tensor>), target_audio_token: 7 }"},
      {debug_text(toy::MessageMetadata{std::nullopt, std::nullopt, std::nullopt,
                                       -std::numeric_limits<double>::infinity()}),
       "MessageMetadata { product_metadata: None, training_metadata: None, tool_call_id: None, "
       "tool_call_duration_seconds: Some(-inf) }"},
      {debug_text(toy::TrainingMetadata{1e16, true}), "TrainingMetadata { weight: 1e16, is_synthetic: true }"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(text, expected);
  // The payload goes in by pointer, so null can mean a variant without one: the result is then the
  // bare name, with no parentheses.
  const std::string message = "bad \"x\"";
  EXPECT_EQ(debug_variant_text("UnsupportedContentType", &message), R"(UnsupportedContentType("bad \"x\""))");
  EXPECT_EQ(debug_variant_text("InvalidUtf8", nullptr), "InvalidUtf8");
}

TEST(ErrorText, PlainFloatTextNeverUsesAnExponent) {
  // Whole values keep a trailing .0, so 2.0 does not look like an integer, and negative zero keeps
  // its sign. 5e-324, the smallest positive double, needs 323 zeros after the point before its 5.
  const std::pair<double, std::string> cases[] = {
      {2.0, "2.0"},
      {-0.0, "-0.0"},
      {0.0001, "0.0001"},
      {1.5e-7, "0.00000015"},
      {123.456, "123.456"},
      {1e16, "10000000000000000.0"},
      {1e300, "1" + std::string(300, '0') + ".0"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(plain_float_text(value), expected) << expected;
  EXPECT_EQ(float_description(0.5), "floating point `0.5`");
}

}  // namespace
}  // namespace wkz::serde
