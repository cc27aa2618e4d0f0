// Debug text of described values, the __repr__ of the record classes: a record
// as "Name { field: value, ... }" (a record without fields as its name), a
// data enumeration as "Variant(record)", a unit enumeration as its variant
// name, optionals as Some(...) / None, lists as [a, b], text in the quoted form
// and floats in the debug float form. One line; nothing reads it back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/debug_text.h"
#include "core/float_text.h"
#include "serde/record.h"

namespace wkz::serde {

template <class T>
void append_debug_text(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    append_debug_quoted(out, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>) {
    out += std::to_string(value);
  } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
    out += debug_float_text(value);
  } else if constexpr (is_optional_v<T>) {
    if (!value) {
      out += "None";
    } else {
      out += "Some(";
      serde::append_debug_text(out, *value);
      out.push_back(')');
    }
  } else if constexpr (UnitEnum<T>) {
    out += serde::enum_variant_name(value);
  } else if constexpr (DataEnum<T>) {
    out += serde::union_variant_name(value);
    out.push_back('(');
    std::visit([&](const auto& alternative) { serde::append_debug_text(out, alternative); }, value);
    out.push_back(')');
  } else if constexpr (Record<T>) {
    out += RecordSchema<T>::name;
    if constexpr (field_count_v<T> > 0) {
      out += " { ";
      bool first = true;
      serde::for_each_field<T>([&](const auto& field) {
        if (!first) out += ", ";
        first = false;
        out += field.name;
        out += ": ";
        serde::append_debug_text(out, field.get(value));
      });
      out += " }";
    }
  } else if constexpr (ListKind<T>) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : ListSchema<T>::view(value)) {
      if (!first) out += ", ";
      first = false;
      serde::append_debug_text(out, element);
    }
    out.push_back(']');
  } else if constexpr (BlobKind<T>) {
    out += BlobSchema<T>::debug_text(value);
  } else {
    static_assert(!sizeof(T), "type has no debug text: give it a descriptor");
  }
}

// A variant of an error enumeration (RenderError, TokenizerError): its name,
// then the quoted text in parentheses when it holds one.
inline std::string debug_variant_text(std::string_view variant, const std::string* text) {
  std::string out(variant);
  if (text) {
    out.push_back('(');
    append_debug_quoted(out, *text);
    out.push_back(')');
  }
  return out;
}

template <class T>
std::string debug_text(const T& value) {
  std::string out;
  serde::append_debug_text(out, value);
  return out;
}

}  // namespace wkz::serde
