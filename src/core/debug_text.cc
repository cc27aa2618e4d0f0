#include "core/debug_text.h"

#include <cstdint>
#include <cstdio>

namespace wkz {
namespace {

// Decodes one UTF-8 character at text[i]; returns its length, or 0 if invalid.
size_t decode_one(std::string_view text, size_t i, char32_t& cp) {
  auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
  if (len == 0 || b0 > 0xF4 || i + len > text.size()) return 0;
  cp = b0 & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

bool is_printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;       // C1 controls
  if (cp == 0xAD) return false;                     // soft hyphen (format)
  if (cp >= 0x200B && cp <= 0x200F) return false;  // zero-width and direction marks
  if (cp >= 0x2028 && cp <= 0x202E) return false;  // line/paragraph separators, embeddings
  if (cp >= 0x2060 && cp <= 0x206F) return false;  // invisible operators
  if (cp == 0xFEFF) return false;                   // byte order mark
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  if (cp >= 0xFFF0 && cp <= 0xFFFB) return false;
  if (cp >= 0xF0000) return false;                  // supplementary private use
  return true;
}

void append_hex_escape(std::string& out, const char* prefix, uint32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%s{%x}", prefix, value);
  out += buffer;
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    size_t len = decode_one(text, i, cp);
    if (len == 0) {
      append_hex_escape(out, "\\x", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (is_printable(cp)) {
          out.append(text.substr(i, len));
        } else {
          append_hex_escape(out, "\\u", cp);
        }
    }
    i += len;
  }
  out += '"';
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  append_debug_quoted(out, text);
  return out;
}

}  // namespace wkz
