/*
 * Supplies the error texts and the default ChatTokenizer operations, which are built on the
 * virtual ones a concrete tokenizer must implement. Overriding one of those therefore also changes
 * the defaults that call it.
 */
#include "tokenizers/chat_tokenizer.h"

#include "core/utf8.h"

namespace wkz::tokenizers {

std::string TokenizerError::to_string() const {
  switch (kind_) {
    case Kind::kEncodingError:
      return "Encoding failed: " + payload_;
    case Kind::kDecodingError:
      return "Decoding failed: " + payload_;
    case Kind::kInvalidUtf8:
      return "Invalid UTF-8";
    case Kind::kDecodeBytesUnsupported:
      return "Raw-byte decoding is not supported";
    case Kind::kSpecialTokenNotFound:
      return "Special token not found: " + payload_;
  }
  return {};
}

TokenizerResult<std::string> ChatTokenizer::decode(std::span<const TokenId> ids) const {
  auto bytes = decode_bytes(ids);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  // Ill-formed bytes are replaced rather than reported, so the only errors come from decode_bytes.
  return utf8_lossy(*bytes);
}

TokenizerResult<std::string> ChatTokenizer::decode_token(TokenId id) const {
  const TokenId one[1] = {id};
  // A token holding just part of a multi-byte character fails here, though decoding it together
  // with its neighbours may succeed.
  return decode_strict(one);
}

TokenizerResult<TokenIds> ChatTokenizer::encode_with_special_tokens(std::string_view text) const {
  return encode_ordinary(text);
}

TokenizerResult<void> ChatTokenizer::encode_ordinary_into(std::string_view text, TokenIds& out) const {
  auto ids = encode_ordinary(text);
  if (!ids) return std::unexpected(std::move(ids).error());
  // Reached only after encoding succeeded, so this default leaves `out` unchanged on failure.
  out.insert(out.end(), ids->begin(), ids->end());
  return {};
}

TokenizerResult<void> ChatTokenizer::encode_nfc_ordinary_into(std::string_view text, TokenIds& out) const {
  // Goes through the virtual call, so a tokenizer overriding only encode_ordinary_into is used
  // here too.
  return encode_ordinary_into(text, out);
}

bool ChatTokenizer::is_special_token(TokenId id) const { return decode_special(id).has_value(); }

std::string ChatTokenizer::debug_string() const {
  std::string out;
  fmt(out);
  return out;
}

}  // namespace wkz::tokenizers
