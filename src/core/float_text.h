// Float texts of diagnostic output (debug forms of values and errors).
#pragma once

#include <string>

namespace wkz {

// Debug form: the shortest digits that read back to the same value, in
// decimal with at least one fractional digit ("1.0", "0.001") when
// 1e-4 <= |v| < 1e16, else in exponent form ("1e16", "1.5e-7"); "NaN",
// "inf", "-inf", "0.0", "-0.0".
std::string debug_float_text(double value);
std::string debug_float_text(float value);

}  // namespace wkz
