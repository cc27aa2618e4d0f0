// Float texts in the layouts diagnostic output uses: the shortest digits that
// read back to the same value, laid out as decimal or exponent form.
#pragma once

#include <string>

namespace wkz {

// Shortest round-trip digits of a finite value: "15" and exponent -1 for 1.5
// (value = 0.digits x 10^(decimal_exponent)); digits has no leading or trailing zeros.
struct ShortestDigits {
  std::string digits;
  int decimal_exponent = 0;  // position of the decimal point relative to the digits
  bool negative = false;
};
ShortestDigits shortest_digits(double value);
ShortestDigits shortest_digits(float value);

// Debug form: decimal with at least one fractional digit ("1.0", "0.001")
// when 1e-4 <= |v| < 1e16, else exponent form ("1e16", "1.5e-7"); "NaN",
// "inf", "-inf", "0.0", "-0.0".
std::string debug_float_text(double value);
std::string debug_float_text(float value);

}  // namespace wkz
