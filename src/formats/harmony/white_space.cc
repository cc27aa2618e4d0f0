#include "formats/harmony/white_space.h"

#include <cstdint>

namespace wkz::harmony {
namespace {

// Length of the UTF-8 sequence that starts with `lead` (valid text assumed).
size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

char32_t decode_at(std::string_view text, size_t pos, size_t length) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  switch (length) {
    case 1:
      return byte(0);
    case 2:
      return (char32_t(byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
      return (char32_t(byte(0) & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return (char32_t(byte(0) & 0x07) << 18) | (char32_t(byte(1) & 0x3F) << 12) | (char32_t(byte(2) & 0x3F) << 6) |
             (byte(3) & 0x3F);
  }
}

// Length of the white-space character at `pos`, or 0 when it is not one.
size_t white_space_at(std::string_view text, size_t pos) {
  size_t length = sequence_length(static_cast<unsigned char>(text[pos]));
  if (pos + length > text.size()) return 0;
  return is_white_space(decode_at(text, pos, length)) ? length : 0;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t piece_start = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    if (size_t length = white_space_at(text, pos)) {
      if (pos > piece_start) pieces.push_back(text.substr(piece_start, pos - piece_start));
      pos += length;
      piece_start = pos;
    } else {
      pos += sequence_length(static_cast<unsigned char>(text[pos]));
    }
  }
  if (text.size() > piece_start) pieces.push_back(text.substr(piece_start));
  return pieces;
}

std::string_view trim_white_space(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t length = white_space_at(text, start);
    if (!length) break;
    start += length;
  }
  // Scan forward so multi-byte white space at the end is found: remember where
  // the last run of white space began.
  size_t end = start;
  size_t pos = start;
  while (pos < text.size()) {
    if (size_t length = white_space_at(text, pos)) {
      pos += length;
    } else {
      pos += sequence_length(static_cast<unsigned char>(text[pos]));
      end = pos;
    }
  }
  return text.substr(start, end - start);
}

}  // namespace wkz::harmony
