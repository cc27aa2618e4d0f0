// Texts shared by the MessagePack reader and the JSON state reader: how a value
// met is described, and the messages built from those descriptions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace wkz::serde {

// "invalid type: {unexpected}, expected {expected}"
std::string invalid_type_text(std::string_view unexpected, std::string_view expected);
// "invalid value: {unexpected}, expected {expected}"
std::string invalid_value_text(std::string_view unexpected, std::string_view expected);
// "duplicate field `{name}`"
std::string duplicate_field_text(std::string_view name);
// "unknown variant `{name}`, expected {list}": one name in backticks, two
// joined by " or ", three or more as "one of " and the names separated by ", ".
std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> variants);
// "variant index 0 <= i < {count}"
std::string variant_index_bound_text(size_t count);

// Descriptions of a value met.
std::string integer_description(uint64_t value);
std::string integer_description(int64_t value);
// "floating point `{}`": shortest digits of the 64-bit value, never in exponent
// form, ".0" after an integral value; NaN, inf, -inf.
std::string float_description(double value);
// "string " and the quoted form of the text.
std::string string_description(std::string_view text);
inline std::string boolean_description(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

// The shortest digits of a 64-bit value in plain notation ("2.0", "0.0001",
// "1e300" as its 301 digits and ".0").
std::string plain_float_text(double value);

}  // namespace wkz::serde
