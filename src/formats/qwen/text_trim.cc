#include "formats/qwen/text_trim.h"

namespace wkz::qwen {
namespace {

size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// Length of the white-space character at `pos`, or 0 when it is not one.
size_t white_space_at(std::string_view text, size_t pos) {
  const size_t length = sequence_length(static_cast<unsigned char>(text[pos]));
  if (pos + length > text.size()) return 0;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  char32_t c = 0;
  switch (length) {
    case 1:
      c = byte(0);
      break;
    case 2:
      c = (char32_t(byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
      break;
    case 3:
      c = (char32_t(byte(0) & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
      break;
    default:
      return 0;  // no white space lies outside the basic plane
  }
  return is_unicode_white_space(c) ? length : 0;
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space_start(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    const size_t length = white_space_at(text, start);
    if (!length) break;
    start += length;
  }
  return text.substr(start);
}

std::string_view trim_white_space(std::string_view text) {
  text = trim_white_space_start(text);
  // Scanned forwards so that multi-byte white space at the end is recognised.
  size_t end = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    if (const size_t length = white_space_at(text, pos)) {
      pos += length;
    } else {
      pos += sequence_length(static_cast<unsigned char>(text[pos]));
      end = pos < text.size() ? pos : text.size();
    }
  }
  return text.substr(0, end);
}

std::string_view trim_line_feeds(std::string_view text) {
  const size_t start = text.find_first_not_of('\n');
  if (start == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of('\n');
  return text.substr(start, end - start + 1);
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace wkz::qwen
