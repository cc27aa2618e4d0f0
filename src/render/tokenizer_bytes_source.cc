/*
 * Passes each decode request to the borrowed tokenizer and sends the result through one shared
 * adapter, which turns tokenizer errors into the core's error type.
 */
#include "render/tokenizer_bytes_source.h"

namespace wkz::render {
namespace {

std::expected<std::string, TokenSourceError> adapt(tokenizers::TokenizerResult<std::string>&& result) {
  if (result) return std::move(*result);
  // This one kind stays distinguishable, so a caller can react to it; every other kind is
  // flattened to its message text.
  if (result.error().kind() == tokenizers::TokenizerError::Kind::kDecodeBytesUnsupported) {
    return std::unexpected(TokenSourceError::decode_bytes_unsupported());
  }
  return std::unexpected(TokenSourceError::other(result.error().to_string()));
}

}  // namespace

std::expected<std::string, TokenSourceError> TokenizerBytesSource::token_bytes(std::span<const uint32_t> ids) const {
  return adapt(tokenizer_->decode_bytes(ids));
}

std::expected<std::string, TokenSourceError> TokenizerBytesSource::token_text(std::span<const uint32_t> ids) const {
  return adapt(tokenizer_->decode(ids));
}

std::expected<std::string, TokenSourceError> TokenizerBytesSource::token_text_strict(
    std::span<const uint32_t> ids) const {
  return adapt(tokenizer_->decode_strict(ids));
}

}  // namespace wkz::render
