// Shared helpers of the DeepSeek V4 tests: the built-in V4 and V4.1
// tokenizers, renderers, message builders, and an independent encoding of an
// expected layout (special spellings become their ids, the text between them is
// encoded whole).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "chat/message.h"
#include "formats/deepseek/v4_renderer.h"
#include "formats/format_test_support.h"
#include "spans/token_span.h"
#include "tokenizers/builtin_tokenizers.h"

namespace wkz::deepseek::v4_testing {

using Msgs = std::vector<chat::Message>;

// A failed build is recorded as a non-fatal test failure and gives a null handle, because a
// function that returns a value cannot use the ASSERT macros.
inline tokenizers::ChatTokenizerHandle v4_handle(bool v41) {
  auto built = v41 ? tokenizers::deepseek_v41_tokenizer() : tokenizers::deepseek_v4_tokenizer();
  if (!built) {
    ADD_FAILURE() << built.error().to_string();
    return nullptr;
  }
  return tokenizers::ChatTokenizerHandle(std::move(*built));
}

inline const tokenizers::ChatTokenizerHandle& v4_tokenizer() {
  // Built on first use and kept for the whole process, so the tests share one tokenizer. A null
  // handle from a failed build is kept as well, and the failure is recorded only in the test that
  // came first.
  static const tokenizers::ChatTokenizerHandle handle = v4_handle(false);
  return handle;
}
inline const tokenizers::ChatTokenizerHandle& v41_tokenizer() {
  // A separate static from the V4 one, so a test that uses one dialect does not build the other's
  // tokenizer.
  static const tokenizers::ChatTokenizerHandle handle = v4_handle(true);
  return handle;
}

inline std::unique_ptr<DeepSeekV4Renderer> make_v4(bool thinking = true, V4EffortSetting effort = {}) {
  return DeepSeekV4Renderer::create(v4_tokenizer(), thinking, effort);
}
// Takes the effort as a plain number and wraps it as a numeric setting, whereas make_v4 takes the
// setting itself.
inline std::unique_ptr<DeepSeekV4Renderer> make_v41(bool thinking = true, uint8_t effort = 75) {
  return DeepSeekV4Renderer::with_dialect(v41_tokenizer(), DsmlDialect::kV41, thinking,
                                          V4EffortSetting{V4EffortSetting::Kind::kNumeric, effort});
}

// Without metadata the message holds nullopt, which is not the same as holding a MessageMetadata
// with nothing set. The builders below keep that difference by making metadata only when they have
// something to put in it.
inline chat::Message message(chat::AuthorKind kind, chat::Content content,
                             std::optional<chat::MessageMetadata> metadata = std::nullopt) {
  return chat::Message(chat::ContentBox(std::move(content)), chat::Author::of(kind), "", std::nullopt,
                       std::move(metadata));
}
inline chat::MessageMetadata ids_metadata(std::optional<uint64_t> message_id, std::optional<std::string> call_id) {
  chat::MessageMetadata metadata;
  // The product part is created only for a given id, so metadata that carries just a call id
  // leaves it as it was constructed.
  if (message_id) metadata.product_metadata = chat::MessageMetadataProduct{message_id};
  metadata.tool_call_id = std::move(call_id);
  return metadata;
}

inline chat::Message user(std::string text, std::optional<uint64_t> message_id = std::nullopt) {
  std::optional<chat::MessageMetadata> metadata;
  // Tests whether an id was given, not its value, so message id 0 still produces metadata.
  if (message_id) metadata = ids_metadata(message_id, std::nullopt);
  return message(chat::AuthorKind::kUser, chat::Text{std::move(text)}, std::move(metadata));
}
inline chat::Message system(std::string text) {
  return message(chat::AuthorKind::kSystem, chat::Text{std::move(text)});
}
inline chat::Message tool(std::string text, std::optional<std::string> call_id = std::nullopt,
                          std::optional<uint64_t> message_id = std::nullopt) {
  std::optional<chat::MessageMetadata> metadata;
  // Either id is enough to create metadata. The condition reads call_id before the move empties
  // it, so the order matters.
  if (call_id || message_id) metadata = ids_metadata(message_id, std::move(call_id));
  return message(chat::AuthorKind::kTool, chat::Text{std::move(text)}, std::move(metadata));
}
inline chat::Message answer(std::string text, std::optional<double> weight = std::nullopt) {
  std::optional<chat::MessageMetadata> metadata;
  // A weight of 0.0 is still a weight and sets metadata; only nullopt leaves the message without
  // any.
  if (weight) metadata = chat::MessageMetadata::training(*weight, false);
  return message(chat::AuthorKind::kModel, chat::Text{std::move(text)}, std::move(metadata));
}
inline chat::Message thinking(std::string text) {
  return message(chat::AuthorKind::kModel, chat::Thinking{std::move(text)});
}
inline chat::Message end_sampling() { return message(chat::AuthorKind::kModel, chat::ModelEndSampling{}); }
// The arguments are pairs of name and JSON text, so a string value needs its own quotes, as in
// {"q", "\"3\""}. The call id is stored in the invocation here, while tool() stores it in the
// message metadata; to pair a call with its result, give both the same id.
inline chat::Message call(std::string name, std::vector<chat::ToolArg> args,
                          std::optional<std::string> call_id = std::nullopt) {
  chat::InvokeTool invoke;
  invoke.name = std::move(name);
  invoke.args = std::move(args);
  invoke.tool_call_id = std::move(call_id);
  return message(chat::AuthorKind::kModel, std::move(invoke));
}
using format_testing::decode_ids;
using format_testing::ids_with_specials;
using format_testing::tool_spec;

// A span that is not text fails the running test and is left out of the ids.
inline std::vector<uint32_t> ids_of(const std::vector<spans::TokenSpan>& list) {
  return format_testing::text_span_ids(list);
}
// A declaration has the system author, so code that looks at author kinds alone sees it as a
// system message.
inline chat::Message declare(std::vector<chat::ToolSpecJson> specs) {
  return message(chat::AuthorKind::kSystem, chat::ToolDeclareJson{std::move(specs)});
}

// Special spellings of the layouts.
inline constexpr std::string_view kBos = "<｜begin▁of▁sentence｜>";
// The bars are U+FF5C and the word gaps U+2581. Spelled with ASCII bars or underscores, the text
// would not be taken for a special token.
inline constexpr std::string_view kEos = "<｜end▁of▁sentence｜>";
inline constexpr std::string_view kUser = "<｜User｜>";
inline constexpr std::string_view kAssistant = "<｜Assistant｜>";
inline constexpr std::string_view kSystem = "<｜System｜>";

}  // namespace wkz::deepseek::v4_testing
