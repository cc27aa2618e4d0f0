// Shared helpers of the Kimi tests: the compiled-in Kimi tokenizers,
// renderers, message builders and span decoding. Expectations are written as
// text with special-token spellings (<|im_end|>, <think>) and compared by id.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "chat/message.h"
#include "formats/kimi/k2.h"
#include "formats/format_test_support.h"
#include "media/image/image_tokenizer.h"
#include "spans/token_span.h"
#include "tokenizers/builtin_tokenizers.h"

namespace wkz::kimi::testing {

// The tokenizer is built on first use and kept for the rest of the process. A failed build is
// recorded as a non-fatal failure, because fatal assertions cannot be used in a function that
// returns a value, and the caller then gets a default-constructed handle. Since the initializer
// runs once, the failure is reported in the first test that asks for the tokenizer.
inline const tokenizers::ChatTokenizerHandle& k2_tokenizer() {
  static const tokenizers::ChatTokenizerHandle handle = [] {
    auto built = tokenizers::kimi_k2_thinking_tokenizer();
    if (!built) ADD_FAILURE() << built.error().to_string();
    return built ? tokenizers::ChatTokenizerHandle(*built) : tokenizers::ChatTokenizerHandle();
  }();
  return handle;
}

inline const tokenizers::ChatTokenizerHandle& k25_tokenizer() {
  static const tokenizers::ChatTokenizerHandle handle = [] {
    auto built = tokenizers::kimi_k2_5_tokenizer();
    if (!built) ADD_FAILURE() << built.error().to_string();
    return built ? tokenizers::ChatTokenizerHandle(*built) : tokenizers::ChatTokenizerHandle();
  }();
  return handle;
}

// With strip on, thinking up to and including the last plain answer is rendered as an empty block;
// pass false to see it in full.
inline KimiK2Renderer k2(bool strip = true) { return KimiK2Renderer(k2_tokenizer(), strip); }
// Both flags are positional booleans, so k25(false) turns thinking off and leaves stripping on. An
// image tokenizer is attached here, so a test that needs a renderer without one has to construct
// it directly.
inline KimiK25Renderer k25(bool support_thinking = true, bool strip = true) {
  return KimiK25Renderer(k25_tokenizer(), support_thinking, strip)
      .with_image_tokenizer(std::make_shared<const media::NavitImageTokenizer>());
}

using format_testing::inserted;
using format_testing::joined;
using format_testing::message;
using format_testing::tool_spec;
using format_testing::weight_metadata;

inline chat::Message user(std::string text) { return message(chat::AuthorKind::kUser, chat::Text{std::move(text)}); }
inline chat::Message system(std::string text) {
  return message(chat::AuthorKind::kSystem, chat::Text{std::move(text)});
}
inline chat::Message answer(std::string text, std::optional<double> weight = std::nullopt) {
  return message(chat::AuthorKind::kModel, chat::Text{std::move(text)}, weight);
}
inline chat::Message thinking(std::string text, std::optional<double> weight = std::nullopt) {
  return message(chat::AuthorKind::kModel, chat::Thinking{std::move(text)}, weight);
}
// The author can be changed because turn grouping also has to handle end markers written by a
// tool.
inline chat::Message end_sampling(std::optional<double> weight = std::nullopt,
                                  chat::AuthorKind author = chat::AuthorKind::kModel) {
  return message(author, chat::ModelEndSampling{}, weight);
}
// Argument values are JSON text, so a string carries its own quotes, as in "\"Paris\"". Leaving
// out the id is not the same as passing "": the first is reported as missing, the second is
// checked as an id.
inline chat::Message call(std::string name, std::vector<chat::ToolArg> args,
                          std::optional<std::string> id = std::nullopt, std::optional<double> weight = std::nullopt) {
  chat::InvokeTool tool;
  tool.name = std::move(name);
  tool.args = std::move(args);
  tool.tool_call_id = std::move(id);
  return message(chat::AuthorKind::kModel, std::move(tool), weight);
}
inline chat::Message result(std::optional<std::string> name, std::optional<std::string> call_id, std::string text,
                            std::optional<uint64_t> product_id = std::nullopt) {
  chat::Message m = message(chat::AuthorKind::kTool, chat::Text{std::move(text)}, std::nullopt, std::move(name));
  // Metadata is created only when there is something to put in it, so a result with neither id has
  // none from here.
  if (call_id || product_id) {
    m.message_metadata.emplace();
    m.message_metadata->tool_call_id = std::move(call_id);
    if (product_id) m.message_metadata->product_metadata = chat::MessageMetadataProduct{product_id};
  }
  return m;
}
inline chat::Message with_product_id(chat::Message m, uint64_t id) {
  // Emplacing over existing metadata would discard it, including a tool_call_id set earlier, so it
  // is created only when absent.
  if (!m.message_metadata) m.message_metadata.emplace();
  m.message_metadata->product_metadata = chat::MessageMetadataProduct{id};
  return m;
}
inline chat::Message declare(std::vector<chat::ToolSpecJson> specs,
                             chat::AuthorKind author = chat::AuthorKind::kSystem) {
  return message(author, chat::ToolDeclareJson{std::move(specs)});
}
inline chat::Message image(uint32_t width, uint32_t height, chat::AuthorKind author = chat::AuthorKind::kUser) {
  chat::ImagePointer pointer;
  pointer.location = "cat.png";
  pointer.width = width;
  pointer.height = height;
  return message(author, std::move(pointer));
}

// Joins the ids of the text spans in order and skips other spans. An image therefore leaves no
// trace in the result, and a test about images must look at the spans themselves.
inline std::vector<uint32_t> text_ids(const std::vector<spans::TokenSpan>& list) {
  std::vector<uint32_t> ids;
  for (const auto& span : list) {
    if (const auto* text = std::get_if<spans::EncodedTextTokenSpan>(&span)) {
      ids.insert(ids.end(), text->tokens.begin(), text->tokens.end());
    }
  }
  return ids;
}

inline std::string decode_ids(const tokenizers::ChatTokenizerHandle& tokenizer, const std::vector<uint32_t>& ids) {
  return format_testing::decode_ids(*tokenizer, ids);
}
// Special-token spellings in the text become their special ids, which lets expectations be written
// as plain text.
inline std::vector<uint32_t> ids_with_specials(const tokenizers::ChatTokenizerHandle& tokenizer,
                                               std::string_view text) {
  return format_testing::ids_with_specials(*tokenizer, text);
}

// Looks the name up in the K2 tokenizer, whichever renderer is under test. Names are given both
// bare, as in im_end, and with brackets, as in <think>. The result is dereferenced, so the name
// must exist there.
inline uint32_t special_id(std::string_view name) { return *k2_tokenizer()->encode_special(name); }

}  // namespace wkz::kimi::testing
