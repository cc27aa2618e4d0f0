/*
 * Validates UTF-8 and repairs it with one shared sequence check. Both public functions step over
 * ASCII themselves and ask sequence_at about other bytes; on an ill-formed sequence one returns
 * false, while the other writes U+FFFD and moves on.
 */
#include "tokenizers/utf8_text.h"

#include <cstdint>

namespace wkz::tokenizers {
namespace {

// Length of the well-formed sequence at `pos`, or 0 when it is ill-formed; on
// 0, `*subpart` holds the length of the maximal subpart to replace (>= 1).
size_t sequence_at(std::string_view s, size_t pos, size_t* subpart) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t b0 = byte(pos);
  *subpart = 1;
  if (b0 < 0x80) return 1;
  size_t need;
  // Only the second byte has a narrower range: after E0 and F0 it excludes overlong forms, after
  // ED surrogates, after F4 values above U+10FFFF.
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  size_t i = 1;
  for (; i < need; ++i) {
    // Stopping early leaves i at the number of bytes accepted. E2 82 at the end of input becomes
    // one replacement, whereas E0 80 becomes two, since 80 is refused after E0.
    if (pos + i >= s.size()) break;
    const uint8_t b = byte(pos + i);
    const uint8_t l = i == 1 ? lo : 0x80;
    const uint8_t h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  if (i == need) return need;
  *subpart = i;
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    if (static_cast<uint8_t>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    size_t subpart;
    const size_t n = sequence_at(bytes, pos, &subpart);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size()) {
    if (static_cast<uint8_t>(bytes[pos]) < 0x80) {
      out.push_back(bytes[pos++]);
      continue;
    }
    size_t subpart;
    const size_t n = sequence_at(bytes, pos, &subpart);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      // The subpart is at least 1, so the loop always advances.
      pos += subpart;
    } else {
      out.append(bytes.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

}  // namespace wkz::tokenizers
