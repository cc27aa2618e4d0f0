#include "core/float_text.h"

#include <cmath>

#include "core/json/float_layout.h"

namespace wkz {
namespace {

// Plain notation for first-digit exponents -4 to 15, as debug output writes floats.
constexpr FloatTextLayout kDebugFloatLayout{-4, 15, false};

template <class F>
std::string debug_text_of(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  append_float_text(out, value, kDebugFloatLayout);
  return out;
}

}  // namespace

std::string debug_float_text(double value) { return debug_text_of(value); }
std::string debug_float_text(float value) { return debug_text_of(value); }

}  // namespace wkz
