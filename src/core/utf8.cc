/*
 * Finds the first place where text stops being well-formed UTF-8 and builds the validity test and
 * the lossy repair on that search. The scan takes turns between skipping ASCII and checking one
 * multi-byte sequence, so each turn starts on a sequence boundary.
 */
#include "core/utf8.h"

#include <cstdint>
#include <cstring>

namespace wkz {

namespace {

// The top bit of each of eight bytes. A word with none of them set is all ASCII, whatever the
// machine's byte order.
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Skips whole 16-byte blocks of ASCII; most texts here are mostly ASCII.
size_t skip_ascii(const unsigned char* data, size_t i, size_t size) {
  while (i + 16 <= size) {
    uint64_t a;
    uint64_t b;
    // Copied with memcpy because data + i need not be aligned for a 64-bit load.
    std::memcpy(&a, data + i, 8);
    std::memcpy(&b, data + i + 8, 8);
    if (((a | b) & kHighBits) != 0) break;
    i += 16;
  }
  return i;
}

// Decodes the sequence starting at data[i] (a non-ASCII lead byte). Returns
// its length when well-formed; otherwise fills `error`.
size_t check_sequence(const unsigned char* data, size_t i, size_t size, Utf8Error& error) {
  unsigned char lead = data[i];
  size_t length;
  // Only the second byte's range depends on the lead. E0 80 80 fails at k = 1, since 80 is below
  // A0, and gives error_len 1.
  unsigned char second_min = 0x80;
  unsigned char second_max = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_min = 0xA0;  // overlong below U+0800
    if (lead == 0xED) second_max = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_min = 0x90;  // overlong below U+10000
    if (lead == 0xF4) second_max = 0x8F;  // above U+10FFFF
  } else {
    // Continuation bytes 80 to BF, C0, C1 and F5 to FF start no sequence.
    error = Utf8Error{i, 1};
    return 0;
  }
  for (size_t k = 1; k < length; ++k) {
    if (i + k >= size) {
      error = Utf8Error{i, 0};
      return 0;
    }
    unsigned char c = data[i + k];
    unsigned char lo = k == 1 ? second_min : 0x80;
    unsigned char hi = k == 1 ? second_max : 0xBF;
    if (c < lo || c > hi) {
      // The offending byte is not counted, as it may start a sequence itself: E2 82 41 gives
      // length 2, and utf8_lossy keeps the 41.
      error = Utf8Error{i, k};
      return 0;
    }
  }
  return length;
}

}  // namespace

std::optional<Utf8Error> find_utf8_error(std::string_view text) {
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  size_t size = text.size();
  size_t i = 0;
  while (i < size) {
    i = skip_ascii(data, i, size);
    while (i < size && data[i] < 0x80) ++i;
    if (i >= size) break;
    Utf8Error error;
    size_t length = check_sequence(data, i, size, error);
    if (length == 0) return error;
    i += length;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view text) { return !find_utf8_error(text).has_value(); }

size_t utf8_sequence_length_at(std::string_view text, size_t i) {
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  // The caller ensures i < text.size().
  if (data[i] < 0x80) return 1;
  Utf8Error error;
  return check_sequence(data, i, text.size(), error);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (auto error = find_utf8_error(bytes)) {
    out.append(bytes.substr(0, error->valid_up_to));
    out.append("\xEF\xBF\xBD");
    // error_len 0: the text ends inside a sequence, all of it one subpart.
    bytes.remove_prefix(error->error_len == 0 ? bytes.size() : error->valid_up_to + error->error_len);
  }
  out.append(bytes);
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  char bytes[4];
  out.append(bytes, write_utf8(bytes, cp));
}

}  // namespace wkz
