/*
 * Turns rank text into a map from token bytes to rank. load_rank_text cuts the text into lines,
 * passes the first field to the base64 decoder and the second to parse_rank, and stops at the
 * first bad line with its number in the error. The decoder handles full groups in its own loop and
 * leaves the end of the input, where padding may stand, to decode_suffix.
 */
#include "tokenizers/rank_text.h"

#include <array>
#include <cstdint>

namespace wkz::tokenizers {
namespace {

// Symbol values run from 0 to 63, so 255 is free to mark bytes outside the alphabet. '=' gets this
// mark too, which makes padding before the final group an invalid symbol.
constexpr uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

constexpr std::array<uint8_t, 256> make_decode_table() {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) table[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return table;
}
constexpr std::array<uint8_t, 256> kDecodeTable = make_decode_table();

std::string invalid_symbol(size_t offset, uint8_t byte) {
  return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

// Decodes a final group of up to four symbols starting at `start`. Padding
// must be canonical and the last symbol must leave no stray bits.
std::expected<void, std::string> decode_suffix(std::string_view in, size_t start, std::string& out) {
  // Places without a symbol stay zero, so the bits can be put together the same way for two, three
  // or four symbols.
  uint8_t morsels[4] = {0, 0, 0, 0};
  size_t count = 0, padding = 0, first_padding = 0;
  uint8_t last_symbol = 0;
  for (size_t i = start; i < in.size(); ++i) {
    const uint8_t b = static_cast<uint8_t>(in[i]);
    const size_t index = i - start;
    if (b == kPad) {
      // One byte needs at least two symbols, so padding cannot come earlier: "A===" is refused at
      // offset 1.
      if (index < 2) return std::unexpected(invalid_symbol(i, b));
      if (padding == 0) first_padding = i;
      ++padding;
      continue;
    }
    // When a symbol follows padding, the first '=' is blamed: "QQ=Q" reports symbol 61 at offset
    // 2.
    if (padding > 0) return std::unexpected(invalid_symbol(first_padding, kPad));
    const uint8_t morsel = kDecodeTable[b];
    if (morsel == kInvalid) return std::unexpected(invalid_symbol(i, b));
    last_symbol = b;
    morsels[count++] = morsel;
  }
  // A lone symbol carries six bits, too few for a byte: "QUFBQ" gives "Invalid input length: 5".
  if (in.size() > start && count < 2) {
    return std::unexpected("Invalid input length: " + std::to_string(start + count));
  }
  if ((padding + count) % 4 != 0) return std::unexpected(std::string("Invalid padding"));
  const size_t bytes = count * 6 / 8;
  const uint32_t bits = (uint32_t{morsels[0]} << 26) | (uint32_t{morsels[1]} << 20) | (uint32_t{morsels[2]} << 14) |
                        (uint32_t{morsels[3]} << 8);
  // The symbols fill the word from the top, and the mask covers what lies below the whole bytes.
  // "QQ==" has values 16 and 16, giving 0x41 and no rest; "QR==" has 16 and 17, which leaves a set
  // bit, so it is refused with last symbol 82, offset 1.
  const uint32_t mask = bytes == 0 ? ~0u : (~0u >> (bytes * 8));
  if (count > 0 && (bits & mask) != 0) {
    return std::unexpected("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                           std::to_string(start + count - 1) + ".");
  }
  for (size_t k = 0; k < bytes; ++k) out.push_back(static_cast<char>(bits >> (24 - 8 * k)));
  return {};
}

// Rust-compatible u32 parse texts (the rank field follows that grammar).
std::expected<uint32_t, std::string> parse_rank(std::string_view field) {
  if (field.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = field;
  if (field[0] == '+' || field[0] == '-') {
    if (field.size() == 1) return std::unexpected(std::string("invalid digit found in string"));
    // A minus sign is left in place and fails the digit test below, so "-5" is an invalid digit.
    if (field[0] == '+') digits.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::unexpected(std::string("number too large to fit in target type"));
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

std::expected<std::string, std::string> decode_base64_standard(std::string_view in) {
  const size_t rem = in.size() % 4;
  // With one byte over, that byte is examined before all others: "QUFB" followed by a line feed
  // reports symbol 10 at offset 4, not a bad length.
  if (rem == 1) {
    const uint8_t last = static_cast<uint8_t>(in.back());
    if (last != kPad && kDecodeTable[last] == kInvalid) return std::unexpected(invalid_symbol(in.size() - 1, last));
  }
  // Every complete group but the last is decoded here; the last group (which
  // may hold padding) and any partial group go to decode_suffix.
  size_t body = in.size() - rem;
  // When the length is a multiple of 4, the last group is held back for decode_suffix: 8 symbols
  // leave a body of 4. Empty input keeps a body of 0 and decodes to an empty string.
  if (rem == 0 && body >= 4) body -= 4;
  std::string out;
  out.reserve(in.size() / 4 * 3 + 3);
  for (size_t i = 0; i < body; i += 4) {
    uint32_t bits = 0;
    for (size_t k = 0; k < 4; ++k) {
      const uint8_t b = static_cast<uint8_t>(in[i + k]);
      const uint8_t morsel = kDecodeTable[b];
      if (morsel == kInvalid) return std::unexpected(invalid_symbol(i + k, b));
      bits = (bits << 6) | morsel;
    }
    out.push_back(static_cast<char>(bits >> 16));
    out.push_back(static_cast<char>(bits >> 8));
    out.push_back(static_cast<char>(bits));
  }
  auto suffix = decode_suffix(in, body, out);
  if (!suffix) return std::unexpected(std::move(suffix).error());
  return out;
}

StatusOr<bpe::ByteRanks> load_rank_text(std::string_view text) {
  bpe::ByteRanks ranks;
  // Rank texts have about one line per 17 bytes; reserving avoids rehashing
  // the large vocabularies several times.
  ranks.reserve(text.size() / 16);
  size_t line_number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    const size_t number = line_number++;
    // A last line without LF keeps its CR, so a rank field ending in it fails as an invalid digit.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;

    const size_t space = line.find(' ');
    // Without a space the whole line is decoded as the token, so a base64 error is reported ahead
    // of a missing rank.
    auto token = decode_base64_standard(line.substr(0, space));
    if (!token) {
      Status status(CanonicalCode::kInvalidArgument, std::move(token).error());
      status.add_context("invalid base64 token on BPE vocab line " + std::to_string(number));
      return std::unexpected(std::move(status));
    }
    if (space == std::string_view::npos) {
      return invalid_argument("BPE vocab line " + std::to_string(number) + " missing rank");
    }
    std::string_view field = line.substr(space + 1);
    // Two spaces in a row make this field empty, which parse_rank rejects.
    field = field.substr(0, field.find(' '));
    auto rank = parse_rank(field);
    if (!rank) {
      Status status(CanonicalCode::kInvalidArgument, std::move(rank).error());
      status.add_context("invalid rank in BPE vocab line " + std::to_string(number));
      return std::unexpected(std::move(status));
    }
    // A token that occurs on several lines keeps the rank of the last one.
    ranks.insert_or_assign(std::move(*token), *rank);
  }
  return ranks;
}

}  // namespace wkz::tokenizers
