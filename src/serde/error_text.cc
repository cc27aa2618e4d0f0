/*
 * Assembles the readers' error messages from plain string pieces. The invalid-type and
 * invalid-value builders insert their arguments verbatim, so any quoting must already be in the
 * description passed to them. Float descriptions go through a layout that has no exponent form.
 */
#include "serde/error_text.h"

#include <cmath>
#include <limits>

#include "core/debug_text.h"
#include "core/json/float_layout.h"

namespace wkz::serde {

std::string invalid_type_text(std::string_view unexpected, std::string_view expected) {
  std::string out = "invalid type: ";
  out += unexpected;
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_value_text(std::string_view unexpected, std::string_view expected) {
  std::string out = "invalid value: ";
  out += unexpected;
  out += ", expected ";
  out += expected;
  return out;
}

std::string duplicate_field_text(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }

std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> variants) {
  std::string out = "unknown variant `" + std::string(name) + "`, expected ";
  auto ticked = [](std::string_view v) {
    std::string t;
    t.reserve(v.size() + 2);
    t.push_back('`');
    t.append(v);
    t.push_back('`');
    return t;
  };
  if (variants.size() == 1) {
    out += ticked(variants[0]);
  } else if (variants.size() == 2) {
    out += ticked(variants[0]) + " or " + ticked(variants[1]);
  } else {
    // An empty list also lands here and ends the text right after "one of ".
    out += "one of ";
    for (size_t i = 0; i < variants.size(); ++i) {
      if (i) out += ", ";
      out += ticked(variants[i]);
    }
  }
  return out;
}

// A count of 3 gives "variant index 0 <= i < 3", so the highest index named as valid is 2.
std::string variant_index_bound_text(size_t count) { return "variant index 0 <= i < " + std::to_string(count); }

std::string integer_description(uint64_t value) { return "integer `" + std::to_string(value) + "`"; }
// A plain int converts equally well to both overloads and would not compile, so callers pass an
// exact 64-bit type.
std::string integer_description(int64_t value) { return "integer `" + std::to_string(value) + "`"; }

namespace {

// Every first-digit exponent in plain notation.
constexpr FloatTextLayout kPlainFloatLayout{std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), false};

}  // namespace

std::string plain_float_text(double value) {
  // NaN and the infinities have no digits to lay out, so they are named before the layout runs;
  // the sign of a NaN is dropped.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  append_float_text(out, value, kPlainFloatLayout);
  return out;
}

std::string float_description(double value) { return "floating point `" + plain_float_text(value) + "`"; }

std::string string_description(std::string_view text) { return "string " + debug_quoted(text); }

}  // namespace wkz::serde
