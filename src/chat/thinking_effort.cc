/*
 * Converts a thinking effort between its forms: a double in [0, 1] becomes an integer count of
 * thousandths, and that count becomes text with at most two decimals after an optional prefix.
 * Both directions round with round_half_even, and plain_decimal writes the numbers for the text
 * and for the range error.
 */
#include "chat/thinking_effort.h"

#include <array>
#include <charconv>
#include <cmath>

namespace wkz::chat {
namespace {

// Length of the White_Space character that ends `text`, or 0.
size_t trailing_white_space_length(std::string_view text) {
  if (text.empty()) return 0;
  auto byte = [&](size_t from_end) { return static_cast<unsigned char>(text[text.size() - from_end]); };
  unsigned char last = byte(1);
  if (last == ' ' || (last >= 0x09 && last <= 0x0D)) return 1;
  // U+0085 and U+00A0 take two bytes in UTF-8, both led by 0xC2.
  if (text.size() >= 2 && byte(2) == 0xC2 && (last == 0x85 || last == 0xA0)) return 2;
  if (text.size() < 3) return 0;
  const unsigned char b0 = byte(3), b1 = byte(2), b2 = last;
  const uint32_t cp = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
  // The code point above means something only if the bytes form a three-byte sequence: lead
  // 1110xxxx, then two 10xxxxxx.
  if ((b0 & 0xF0) != 0xE0 || (b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return 0;
  const bool white = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
                     cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return white ? 3 : 0;
}

}  // namespace

// Ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4. Infinities and NaN come back
// unchanged.
double round_half_even(double value) {
  if (!std::isfinite(value)) return value;
  const double floor = std::floor(value);
  const double diff = value - floor;
  if (diff < 0.5) return floor;
  if (diff > 0.5) return floor + 1.0;
  return std::fmod(floor, 2.0) == 0.0 ? floor : floor + 1.0;
}

std::string plain_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation without a precision gives the shortest digits that read back.
  std::array<char, 400> buffer;
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buffer.data(), end);
}

std::expected<uint32_t, std::string> effort_to_millieffort(double effort) {
  // Written as a negated conjunction so that NaN, which fails the comparisons, is rejected too.
  if (!(std::isfinite(effort) && effort >= 0.0 && effort <= 1.0)) {
    return std::unexpected("thinking effort must be a finite number in [0, 1], got " + plain_decimal(effort));
  }
  double rounded = round_half_even(effort * 1000.0);
  if (rounded < 0.0) rounded = 0.0;
  if (rounded > 4294967295.0) rounded = 4294967295.0;
  return static_cast<uint32_t>(rounded);
}

std::string thinking_effort_text(uint32_t millieffort, std::string_view prefix) {
  // Rounds to hundredths, with ties to even: 125 becomes 12.5, then 12, then 0.12, while 375
  // becomes 37.5, then 38, then 0.38.
  const double value = round_half_even(static_cast<double>(millieffort) / 1000.0 * 100.0) / 100.0;
  while (size_t n = trailing_white_space_length(prefix)) prefix.remove_suffix(n);
  std::string out;
  // Trimming first means exactly one space separates prefix and number: "Effort: " with 500 gives
  // "Effort: 0.5". A prefix of only white space adds nothing.
  if (!prefix.empty()) {
    out.append(prefix);
    out.push_back(' ');
  }
  out.append(plain_decimal(value));
  return out;
}

}  // namespace wkz::chat
