// Reading described values from a parsed JSON state. A record may come as an
// object (unknown keys skipped, absent fields left at the record's default) or
// as an array of its fields in declared order; a unit enumeration as its name
// or a one-key object holding null; a data enumeration as a one-key object
// from the variant name to its record. A 64- or 32-bit float field that holds
// null reads as NaN, the value the writer put null for; for an optional float
// null stays the absent value. Every read builds a new value.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/reader.h"
#include "core/json/value.h"
#include "serde/error_text.h"
#include "serde/float_narrowing.h"
#include "serde/json_state_error.h"
#include "core/debug_text.h"
#include "serde/record.h"

namespace wkz::serde {

// JSON nesting accepted in a state: the MessagePack reader's budget (1023
// levels below the limit), so both encodings refuse the same depth.
inline constexpr uint32_t kJsonStateMaxDepth = 1023;

namespace json_state_detail {

// "null", "boolean `true`", "integer `3`", "floating point `2.0`",
// "string \"x\"", "sequence", "map".
std::string describe(const JsonValue& value);

inline JsonStateError invalid_type(const JsonValue& value, std::string_view expected) {
  return {invalid_type_text(describe(value), expected)};
}

JsonStateResult<std::string> read_string(const JsonValue& value);
JsonStateResult<bool> read_bool(const JsonValue& value);
JsonStateResult<uint64_t> read_unsigned(const JsonValue& value, uint64_t bound, std::string_view expected);
// Numbers, integers rounded to the nearest double; null as NaN.
JsonStateResult<double> read_double(const JsonValue& value, std::string_view expected);
JsonStateResult<std::vector<uint8_t>> read_blob_bytes(const JsonValue& value);
// The variant named by a string or by the key of a one-key object (whose value
// the caller then reads); `payload` is set to that value for an object.
JsonStateResult<size_t> read_variant(const JsonValue& value, std::span<const std::string_view> variants,
                                     const JsonValue** payload);

}  // namespace json_state_detail

template <class T>
JsonStateResult<T> read_json_state_value(const JsonValue& value);

namespace json_state_detail {

template <Record R>
JsonStateResult<void> read_field(const JsonValue& value, R& record, size_t index) {
  if constexpr (field_count_v<R> == 0) {
    return {};
  } else {
    return serde::visit_field<R>(index, [&](const auto& field) -> JsonStateResult<void> {
      using V = typename std::remove_cvref_t<decltype(field)>::value_type;
      auto read = read_json_state_value<V>(value);
      if (!read) return std::unexpected(std::move(read.error()));
      field.set(record, std::move(*read));
      return {};
    });
  }
}

template <Record R>
JsonStateResult<R> read_record(const JsonValue& value) {
  constexpr size_t kFields = field_count_v<R>;
  if (const JsonObject* object = value.if_object()) {
    static constexpr auto names = serde::field_names<R>();
    R record = serde::record_default<R>();
    std::array<bool, kFields + 1> given{};
    for (const JsonMember& member : *object) {
      size_t index = 0;
      while (index < kFields && names[index] != member.key) ++index;
      if (index == kFields) continue;
      if (given[index]) return std::unexpected(JsonStateError{duplicate_field_text(names[index])});
      given[index] = true;
      if (auto read = read_field(member.value, record, index); !read) return std::unexpected(std::move(read.error()));
    }
    return record;
  }
  if (const JsonArray* array = value.if_array()) {
    R record = serde::record_default<R>();
    for (size_t i = 0; i < kFields && i < array->size(); ++i) {
      if (auto read = read_field((*array)[i], record, i); !read) return std::unexpected(std::move(read.error()));
    }
    if (array->size() > kFields) {
      return std::unexpected(
          JsonStateError{"invalid length " + std::to_string(array->size()) + ", expected fewer elements in array"});
    }
    return record;
  }
  return std::unexpected(invalid_type(value, "struct " + std::string(RecordSchema<R>::name)));
}

}  // namespace json_state_detail

template <class T>
JsonStateResult<T> read_json_state_value(const JsonValue& value) {
  using namespace json_state_detail;
  if constexpr (std::is_same_v<T, std::string>) {
    return read_string(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return read_bool(value);
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    auto v = read_unsigned(value, std::numeric_limits<uint32_t>::max(), "u32");
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<uint32_t>(*v);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return read_unsigned(value, std::numeric_limits<uint64_t>::max(), "u64");
  } else if constexpr (std::is_same_v<T, double>) {
    return read_double(value, "f64");
  } else if constexpr (std::is_same_v<T, float>) {
    auto v = read_double(value, "f32");
    if (!v) return std::unexpected(std::move(v.error()));
    return narrow_to_float(*v);
  } else if constexpr (is_optional_v<T>) {
    if (value.is_null()) return T{};
    auto inner = read_json_state_value<typename T::value_type>(value);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return T(std::move(*inner));
  } else if constexpr (UnitEnum<T>) {
    const JsonValue* payload = nullptr;
    auto index = read_variant(value, EnumSchema<T>::variants, &payload);
    if (!index) return std::unexpected(std::move(index.error()));
    if (payload && !payload->is_null()) return std::unexpected(invalid_type(*payload, "unit"));
    return static_cast<T>(*index);
  } else if constexpr (DataEnum<T>) {
    const JsonValue* payload = nullptr;
    auto index = read_variant(value, UnionSchema<T>::variants, &payload);
    if (!index) return std::unexpected(std::move(index.error()));
    if (!payload) return std::unexpected(JsonStateError{invalid_type_text("unit variant", "newtype variant")});
    return serde::visit_alternative<T>(*index, [&]<class A>(std::in_place_type_t<A>) -> JsonStateResult<T> {
      auto record = read_record<A>(*payload);
      if (!record) return std::unexpected(std::move(record.error()));
      return T(std::in_place_type<A>, std::move(*record));
    });
  } else if constexpr (Record<T>) {
    return read_record<T>(value);
  } else if constexpr (ListKind<T>) {
    using X = typename ListSchema<T>::element_type;
    const JsonArray* array = value.if_array();
    if (!array) return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<X> elements;
    elements.reserve(array->size());
    for (const JsonValue& element : *array) {
      auto read = read_json_state_value<X>(element);
      if (!read) return std::unexpected(std::move(read.error()));
      elements.push_back(std::move(*read));
    }
    return ListSchema<T>::from_vector(std::move(elements));
  } else if constexpr (BlobKind<T>) {
    auto bytes = read_blob_bytes(value);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto blob = BlobSchema<T>::from_bytes(*bytes);
    if (!blob) return std::unexpected(JsonStateError{std::move(blob.error())});
    return std::move(*blob);
  } else {
    static_assert(!sizeof(T), "type has no serialized form: give it a descriptor");
  }
}

namespace json_state_detail {

// "Expected keys [..], got [..]" when the object's key set is not R's field
// set; both lists sorted bytewise.
JsonStateResult<void> check_state_keys(const JsonObject& object, std::span<const std::string_view> field_names);

JsonStateResult<JsonValue> parse_state(std::string_view text);

}  // namespace json_state_detail

// The record of a JSON state text (__setstate__): the text must parse, be an
// object and hold exactly the record's field names; every field is then read,
// in declared order, into a new record. The caller stores the whole record
// only on success, so a failed state leaves its object as it was. Running out
// of memory passes on as std::bad_alloc (MemoryError at the Python entry
// point), the object again as it was.
template <Record R>
JsonStateResult<R> read_json_state(std::string_view text) {
  using namespace json_state_detail;
  try {
    auto parsed = parse_state(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const JsonObject* object = parsed->if_object();
    if (!object) return std::unexpected(JsonStateError{"Expected a JSON object"});
    static constexpr auto names = serde::field_names<R>();
    if (auto keys = check_state_keys(*object, names); !keys) return std::unexpected(std::move(keys.error()));
    R record = serde::record_default<R>();
    for (size_t i = 0; i < names.size(); ++i) {
      if (auto read = read_field(*object->find(names[i]), record, i); !read) {
        return std::unexpected(std::move(read.error()));
      }
    }
    return record;
  } catch (const std::length_error&) {
    return std::unexpected(JsonStateError{"the JSON state is too long to read"});
  }
}

}  // namespace wkz::serde
