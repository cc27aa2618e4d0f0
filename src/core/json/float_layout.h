// Text of a finite float as JSON writers of this system lay it out: the
// shortest digits that read back to the same value at the float's own width,
// in plain notation while the decimal exponent E of the first digit lies in a
// window, in exponent notation outside it.
#pragma once

#include <string>

namespace wkz {

struct FloatTextLayout {
  int min_plain_exponent;  // smallest E written in plain notation
  int max_plain_exponent;  // largest E written in plain notation
  bool plus_sign_in_exponent;  // "1e+16" rather than "1e16"
};

// Compact JSON of prompts: 1e16, 1e-6, 0.00001, 1000000000000000.0.
inline constexpr FloatTextLayout kCompactFloatLayout{-5, 15, false};
// The general JSON writer (declaration texts, JSON state of 64-bit fields):
// the same window with a signed exponent, 1e+16 and 1e-6.
inline constexpr FloatTextLayout kSignedExponentFloatLayout{-5, 15, true};

// Appends the text of a finite value: "1.0", "-0.0", "0.001", "1.5e16" and so
// on. A value that is not finite is the caller's business (JSON writes null).
void append_float_text(std::string& out, double value, const FloatTextLayout& layout);
// The same with the shortest digits of a 32-bit value.
void append_float_text(std::string& out, float value, const FloatTextLayout& layout);

}  // namespace wkz
