// Hex texts of bytes for the codec tests: "81 A4 74" <-> {0x81, 0xA4, 0x74}.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wkz::serde::test {

inline std::vector<uint8_t> from_hex(std::string_view hex) {
  std::vector<uint8_t> out;
  int nibbles = 0;
  uint8_t byte = 0;
  for (char c : hex) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    byte = static_cast<uint8_t>(byte << 4 | v);
    if (++nibbles == 2) {
      out.push_back(byte);
      nibbles = 0;
      byte = 0;
    }
  }
  return out;
}

inline std::string to_hex(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(' ');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

// The hex of a text's UTF-8 bytes.
inline std::string text_hex(std::string_view text) { return to_hex(std::vector<uint8_t>(text.begin(), text.end())); }

}  // namespace wkz::serde::test
