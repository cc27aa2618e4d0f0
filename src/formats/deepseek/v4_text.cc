/*
 * Lower-cases UTF-8 text, by byte arithmetic when it is all ASCII and otherwise through ICU by way
 * of UTF-16. Text that ICU fails to convert comes back unchanged.
 */
#include "formats/deepseek/v4_text.h"

#include <unicode/ustring.h>

#include <vector>

namespace wkz::deepseek {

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
  // With no buffer this call only measures the UTF-16 length, which ICU reports as a buffer
  // overflow. The status must be cleared afterwards, as ICU functions do nothing when handed a
  // failing status.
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
  // A UTF-16 unit needs at most 3 UTF-8 bytes (a surrogate pair takes 4 for its 2 units), so 10
  // units get 31 bytes.
  std::string out(static_cast<size_t>(lower_length) * 3 + 1, '\0');
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, lower.data(), lower_length, &status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<size_t>(out_length));
  return out;
}

}  // namespace wkz::deepseek
