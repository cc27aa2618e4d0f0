/*
 * Walks the bytes once from left to right. The lead byte fixes how many continuation bytes must
 * follow, and the loop then copies the whole sequence or replaces the part that matched.
 */
#include "bpe/utf8_lossy.h"

#include <cstdint>

namespace wkz::bpe {

std::string utf8_lossy(std::string_view bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  std::string out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    uint8_t c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t need;
    // Narrowing this range rejects overlong forms (E0, F0), surrogates (ED) and values above
    // U+10FFFF (F4) at the second byte.
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t k = 1;
    while (k <= need && i + k < n) {
      uint8_t b = s[i + k];
      bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
      ++k;
    }
    if (k == need + 1) {
      out.append(bytes.data() + i, k);
    } else {
      out += kReplacement;
    }
    // The byte that failed is not counted in k, so it is read again as a lead: E2 82 41 gives one
    // U+FFFD, then "A".
    i += k;
  }
  return out;
}

}  // namespace wkz::bpe
