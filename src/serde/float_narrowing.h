// 64-bit to 32-bit float with round-to-nearest, infinities beyond the 32-bit
// range, and no undefined conversion on the way.
#pragma once

#include <cfloat>
#include <cmath>

namespace wkz::serde {

inline float narrow_to_float(double value) {
  if (std::isnan(value)) return static_cast<float>(value);
  double magnitude = std::fabs(value);
  if (magnitude <= FLT_MAX) return static_cast<float>(value);
  // Above FLT_MAX a value still rounds down to it until half an ulp past it.
  const double halfway = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
  float rounded = magnitude < halfway ? FLT_MAX : INFINITY;
  return std::copysign(rounded, static_cast<float>(std::signbit(value) ? -1.0f : 1.0f));
}

}  // namespace wkz::serde
