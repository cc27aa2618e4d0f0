#include "core/white_space.h"

#include "core/utf8.h"

namespace wkz {
namespace {

// Length of the white-space character at `pos` of valid UTF-8 text, or 0 when
// it is not one.
size_t white_space_at(std::string_view text, size_t pos) {
  size_t length = utf8_sequence_length(static_cast<unsigned char>(text[pos]));
  if (pos + length > text.size()) return 0;
  return is_white_space(decode_utf8_sequence(text.substr(pos), length)) ? length : 0;
}

}  // namespace

bool is_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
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
      pos += utf8_sequence_length(static_cast<unsigned char>(text[pos]));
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
      pos += utf8_sequence_length(static_cast<unsigned char>(text[pos]));
      end = pos;
    }
  }
  return text.substr(start, end - start);
}

bool has_non_white_space(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      if (!is_white_space(lead)) return true;
      ++i;
      continue;
    }
    // Every White_Space character above ASCII is two or three bytes long; the
    // text may be any bytes, so the sequence is checked before it is decoded.
    size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (len == 0 || len == 4 || i + len > text.size()) return true;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return true;
    }
    if (!is_white_space(decode_utf8_sequence(text.substr(i), len))) return true;
    i += len;
  }
  return false;
}

}  // namespace wkz
