/*
 * Builds a debug text for a message content: the variant's name, then its record in parentheses,
 * in the shape Variant(Record { field: value }). content_debug_text visits the active alternative,
 * and append_value recurses through fields, optionals and lists, choosing its branch from the
 * static type at compile time.
 */
#include "formats/kimi/content_debug_text.h"

#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "core/debug_text.h"
#include "core/float_text.h"

namespace wkz::kimi {
namespace {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
void append_value(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    append_debug_quoted(out, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    // bool is an integral type too, so it must be tested before the integral branch, or true would
    // print as 1.
    out += value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    out += debug_float_text(value);
  } else if constexpr (is_optional<T>::value) {
    if (!value) {
      out += "None";
    } else {
      out += "Some(";
      append_value(out, *value);
      out += ")";
    }
  } else if constexpr (is_vector<T>::value) {
    out += "[";
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ", ";
      first = false;
      append_value(out, element);
    }
    out += "]";
  } else if constexpr (chat::UnitEnum<T>) {
    // The enum value serves as an index, so the enumerators must count up from 0 in the order of
    // the variants table.
    out += chat::EnumSchema<T>::variants[static_cast<size_t>(value)];
  } else if constexpr (chat::Record<T>) {
    out += chat::RecordSchema<T>::name;
    if constexpr (chat::field_count_v<T> > 0) {
      out += " { ";
      bool first = true;
      chat::for_each_field<T>([&](const auto& field) {
        if (!first) out += ", ";
        first = false;
        out += field.name;
        out += ": ";
        append_value(out, field.get(value));
      });
      out += " }";
    }
  } else {
    // The condition depends on T, so it fails only when the template is instantiated with a type
    // that fits no branch above.
    static_assert(!sizeof(T), "no debug text for this field type");
  }
}

}  // namespace

std::string content_debug_text(const chat::Content& content) {
  std::string out(chat::content_variant_name(content));
  out += "(";
  std::visit([&](const auto& record) { append_value(out, record); }, content);
  out += ")";
  return out;
}

}  // namespace wkz::kimi
