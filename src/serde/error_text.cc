#include "serde/error_text.h"

#include <charconv>
#include <cmath>

#include "serde/quoted_text.h"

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
    out += "one of ";
    for (size_t i = 0; i < variants.size(); ++i) {
      if (i) out += ", ";
      out += ticked(variants[i]);
    }
  }
  return out;
}

std::string variant_index_bound_text(size_t count) { return "variant index 0 <= i < " + std::to_string(count); }

std::string integer_description(uint64_t value) { return "integer `" + std::to_string(value) + "`"; }
std::string integer_description(int64_t value) { return "integer `" + std::to_string(value) + "`"; }

namespace {

// Shortest round-trip digits of a finite, non-zero magnitude, without
// trailing zeros, and the exponent of the first digit.
void shortest_digits(double magnitude, std::string& digits, int& first_exponent) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  std::string_view text(buffer, ec == std::errc() ? static_cast<size_t>(end - buffer) : 0);
  size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string_view exponent = text.substr(e + 1);
  if (!exponent.empty() && exponent[0] == '+') exponent.remove_prefix(1);
  std::from_chars(exponent.data(), exponent.data() + exponent.size(), first_exponent);
}

}  // namespace

std::string plain_float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(value)) out.push_back('-');
  if (value == 0) {
    out += "0.0";
    return out;
  }
  std::string digits;
  int first_exponent = 0;
  shortest_digits(std::fabs(value), digits, first_exponent);
  // `point` digits stand before the decimal point.
  int point = first_exponent + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

std::string float_description(double value) { return "floating point `" + plain_float_text(value) + "`"; }

std::string string_description(std::string_view text) { return "string " + quoted_text(text); }

}  // namespace wkz::serde
