// Record descriptors: one compile-time table per record type that names its
// fields in declared order and says how to read and write each one. The
// MessagePack writer and reader, the JSON state writer and reader and the debug
// text all walk the same table, so a record's serialized form is fixed in
// exactly one place and no record has a hand-written codec.
//
// A layer describes its types by specialising the traits below in namespace
// wkz::serde (an explicit specialisation must sit in the template's namespace):
//
//   namespace wkz::serde {
//   template <>
//   struct RecordSchema<chat::Text> {
//     static constexpr std::string_view name = "Text";
//     static constexpr auto fields = std::make_tuple(member_field("text", &chat::Text::text));
//     // Optional: the value a reader starts from (fields not given keep it).
//     // Without it the reader starts from Text{}.
//     static chat::Text default_value() { return {}; }
//   };
//   }  // namespace wkz::serde
//
// A field's value kind follows from its C++ value type:
//   std::string                        string
//   uint32_t, uint64_t                 unsigned integer
//   double, float                      64- / 32-bit float
//   bool                               boolean
//   std::optional<X>                   optional X (nil / null when absent)
//   std::vector<X>, or a type with a   list of X
//     ListSchema
//   an enum with an EnumSchema         unit enumeration (written as its variant name)
//   a std::variant with a UnionSchema  data enumeration (one-entry map keyed by variant name)
//   a type with a RecordSchema         nested record
//   a type with a BlobSchema           byte blob (bin / array of byte values)
// A field whose stored form differs from its serialized value (a shared box, a
// copy-on-write list) is an accessor_field over the serialized value type.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace wkz::serde {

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

// A field read through a getter and stored through a setter, such as the shared
// content box of a message: read as a const reference, stored by value.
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

// Per record type:
//   static constexpr std::string_view name;   // "struct {name}" in reader errors, debug text
//   static constexpr auto fields;              // tuple of member_field / accessor_field, declared order
//   static T default_value();                  // optional; T{} otherwise
template <class T>
struct RecordSchema;

// Per unit enumeration, an enum whose underlying values run 0..N-1 in variant
// order:
//   static constexpr std::string_view name;    // "enum {name}" in reader errors
//   static constexpr std::array<std::string_view, N> variants;
// Other members (a layer's own from_str keys) are ignored here.
template <class E>
struct EnumSchema;

// Per data enumeration, a std::variant whose alternative I is variant I and
// holds a record:
//   static constexpr std::string_view name;    // "enum {name}" in reader errors
//   static constexpr std::array<std::string_view, N> variants;
template <class U>
struct UnionSchema;

// A list type other than std::vector (std::vector<X> is built in):
//   using element_type = X;
//   static std::span<const X> view(const L&);   // or any sized range of X
//   static L from_vector(std::vector<X>&&);
template <class L>
struct ListSchema;

template <class X>
struct ListSchema<std::vector<X>> {
  using element_type = X;
  static const std::vector<X>& view(const std::vector<X>& list) { return list; }
  static std::vector<X> from_vector(std::vector<X>&& list) { return std::move(list); }
};

// A value carried as opaque bytes (the dmel tensor):
//   static std::expected<std::vector<uint8_t>, std::string> to_bytes(const B&);
//   static std::expected<B, std::string> from_bytes(std::span<const uint8_t>);
//   static std::string debug_text(const B&);
// The error strings are the whole error texts ("failed to serialize tensor:
// ..."); the codecs pass them on unchanged.
template <class B>
struct BlobSchema;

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

template <class L>
concept ListKind = requires(const L& list) {
  typename ListSchema<L>::element_type;
  ListSchema<L>::view(list);
};

template <class B>
concept BlobKind = requires(const B& blob) { BlobSchema<B>::to_bytes(blob); };

template <class T>
inline constexpr bool is_optional_v = false;
template <class X>
inline constexpr bool is_optional_v<std::optional<X>> = true;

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

// Calls f(field) for the field at run-time position `index` (< field_count_v<R>).
template <Record R, class F>
constexpr auto visit_field(size_t index, F&& f) {
  return [&]<size_t... I>(std::index_sequence<I...>) {
    using Result = decltype(f(std::get<0>(RecordSchema<R>::fields)));
    if constexpr (std::is_void_v<Result>) {
      (void)((index == I ? (f(std::get<I>(RecordSchema<R>::fields)), true) : false) || ...);
    } else {
      std::optional<Result> result;
      (void)((index == I ? (result.emplace(f(std::get<I>(RecordSchema<R>::fields))), true) : false) || ...);
      return std::move(*result);
    }
  }(std::make_index_sequence<field_count_v<R>>{});
}

template <Record R>
constexpr std::array<std::string_view, field_count_v<R>> field_names() {
  std::array<std::string_view, field_count_v<R>> names{};
  size_t i = 0;
  for_each_field<R>([&](const auto& field) { names[i++] = field.name; });
  return names;
}

// The value a reader starts from: default_value() when the schema has one.
template <Record R>
R record_default() {
  if constexpr (requires { RecordSchema<R>::default_value(); }) {
    return RecordSchema<R>::default_value();
  } else {
    return R{};
  }
}

template <UnitEnum E>
inline constexpr size_t enum_size_v = EnumSchema<E>::variants.size();

template <DataEnum U>
inline constexpr size_t union_size_v = std::variant_size_v<U>;

template <UnitEnum E>
constexpr std::string_view enum_variant_name(E value) {
  return EnumSchema<E>::variants[static_cast<size_t>(value)];
}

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

// Calls f(std::in_place_type<Alternative I>) for the run-time index.
template <DataEnum U, class F>
constexpr auto visit_alternative(size_t index, F&& f) {
  return [&]<size_t... I>(std::index_sequence<I...>) {
    using Result = decltype(f(std::in_place_type<std::variant_alternative_t<0, U>>));
    std::optional<Result> result;
    (void)((index == I ? (result.emplace(f(std::in_place_type<std::variant_alternative_t<I, U>>)), true) : false) ||
           ...);
    return std::move(*result);
  }(std::make_index_sequence<union_size_v<U>>{});
}

// A default-constructed alternative I of U, chosen at run time.
template <DataEnum U>
U make_union_alternative(size_t index) {
  return [&]<size_t... I>(std::index_sequence<I...>) {
    U out;
    ((index == I ? (void)out.template emplace<I>() : (void)0), ...);
    return out;
  }(std::make_index_sequence<union_size_v<U>>{});
}

}  // namespace wkz::serde
