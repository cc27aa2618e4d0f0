// Strict UTF-8 validation (RFC 3629): no overlong forms, no surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace wkz {

struct Utf8Error {
  // Bytes before the first invalid sequence; that prefix is valid UTF-8.
  size_t valid_up_to = 0;
  // Length of the invalid sequence: the longest start of a well-formed
  // sequence, at least 1. 0 when the text ends inside a sequence that more
  // bytes could complete.
  size_t error_len = 0;
  bool operator==(const Utf8Error&) const = default;
};

bool is_valid_utf8(std::string_view text);

// The first fault, or nothing when the whole text is valid.
std::optional<Utf8Error> find_utf8_error(std::string_view text);

// Replaces each maximal ill-formed subpart (the longest start of a
// well-formed sequence, at least one byte) with U+FFFD, the Unicode Standard's
// recommended substitution practice; valid input is copied as is.
std::string utf8_lossy(std::string_view bytes);

// Length of the sequence that `lead` starts, in valid UTF-8.
inline size_t utf8_sequence_length(unsigned char lead) { return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

// The scalar value of the `length`-byte sequence at the front of `bytes`, which
// must be that well-formed sequence.
inline char32_t decode_utf8_sequence(std::string_view bytes, size_t length) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (length == 1) return lead;
  char32_t code_point = lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) code_point = (code_point << 6) | (static_cast<unsigned char>(bytes[k]) & 0x3F);
  return code_point;
}

// The length of the well-formed sequence starting at text[i] (1 for an ASCII
// byte), or 0 when the bytes there are ill-formed or cut short.
size_t utf8_sequence_length_at(std::string_view text, size_t i);

// Writes the UTF-8 form of a Unicode scalar value (the caller ensures it is
// one: at most U+10FFFF and not a surrogate) to `out`, which has room for
// four bytes, and returns its length.
inline size_t write_utf8(char* out, char32_t cp) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Appends the UTF-8 form of a Unicode scalar value (as write_utf8).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace wkz
