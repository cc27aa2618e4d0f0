/*
 * Does the type-independent work behind the reader templates. A state text is parsed under a depth
 * limit and its key set compared with the record's field names; the scalar, blob and variant
 * helpers then read single values for the templates. Each helper returns its first mismatch as an
 * error and leaves the parsed value unchanged.
 */
#include "serde/json_state_reader.h"

#include <algorithm>

namespace wkz::serde::json_state_detail {

std::string describe(const JsonValue& value) {
  switch (value.kind()) {
    case JsonKind::kNull: return "null";
    case JsonKind::kBool: return boolean_description(value.bool_value());
    case JsonKind::kUInt: return integer_description(value.uint_value());
    case JsonKind::kInt: return integer_description(value.int_value());
    case JsonKind::kFloat: return float_description(value.float_value());
    case JsonKind::kNumberText: return "number " + value.number_text();
    case JsonKind::kString: return string_description(value.string());
    case JsonKind::kArray: return "sequence";
    case JsonKind::kObject: return "map";
  }
  // Reached only for a kind that has no case above.
  return "map";
}

JsonStateResult<std::string> read_string(const JsonValue& value) {
  if (const std::string* s = value.if_string()) return *s;
  return std::unexpected(invalid_type(value, "a string"));
}

JsonStateResult<bool> read_bool(const JsonValue& value) {
  if (const bool* b = value.if_bool()) return *b;
  return std::unexpected(invalid_type(value, "a boolean"));
}

// An integer that does not fit is an invalid value, any other kind an invalid type. With bound
// 255, an unsigned 256 gives "invalid value: integer `256`, expected u8", while the string "x"
// gives "invalid type: string "x", expected u8".
JsonStateResult<uint64_t> read_unsigned(const JsonValue& value, uint64_t bound, std::string_view expected) {
  if (value.kind() == JsonKind::kUInt) {
    if (value.uint_value() <= bound) return value.uint_value();
    return std::unexpected(JsonStateError{invalid_value_text(describe(value), expected)});
  }
  // Refused without a look at the sign, so a non-negative integer has to arrive as kUInt to be
  // read.
  if (value.kind() == JsonKind::kInt) return std::unexpected(JsonStateError{invalid_value_text(describe(value), expected)});
  return std::unexpected(invalid_type(value, expected));
}

JsonStateResult<double> read_double(const JsonValue& value, std::string_view expected) {
  if (value.is_null()) return std::numeric_limits<double>::quiet_NaN();
  if (auto d = value.as_f64()) return *d;
  return std::unexpected(invalid_type(value, expected));
}

JsonStateResult<std::vector<uint8_t>> read_blob_bytes(const JsonValue& value) {
  const JsonArray* array = value.if_array();
  if (!array) return std::unexpected(invalid_type(value, "a byte array"));
  std::vector<uint8_t> bytes;
  bytes.reserve(array->size());
  for (const JsonValue& element : *array) {
    // The bound of 255 makes the narrowing cast below lossless.
    auto byte = read_unsigned(element, 255, "u8");
    if (!byte) return std::unexpected(std::move(byte.error()));
    bytes.push_back(static_cast<uint8_t>(*byte));
  }
  return bytes;
}

JsonStateResult<size_t> read_variant(const JsonValue& value, std::span<const std::string_view> variants,
                                     const JsonValue** payload) {
  // Borrows the string or key inside `value`, so no copy is made.
  std::string_view name;
  *payload = nullptr;
  if (const std::string* s = value.if_string()) {
    name = *s;
  } else if (const JsonObject* object = value.if_object()) {
    // An empty object is refused here too, which makes the access to member 0 valid.
    if (object->size() != 1) return std::unexpected(JsonStateError{invalid_value_text("map", "map with a single key")});
    name = object->members()[0].key;
    *payload = &object->members()[0].value;
  } else {
    return std::unexpected(invalid_type(value, "string or map"));
  }
  for (size_t i = 0; i < variants.size(); ++i) {
    // The position in the list is the result, and the templates turn it straight into the
    // enumerator or alternative, so the list must keep declaration order.
    if (variants[i] == name) return i;
  }
  return std::unexpected(JsonStateError{unknown_variant_text(name, variants)});
}

// Compares sorted lists, so key order does not matter but a repeated key does: for fields a and b,
// the keys b, a pass and a, a, b fail. read_json_state dereferences the lookup of each field name
// without a null test and relies on this check having passed.
JsonStateResult<void> check_state_keys(const JsonObject& object, std::span<const std::string_view> field_names) {
  std::vector<std::string_view> expected(field_names.begin(), field_names.end());
  std::vector<std::string_view> found;
  found.reserve(object.size());
  for (const JsonMember& member : object) found.push_back(member.key);
  std::sort(expected.begin(), expected.end());
  std::sort(found.begin(), found.end());
  if (expected == found) return {};
  auto list = [](const std::vector<std::string_view>& keys) {
    std::string out = "[";
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i) out += ", ";
      append_debug_quoted(out, keys[i]);
    }
    out += "]";
    return out;
  };
  return std::unexpected(JsonStateError{"Expected keys " + list(expected) + ", got " + list(found)});
}

JsonStateResult<JsonValue> parse_state(std::string_view text) {
  JsonReadOptions options;
  options.max_depth = kJsonStateMaxDepth;
  auto parsed = parse_json(text, options);
  if (!parsed) return std::unexpected(JsonStateError{parsed.error().to_string()});
  return std::move(*parsed);
}

}  // namespace wkz::serde::json_state_detail
