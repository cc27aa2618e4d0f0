// A ChatTokenizer seen as the core's TokenBytesSource, so the core's streaming
// decoder and strict content decoding can read a family parser's ids.
#pragma once

#include "core/token_bytes_source.h"
#include "tokenizers/chat_tokenizer.h"

namespace wkz::render {

class TokenizerBytesSource final : public TokenBytesSource {
 public:
  // The tokenizer must outlive this view.
  explicit TokenizerBytesSource(const tokenizers::ChatTokenizer& tokenizer) : tokenizer_(&tokenizer) {}

  std::expected<std::string, TokenSourceError> token_bytes(std::span<const uint32_t> ids) const override;
  std::expected<std::string, TokenSourceError> token_text(std::span<const uint32_t> ids) const override;
  std::expected<std::string, TokenSourceError> token_text_strict(std::span<const uint32_t> ids) const override;

 private:
  const tokenizers::ChatTokenizer* tokenizer_;
};

}  // namespace wkz::render
