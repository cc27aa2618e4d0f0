#include "formats/deepseek/v4_text.h"

#include <unicode/ustring.h>

#include <vector>

#include "unicode/unicode_tables.h"

namespace wkz::deepseek {
namespace {

size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

char32_t code_point_at(std::string_view text, size_t pos, size_t length) {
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

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) {
  size_t start = text.size();
  size_t end = 0;
  for (size_t pos = 0; pos < text.size();) {
    const size_t length = std::min(sequence_length(static_cast<unsigned char>(text[pos])), text.size() - pos);
    if (!unicode::is_white_space(code_point_at(text, pos, length))) {
      if (start == text.size()) start = pos;
      end = pos + length;
    }
    pos += length;
  }
  if (start == text.size()) return {};
  return text.substr(start, end - start);
}

std::string unicode_lower(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  int32_t utf16_length = 0;
  u_strFromUTF8(nullptr, 0, &utf16_length, text.data(), static_cast<int32_t>(text.size()), &status);
  status = U_ZERO_ERROR;
  std::vector<UChar> utf16(static_cast<size_t>(utf16_length) + 1);
  u_strFromUTF8(utf16.data(), static_cast<int32_t>(utf16.size()), &utf16_length, text.data(),
                static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::string(text);
  // Full mappings may lengthen the text (İ becomes i and a combining dot).
  std::vector<UChar> lower(static_cast<size_t>(utf16_length) * 3 + 1);
  status = U_ZERO_ERROR;
  const int32_t lower_length = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), utf16.data(),
                                            utf16_length, "", &status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out(static_cast<size_t>(lower_length) * 3 + 1, '\0');
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, lower.data(), lower_length, &status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<size_t>(out_length));
  return out;
}

}  // namespace wkz::deepseek
