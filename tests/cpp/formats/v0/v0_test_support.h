// Shared pieces of the v0 tests: the o200k chat tokenizer from the package
// data file, message builders and id helpers.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "chat/message.h"
#include "formats/format_test_support.h"
#include "spans/token_span.h"
#include "tokenizers/o200k_chat.h"

namespace wkz::v0::testing {

inline const tokenizers::ChatTokenizerHandle& o200k() {
  static const tokenizers::ChatTokenizerHandle handle = [] {
    std::ifstream in(std::string(WKZ_SOURCE_DIR) + "/python/wkz_renderers/data/o200k_base.tiktoken", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    auto built = tokenizers::build_o200k_chat_tokenizer(text.str());
    if (!built) std::abort();
    return tokenizers::ChatTokenizerHandle(*built);
  }();
  return handle;
}

inline std::vector<uint32_t> ordinary(std::string_view text) { return *o200k()->encode_ordinary(text); }

inline chat::Message message(chat::AuthorKind kind, chat::Content content, std::optional<std::string> name = {}) {
  chat::Message out = chat::Message::of_content(std::move(content));
  out.author = chat::Author{kind, std::move(name)};
  return out;
}

inline chat::Message user(std::string text) { return message(chat::AuthorKind::kUser, chat::Text{std::move(text)}); }
inline chat::Message model(std::string text) { return message(chat::AuthorKind::kModel, chat::Text{std::move(text)}); }
inline chat::Message system(std::string text) {
  return message(chat::AuthorKind::kSystem, chat::Text{std::move(text)});
}

using format_testing::invoke;

// All ids of a span list; non-text spans stand as their token count of 0s.
inline std::vector<uint32_t> flat_ids(const std::vector<spans::TokenSpan>& spans) {
  std::vector<uint32_t> out;
  for (const auto& span : spans) {
    if (const auto* text = std::get_if<spans::EncodedTextTokenSpan>(&span)) {
      out.insert(out.end(), text->tokens.begin(), text->tokens.end());
    } else {
      out.insert(out.end(), spans::token_count(span), 0u);
    }
  }
  return out;
}

// Concatenation helper: ids({a, b}, ordinary("x"), {c}).
inline std::vector<uint32_t> ids(std::initializer_list<std::vector<uint32_t>> pieces) {
  std::vector<uint32_t> out;
  for (const auto& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

}  // namespace wkz::v0::testing
