// Record descriptors: one compile-time table per record type that names its
// fields in declared order and says how to read and write each one. The
// MessagePack writer and reader, the JSON state and the debug text all walk the
// same table, so a record's serialized form is fixed in exactly one place.
//
// A field's value kind follows from its C++ value type:
//   std::string                      string
//   uint32_t, uint64_t               unsigned integer
//   double, float                    64- / 32-bit float
//   bool                             boolean
//   std::optional<X>                 optional X (nil / null when absent)
//   std::vector<X>                   list of X
//   a type with an EnumSchema        unit enumeration (written as its variant name)
//   a std::variant with a UnionSchema data enumeration (one-entry map keyed by variant name)
//   a type with a RecordSchema       nested record
// Layers above may add value kinds of their own (a token buffer, a tensor) by
// pairing an AccessorField with a value type their codec understands.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace wkz::chat {

// A field stored as a data member of the record.
template <class Record, class Value>
struct MemberField {
  using record_type = Record;
  using value_type = Value;

  std::string_view name;
  Value Record::*member;

  const Value& get(const Record& record) const { return record.*member; }
  Value& get_mut(Record& record) const { return record.*member; }
  void set(Record& record, Value value) const { record.*member = std::move(value); }
};

// A field whose stored form is not its serialized value, such as the shared
// content box of a Message: read as a const reference, written by value.
template <class Record, class Value>
struct AccessorField {
  using record_type = Record;
  using value_type = Value;

  std::string_view name;
  const Value& (*getter)(const Record&);
  void (*setter)(Record&, Value&&);

  const Value& get(const Record& record) const { return getter(record); }
  void set(Record& record, Value value) const { setter(record, std::move(value)); }
};

template <class Record, class Value>
constexpr MemberField<Record, Value> member_field(std::string_view name, Value Record::*member) {
  return {name, member};
}

template <class Record, class Value>
constexpr AccessorField<Record, Value> accessor_field(std::string_view name, const Value& (*getter)(const Record&),
                                                      void (*setter)(Record&, Value&&)) {
  return {name, getter, setter};
}

// Specialised per record type:
//   static constexpr std::string_view name = "Text";      // class and record name
//   static constexpr auto fields = std::make_tuple(member_field("text", &Text::text));
template <class T>
struct RecordSchema;

// Specialised per unit enumeration (an enum class over uint32_t whose ids run
// 0..N-1):
//   static constexpr std::string_view name = "AuthorKind";
//   static constexpr std::array<std::string_view, N> variants = {"User", ...};
//   static constexpr std::array<std::string_view, N> keys = {"user", ...};  // from_str spellings
template <class E>
struct EnumSchema;

// Specialised per data enumeration, a std::variant whose alternative I is the
// variant of index I:
//   static constexpr std::string_view name = "Content";
//   static constexpr std::array<std::string_view, N> variants = {"Text", ...};
template <class U>
struct UnionSchema;

template <class T>
concept Record = requires {
  RecordSchema<T>::name;
  RecordSchema<T>::fields;
};

template <class E>
concept UnitEnum = std::is_enum_v<E> && requires {
  EnumSchema<E>::name;
  EnumSchema<E>::variants;
};

template <class U>
concept DataEnum = requires {
  UnionSchema<U>::name;
  UnionSchema<U>::variants;
  std::variant_size<U>::value;
};

template <Record R>
inline constexpr size_t field_count_v = std::tuple_size_v<std::remove_cvref_t<decltype(RecordSchema<R>::fields)>>;

// Calls f(field) for each field descriptor of R, in declared order.
template <Record R, class F>
constexpr void for_each_field(F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, RecordSchema<R>::fields);
}

// Calls f(field) for each field in declared order while it returns true;
// returns false when f stopped the walk.
template <Record R, class F>
constexpr bool for_each_field_while(F&& f) {
  return std::apply([&](const auto&... field) { return (f(field) && ...); }, RecordSchema<R>::fields);
}

template <Record R>
constexpr std::array<std::string_view, field_count_v<R>> field_names() {
  std::array<std::string_view, field_count_v<R>> names{};
  size_t i = 0;
  for_each_field<R>([&](const auto& field) { names[i++] = field.name; });
  return names;
}

template <UnitEnum E>
inline constexpr size_t enum_size_v = EnumSchema<E>::variants.size();

template <DataEnum U>
inline constexpr size_t union_size_v = std::variant_size_v<U>;

// Name of the active variant of a data enumeration.
template <DataEnum U>
constexpr std::string_view union_variant_name(const U& value) {
  return UnionSchema<U>::variants[value.index()];
}

// Index of the variant named `name` (exact case), or nullopt.
template <DataEnum U>
constexpr std::optional<size_t> union_variant_index(std::string_view name) {
  const auto& variants = UnionSchema<U>::variants;
  for (size_t i = 0; i < variants.size(); ++i) {
    if (variants[i] == name) return i;
  }
  return std::nullopt;
}

// A default-constructed alternative I of U, chosen at run time: the codecs read
// a variant name, then decode into the alternative this returns.
template <DataEnum U>
U make_union_alternative(size_t index) {
  return [&]<size_t... I>(std::index_sequence<I...>) {
    U out;
    ((index == I ? (void)out.template emplace<I>() : (void)0), ...);
    return out;
  }(std::make_index_sequence<union_size_v<U>>{});
}

}  // namespace wkz::chat
