// Compact JSON form of described values (the JSON state): records as objects
// with every field in declared order, unit enumerations as the variant name,
// data enumerations as a one-member object, lists as arrays, blobs as arrays of
// byte values. Floats use the shortest digits of their own width; a value that
// is not finite is written as null (the reader takes null back as NaN).
#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>

#include "core/json/float_layout.h"
#include "core/json/writer.h"
#include "serde/json_state_error.h"
#include "serde/record.h"

namespace wkz::serde {

// Plain notation while the first digit's exponent lies in the window, else a
// signed exponent: 1e+16 and 1e-6 for 64-bit values, 1e+13 and 1e-7 for 32-bit.
inline constexpr FloatTextLayout kStateF64Layout{-5, 15, true};
inline constexpr FloatTextLayout kStateF32Layout{-6, 12, true};

// A text longer than a string can hold.
inline constexpr std::string_view kJsonStateWriteFailedText = "the JSON state is too long to write";

template <class T>
JsonStateResult<void> write_json_state_value(std::string& out, const T& value);

template <Record R>
JsonStateResult<void> write_json_state_record(std::string& out, const R& record) {
  out.push_back('{');
  JsonStateResult<void> result;
  bool first = true;
  serde::for_each_field_while<R>([&](const auto& field) {
    if (!first) out.push_back(',');
    first = false;
    write_json_string(out, field.name);
    out.push_back(':');
    result = serde::write_json_state_value(out, field.get(record));
    return result.has_value();
  });
  if (result) out.push_back('}');
  return result;
}

template <class T>
JsonStateResult<void> write_json_state_value(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    write_json_string(out, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>) {
    out += std::to_string(value);
  } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
    if (!std::isfinite(value)) {
      out += "null";
    } else {
      append_float_text(out, value, std::is_same_v<T, double> ? kStateF64Layout : kStateF32Layout);
    }
  } else if constexpr (is_optional_v<T>) {
    if (!value) {
      out += "null";
    } else {
      return serde::write_json_state_value(out, *value);
    }
  } else if constexpr (UnitEnum<T>) {
    write_json_string(out, serde::enum_variant_name(value));
  } else if constexpr (DataEnum<T>) {
    out.push_back('{');
    write_json_string(out, serde::union_variant_name(value));
    out.push_back(':');
    auto written = std::visit([&](const auto& alternative) { return serde::write_json_state_record(out, alternative); }, value);
    if (!written) return written;
    out.push_back('}');
  } else if constexpr (Record<T>) {
    return serde::write_json_state_record(out, value);
  } else if constexpr (ListKind<T>) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : ListSchema<T>::view(value)) {
      if (!first) out.push_back(',');
      first = false;
      if (auto written = serde::write_json_state_value(out, element); !written) return written;
    }
    out.push_back(']');
  } else if constexpr (BlobKind<T>) {
    auto bytes = BlobSchema<T>::to_bytes(value);
    if (!bytes) return std::unexpected(JsonStateError{std::move(bytes.error())});
    out.push_back('[');
    for (size_t i = 0; i < bytes->size(); ++i) {
      if (i) out.push_back(',');
      out += std::to_string((*bytes)[i]);
    }
    out.push_back(']');
  } else {
    static_assert(!sizeof(T), "type has no serialized form: give it a descriptor");
  }
  return {};
}

// The JSON state text of a value; nothing partial on failure. Running out of
// memory passes on as std::bad_alloc (MemoryError at the Python entry point).
template <class T>
JsonStateResult<std::string> write_json_state(const T& value) {
  try {
    std::string out;
    out.reserve(128);
    if (auto written = serde::write_json_state_value(out, value); !written) return std::unexpected(std::move(written.error()));
    return out;
  } catch (const std::length_error&) {
    return std::unexpected(JsonStateError{std::string(kJsonStateWriteFailedText)});
  }
}

}  // namespace wkz::serde
