// Helpers every chat-format test shares: message builders and the ids and
// text of rendered spans. Each family's test support header brings these in
// and binds the family's tokenizer where a helper needs one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "chat/message.h"
#include "spans/token_span.h"
#include "tokenizers/chat_tokenizer.h"

namespace wkz::format_testing {

inline std::optional<chat::MessageMetadata> weight_metadata(std::optional<double> weight) {
  if (!weight) return std::nullopt;
  return chat::MessageMetadata::training(*weight, false);
}

inline chat::Message message(chat::AuthorKind kind, chat::Content content, std::optional<double> weight = std::nullopt,
                             std::optional<std::string> name = std::nullopt) {
  return chat::Message(chat::ContentBox(std::move(content)), chat::Author{kind, std::move(name)}, "", std::nullopt,
                       weight_metadata(weight));
}

// `messages` with `message` inserted before index `at`.
inline std::vector<chat::Message> inserted(std::vector<chat::Message> messages, size_t at, chat::Message message) {
  messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(at), std::move(message));
  return messages;
}

// The conversations of `parts` one after another.
inline std::vector<chat::Message> joined(std::vector<std::vector<chat::Message>> parts) {
  std::vector<chat::Message> out;
  for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline chat::InvokeTool invoke(std::string name, std::vector<chat::ToolArg> args) {
  chat::InvokeTool call;
  call.name = std::move(name);
  call.args = std::move(args);
  return call;
}

inline chat::ToolSpecJson tool_spec(std::string name, std::string description, std::string parameters) {
  return chat::ToolSpecJson{"function", std::move(name), std::move(description), std::move(parameters)};
}

// The ids of a rendering that must hold text spans only; any other span fails
// the test.
inline std::vector<uint32_t> text_span_ids(const std::vector<spans::TokenSpan>& list) {
  std::vector<uint32_t> ids;
  for (const auto& span : list) {
    const auto* text = std::get_if<spans::EncodedTextTokenSpan>(&span);
    EXPECT_NE(text, nullptr) << "this format renders text spans only";
    if (text) ids.insert(ids.end(), text->tokens.begin(), text->tokens.end());
  }
  return ids;
}

inline std::string decode_ids(const tokenizers::ChatTokenizer& tokenizer, const std::vector<uint32_t>& ids) {
  auto text = tokenizer.decode(ids);
  return text ? *text : "<undecodable>";
}

// The ids of `text` in which special-token spellings are their special ids:
// how an exact expectation is written.
inline std::vector<uint32_t> ids_with_specials(const tokenizers::ChatTokenizer& tokenizer, std::string_view text) {
  auto ids = tokenizer.encode_with_special_tokens(text);
  EXPECT_TRUE(ids.has_value());
  return ids ? *ids : std::vector<uint32_t>{};
}

}  // namespace wkz::format_testing
