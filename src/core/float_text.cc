#include "core/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace wkz {
namespace {

template <class F>
ShortestDigits shortest_digits_of(F value) {
  ShortestDigits out;
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, ec == std::errc() ? end - buffer : 0);
  size_t pos = 0;
  if (!text.empty() && text[0] == '-') {
    out.negative = true;
    pos = 1;
  }
  size_t e = text.find('e');
  std::string_view mantissa = text.substr(pos, e - pos);
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  for (char c : mantissa) {
    if (c != '.') out.digits += c;
  }
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  // d.ddd x 10^exponent == 0.dddd x 10^(exponent + 1)
  out.decimal_exponent = exponent + 1;
  return out;
}

template <class F>
std::string debug_text_of(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  ShortestDigits d = shortest_digits_of(value);
  std::string out = d.negative ? "-" : "";
  if (value == 0) return out + "0.0";
  const F magnitude = std::fabs(value);
  if (magnitude >= static_cast<F>(1e-4) && magnitude < static_cast<F>(1e16)) {
    const int point = d.decimal_exponent;
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-point), '0');
      out += d.digits;
    } else if (static_cast<size_t>(point) >= d.digits.size()) {
      out += d.digits;
      out.append(static_cast<size_t>(point) - d.digits.size(), '0');
      out += ".0";
    } else {
      out += d.digits.substr(0, static_cast<size_t>(point));
      out += '.';
      out += d.digits.substr(static_cast<size_t>(point));
    }
    return out;
  }
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  out += std::to_string(d.decimal_exponent - 1);
  return out;
}

}  // namespace

ShortestDigits shortest_digits(double value) { return shortest_digits_of(value); }
ShortestDigits shortest_digits(float value) { return shortest_digits_of(value); }
std::string debug_float_text(double value) { return debug_text_of(value); }
std::string debug_float_text(float value) { return debug_text_of(value); }

}  // namespace wkz
