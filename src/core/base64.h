// Standard base64 (RFC 4648 alphabet A-Z a-z 0-9 + /) with "=" padding.
// Decoding is strict: the padding must be canonical, no white space or other
// byte is allowed, and the last symbol may not carry non-zero unused bits, so
// every byte string has exactly one accepted encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace wkz {

struct Base64Error {
  enum class Kind : uint8_t {
    kInvalidByte,        // "Invalid symbol {byte}, offset {offset}."
    kInvalidLength,      // "Invalid input length: {length}"
    kInvalidLastSymbol,  // "Invalid last symbol {byte}, offset {offset}."
    kInvalidPadding,     // "Invalid padding"
  };
  Kind kind;
  size_t offset = 0;  // kInvalidByte, kInvalidLastSymbol: where; kInvalidLength: the length
  uint8_t byte = 0;

  std::string to_string() const;
  bool operator==(const Base64Error&) const = default;
};

void base64_encode_to(std::string& out, std::string_view bytes);
std::string base64_encode(std::string_view bytes);

// Appends the decoded bytes to `out`; on failure `out` is left as it was.
std::expected<void, Base64Error> base64_decode_to(std::string& out, std::string_view text);
std::expected<std::string, Base64Error> base64_decode(std::string_view text);

}  // namespace wkz
