#include "core/stable_json.h"

#include "core/hex_digit.h"
#include "core/utf8.h"

namespace wkz {

namespace {

// The code unit of a \uXXXX escape whose backslash is at text[i], or -1 when
// text[i..] is not such an escape.
int escaped_code_unit(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int value = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int digit = hex_digit_value(text[k]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

}  // namespace

std::string format_stable_json(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (!in_string) {
      switch (c) {
        case '"':
          in_string = true;
          out.push_back(c);
          break;
        case ',':
          out.append(", ");
          break;
        case ':':
          out.append(": ");
          break;
        case '\t':
        case '\n':
        case '\f':
        case '\r':
        case ' ':
          break;
        default:
          out.push_back(c);
      }
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 == text.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    char next = text[i + 1];
    if (next == '/') {
      out.push_back('/');
      i += 2;
      continue;
    }
    int unit = escaped_code_unit(text, i);
    if (unit >= 0) {
      char32_t code_point = static_cast<char32_t>(unit);
      size_t consumed = 6;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        int low = escaped_code_unit(text, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          code_point = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
          consumed = 12;
        }
      }
      bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
      if (!surrogate && code_point >= 0x20 && code_point != '"' && code_point != '\\') {
        append_utf8(out, code_point);
        i += consumed;
        continue;
      }
      // Kept escaped: copy "\u"; the four digits follow as ordinary characters.
    }
    // Any other escape is copied with the character it escapes, so an escaped
    // quote never ends the string.
    out.push_back(c);
    out.push_back(next);
    i += 2;
  }
  return out;
}

}  // namespace wkz
