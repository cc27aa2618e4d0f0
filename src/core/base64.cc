/*
 * Converts between raw bytes and base64 text, three bytes to four symbols, through one alphabet
 * string and a reverse table built from it at compile time. The encoder handles whole triples
 * first and then pads a tail of one or two bytes. The decoder runs all quads but the last through
 * a plain loop that accepts no padding, then treats the last quad apart, where padding and
 * leftover bits are checked. Failures come back as a Base64Error value, which to_string turns into
 * a message.
 */
#include "core/base64.h"

#include <array>

namespace wkz {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Real table values stop at 63, so this cannot collide with one. The padding sign is not in the
// alphabet and maps here too, which is why the decoder must test for it separately.
constexpr uint8_t kInvalid = 0xFF;
constexpr uint8_t kPad = '=';

constexpr auto kDecodeTable = [] {
  std::array<uint8_t, 256> table{};
  table.fill(kInvalid);
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = i;
  return table;
}();

std::unexpected<Base64Error> invalid_byte(size_t offset, uint8_t byte) {
  return std::unexpected(Base64Error{Base64Error::Kind::kInvalidByte, offset, byte});
}

}  // namespace

std::string Base64Error::to_string() const {
  switch (kind) {
    case Kind::kInvalidByte:
      return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
    case Kind::kInvalidLength:
      return "Invalid input length: " + std::to_string(offset);
    case Kind::kInvalidLastSymbol:
      return "Invalid last symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
    case Kind::kInvalidPadding:
      return "Invalid padding";
  }
  return "Invalid padding";
}

void base64_encode_to(std::string& out, std::string_view bytes) {
  // Read as unsigned, since bytes from 0x80 up could otherwise turn negative and spoil the shifts.
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t n = bytes.size();
  // Each started triple costs four symbols: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve(out.size() + (n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // A lone byte fills two symbols, the second with four zero bits at its end: 0x41 becomes
  // 0x410000, whose top two groups are 16 and 16, hence "QQ==".
  if (n - i == 1) {
    uint32_t v = uint32_t{data[i]} << 16;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_encode_to(out, bytes);
  return out;
}

// The checks run in the order that decides which fault is reported when an
// input has several: a stray byte at the very end of an input whose length
// leaves one byte over, then the complete quads before the last one in order,
// then the last (possibly padded, possibly partial) quad.
std::expected<void, Base64Error> base64_decode_to(std::string& out, std::string_view text) {
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  size_t n = text.size();
  if (n == 0) return {};
  size_t remainder = n % 4;
  if (remainder == 1) {
    uint8_t last = data[n - 1];
    // A padding sign passes this check and is reported by the last-quad loop, after any fault in
    // an earlier quad.
    if (last != kPad && kDecodeTable[last] == kInvalid) return invalid_byte(n - 1, last);
  }
  // The last quad is held back even when complete, as it may be padded: lengths 5 to 8 all give a
  // body of 4.
  size_t body = n - (remainder == 0 ? 4 : remainder);
  // Quads are appended before later ones are checked, so each failure from here on cuts the output
  // back to this size.
  size_t original_size = out.size();
  out.reserve(original_size + (n / 4 + 1) * 3);

  for (size_t i = 0; i < body; i += 4) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      uint8_t morsel = kDecodeTable[data[i + k]];
      if (morsel == kInvalid) {
        out.resize(original_size);
        return invalid_byte(i + k, data[i + k]);
      }
      v = (v << 6) | morsel;
    }
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
  }

  // The last quad: symbols, then padding only.
  uint8_t morsels[4] = {0, 0, 0, 0};
  size_t symbols = 0;
  size_t padding = 0;
  size_t first_padding = 0;
  uint8_t last_symbol = 0;
  for (size_t k = body; k < n; ++k) {
    uint8_t b = data[k];
    size_t in_quad = k - body;
    if (b == kPad) {
      // At least two symbols are needed for one byte, so padding in the first two places is a
      // stray byte.
      if (in_quad < 2) {
        out.resize(original_size);
        return invalid_byte(k, b);
      }
      if (padding == 0) first_padding = k;
      ++padding;
      continue;
    }
    // A symbol after padding puts the blame on the first padding sign, not on the symbol.
    if (padding > 0) {
      out.resize(original_size);
      return invalid_byte(first_padding, kPad);
    }
    uint8_t morsel = kDecodeTable[b];
    if (morsel == kInvalid) {
      out.resize(original_size);
      return invalid_byte(k, b);
    }
    last_symbol = b;
    morsels[symbols++] = morsel;
  }
  // One symbol holds six bits, less than a byte. No padding can have been accepted by now, so body
  // + symbols equals the whole input length.
  if (symbols < 2) {
    out.resize(original_size);
    return std::unexpected(Base64Error{Base64Error::Kind::kInvalidLength, body + symbols, 0});
  }
  // Rejects missing padding: "QQ" has two symbols and "QQ=" adds up to three.
  if ((padding + symbols) % 4 != 0) {
    out.resize(original_size);
    return std::unexpected(Base64Error{Base64Error::Kind::kInvalidPadding, 0, 0});
  }
  // Symbols are packed from the top bit down, so the output bytes are the leading ones and unused
  // bits follow. "QQ==" gives 0x41000000 with one byte and a mask of 0x00FFFFFF, which finds
  // nothing; "QR==" gives 0x41100000, and the leftover bit makes it fail.
  uint32_t v = (uint32_t{morsels[0]} << 26) | (uint32_t{morsels[1]} << 20) | (uint32_t{morsels[2]} << 14) |
               (uint32_t{morsels[3]} << 8);
  size_t byte_count = symbols * 6 / 8;
  uint32_t unused = ~uint32_t{0} >> (byte_count * 8);
  if ((v & unused) != 0) {
    out.resize(original_size);
    return std::unexpected(Base64Error{Base64Error::Kind::kInvalidLastSymbol, body + symbols - 1, last_symbol});
  }
  for (size_t k = 0; k < byte_count; ++k) out.push_back(static_cast<char>(v >> (24 - 8 * k)));
  return {};
}

std::expected<std::string, Base64Error> base64_decode(std::string_view text) {
  std::string out;
  auto result = base64_decode_to(out, text);
  if (!result) return std::unexpected(result.error());
  return out;
}

}  // namespace wkz
