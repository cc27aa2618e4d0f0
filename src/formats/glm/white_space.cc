#include "formats/glm/white_space.h"

#include <cstddef>

#include "unicode/unicode_tables.h"

namespace wkz::glm {
namespace {

// Length of the UTF-8 sequence that starts with `lead`.
size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// Length of the white-space character at `pos`, or 0 when there is none.
size_t white_space_at(std::string_view text, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const size_t length = sequence_length(byte(0));
  if (pos + length > text.size()) return 0;
  char32_t cp = 0;
  switch (length) {
    case 1:
      cp = byte(0);
      break;
    case 2:
      cp = (char32_t(byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
      break;
    case 3:
      cp = (char32_t(byte(0) & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
      break;
    default:
      cp = (char32_t(byte(0) & 0x07) << 18) | (char32_t(byte(1) & 0x3F) << 12) | (char32_t(byte(2) & 0x3F) << 6) |
           (byte(3) & 0x3F);
  }
  return unicode::is_white_space(cp) ? length : 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    const size_t length = white_space_at(text, start);
    if (!length) break;
    start += length;
  }
  // Forward scan, so a multi-byte character at the end is read from its lead.
  size_t end = start;
  size_t pos = start;
  while (pos < text.size()) {
    if (const size_t length = white_space_at(text, pos)) {
      pos += length;
    } else {
      pos += sequence_length(static_cast<unsigned char>(text[pos]));
      end = pos < text.size() ? pos : text.size();
    }
  }
  return text.substr(start, end - start);
}

bool contains_white_space(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    if (white_space_at(text, pos)) return true;
    pos += sequence_length(static_cast<unsigned char>(text[pos]));
  }
  return false;
}

}  // namespace wkz::glm
