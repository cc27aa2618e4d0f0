// What the core needs of a tokenizer to turn sampled ids back into text: raw
// token bytes and decoded text. The tokenizers layer implements it over its
// ChatTokenizer; the core sits below that layer and knows only this.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace wkz {

struct TokenSourceError {
  enum class Kind : uint8_t {
    kDecodeBytesUnsupported,  // the tokenizer cannot give raw bytes at all
    kOther,
  };
  Kind kind = Kind::kOther;
  std::string text;  // the tokenizer error's full text ("Decoding failed: ...")

  static TokenSourceError decode_bytes_unsupported() {
    return {Kind::kDecodeBytesUnsupported, "Raw-byte decoding is not supported"};
  }
  static TokenSourceError other(std::string text) { return {Kind::kOther, std::move(text)}; }
};

class TokenBytesSource {
 public:
  virtual ~TokenBytesSource() = default;
  // The raw bytes of the ids, concatenated in order (ChatTokenizer::decode_bytes).
  virtual std::expected<std::string, TokenSourceError> token_bytes(std::span<const uint32_t> ids) const = 0;
  // Lossy text: each ill-formed subsequence becomes U+FFFD (ChatTokenizer::decode).
  virtual std::expected<std::string, TokenSourceError> token_text(std::span<const uint32_t> ids) const = 0;
  // Strict text: bytes that are not valid UTF-8 fail (ChatTokenizer::decode_strict).
  virtual std::expected<std::string, TokenSourceError> token_text_strict(std::span<const uint32_t> ids) const = 0;
};

}  // namespace wkz
