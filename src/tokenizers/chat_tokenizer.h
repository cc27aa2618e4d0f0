// ChatTokenizer: the one interface through which renderers, parsers, the
// streaming decoder and the Python classes use a tokenizer. Every tokenizer is
// immutable once built and is shared through ChatTokenizerHandle; all
// operations are const and safe to call from any number of threads.
//
// Byte strings (decode_bytes) are returned as std::string holding raw bytes,
// which need not be valid UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wkz::tokenizers {

using TokenId = uint32_t;
using TokenIds = std::vector<TokenId>;

// The error of every fallible ChatTokenizer operation.
class TokenizerError {
 public:
  enum class Kind : uint8_t {
    kEncodingError = 0,           // "Encoding failed: {message}"
    kDecodingError = 1,           // "Decoding failed: {message}"
    kInvalidUtf8 = 2,             // "Invalid UTF-8"
    kDecodeBytesUnsupported = 3,  // "Raw-byte decoding is not supported"
    kSpecialTokenNotFound = 4,    // "Special token not found: {name}"
  };

  static TokenizerError encoding_error(std::string message) { return {Kind::kEncodingError, std::move(message)}; }
  static TokenizerError decoding_error(std::string message) { return {Kind::kDecodingError, std::move(message)}; }
  static TokenizerError invalid_utf8() { return {Kind::kInvalidUtf8, {}}; }
  static TokenizerError decode_bytes_unsupported() { return {Kind::kDecodeBytesUnsupported, {}}; }
  static TokenizerError special_token_not_found(std::string_view name) {
    return {Kind::kSpecialTokenNotFound, std::string(name)};
  }

  Kind kind() const { return kind_; }
  // The message of EncodingError/DecodingError, the name of SpecialTokenNotFound,
  // empty otherwise.
  const std::string& payload() const { return payload_; }
  // The error's display text, raised unchanged as the ValueError message.
  std::string to_string() const;

  // Marks the error as standing for an exception of the program that supplied
  // a callback (the audio loader's resampler): that program raises its own
  // exception in place of this text.
  TokenizerError with_host_exception() && {
    host_exception_ = true;
    return std::move(*this);
  }
  bool host_exception() const { return host_exception_; }

  bool operator==(const TokenizerError&) const = default;

 private:
  TokenizerError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  bool host_exception_ = false;
  std::string payload_;
};

template <class T>
using TokenizerResult = std::expected<T, TokenizerError>;

// Operations are declared in their fixed slot order (0 to 15). Four have
// default bodies written in terms of the others: decode, decode_token,
// encode_with_special_tokens and is_special_token. encode_ordinary_into and
// encode_nfc_ordinary_into, after the slots, are encode_ordinary into a
// caller's buffer.
class ChatTokenizer {
 public:
  virtual ~ChatTokenizer() = default;

  // 0: appends a diagnostic description (type name and fields) to `out`.
  virtual void fmt(std::string& out) const = 0;
  // 1: byte-pair encodes `text`; special spellings in it are ordinary text.
  virtual TokenizerResult<TokenIds> encode_ordinary(std::string_view text) const = 0;
  // 2: decode_bytes, then the bytes must be valid UTF-8 (else InvalidUtf8).
  virtual TokenizerResult<std::string> decode_strict(std::span<const TokenId> ids) const = 0;
  // 3: decode_bytes, then lossy UTF-8 (U+FFFD per maximal ill-formed subpart).
  virtual TokenizerResult<std::string> decode(std::span<const TokenId> ids) const;
  // 4: decode_strict of the one id.
  virtual TokenizerResult<std::string> decode_token(TokenId id) const;
  // 5: the id of a special token by bare name (some kinds also take the spelling).
  virtual TokenizerResult<TokenId> encode_special(std::string_view name) const = 0;
  // 6: encodes text in which special spellings become their ids. Default:
  // encode_ordinary.
  virtual TokenizerResult<TokenIds> encode_with_special_tokens(std::string_view text) const;
  // 7: the bare name of a special id; nullopt for ordinary and unknown ids.
  virtual std::optional<std::string> decode_special(TokenId id) const = 0;
  // 8: decode_special(id) has a value.
  virtual bool is_special_token(TokenId id) const;
  // 9: the spelling the id is registered under in the BPE core, for kinds that
  // expose it. The view lives as long as the tokenizer.
  virtual std::optional<std::string_view> special_token_spelling(TokenId id) const = 0;
  // 10, 11: bare names of the end and begin tokens ("" when there is none).
  virtual std::string_view eos_token() const = 0;
  virtual std::string_view bos_token() const = 0;
  // 12: bare names of all special tokens, in the tokenizer's own order.
  virtual std::vector<std::string> special_tokens() const = 0;
  // 13: number of bytes the id decodes to; 0 when it cannot be decoded.
  virtual size_t token_byte_count(TokenId id) const = 0;
  // 14: true when encode_ordinary encodes the caller's text unnormalised.
  virtual bool encodes_text_verbatim() const = 0;
  // 15: raw bytes of the ids, concatenated; unknown id -> DecodingError.
  virtual TokenizerResult<std::string> decode_bytes(std::span<const TokenId> ids) const = 0;

  // Appends to `out` the ids encode_ordinary gives for `text`, so that a
  // caller encoding many texts can keep one buffer. On failure `out` may hold
  // ids of the text's first pieces. Default: encode_ordinary, then append.
  virtual TokenizerResult<void> encode_ordinary_into(std::string_view text, TokenIds& out) const;
  // encode_ordinary_into for a text the caller knows to be in NFC, which a
  // tokenizer that normalises need not check again. Default:
  // encode_ordinary_into.
  virtual TokenizerResult<void> encode_nfc_ordinary_into(std::string_view text, TokenIds& out) const;

  // fmt into a new string.
  std::string debug_string() const;
};

// The shared, reference-counted (atomic) handle through which tokenizers are held.
using ChatTokenizerHandle = std::shared_ptr<const ChatTokenizer>;

}  // namespace wkz::tokenizers
