// Reading described values from MessagePack. The reader is lenient where
// stored pickles may rely on it: a record may come as a map keyed by field
// names or positions, as an array of its fields, or as a bin whose bytes stand
// for its fields; absent fields keep the record's default; unknown keys are
// skipped; an enumeration may be given by name or index, bare or as a
// one-entry map. Every read builds a new value: a failure returns an error and
// nothing else.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "serde/error_text.h"
#include "serde/msgpack_reader.h"
#include "serde/record.h"

namespace wkz::serde {

namespace msgpack_detail {

inline std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The text of a bin's bytes with each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::span<const uint8_t> bytes);

// Identifier of a field or variant met as a key: a name, a position, or a
// refusal already turned into an error by the caller.
struct Identifier {
  bool is_index = false;
  uint64_t index = 0;
  std::span<const uint8_t> name;
  bool name_from_bin = false;
};

// A str, bin or unsigned integer; anything else is refused with `expected`.
MsgpackReadResult<Identifier> read_identifier(MsgpackReader& reader, std::string_view expected);

// The position of the variant the identifier names, or the unknown-variant /
// index-bound error.
MsgpackReadResult<size_t> read_variant_index(MsgpackReader& reader, std::span<const std::string_view> variants);

// Reads an integer for a field of `bound` (its expectation `expected`).
MsgpackReadResult<uint64_t> read_unsigned(MsgpackReader& reader, uint64_t bound, std::string_view expected);
MsgpackReadResult<double> read_f64(MsgpackReader& reader);
MsgpackReadResult<float> read_f32(MsgpackReader& reader);
MsgpackReadResult<bool> read_bool(MsgpackReader& reader);
MsgpackReadResult<std::string> read_text(MsgpackReader& reader);
// The bytes of a blob: bin, array of byte values, or a str that is not UTF-8.
MsgpackReadResult<std::vector<uint8_t>> read_blob_bytes(MsgpackReader& reader);

// The most elements a list reserves before they arrive.
inline constexpr size_t kListReserveBytes = size_t{1} << 20;

template <class T>
std::string expectation() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "a string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "a boolean";
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return "u32";
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return "u64";
  } else if constexpr (std::is_same_v<T, double>) {
    return "f64";
  } else if constexpr (std::is_same_v<T, float>) {
    return "f32";
  } else if constexpr (is_optional_v<T>) {
    return "option";
  } else if constexpr (UnitEnum<T>) {
    return "enum " + std::string(EnumSchema<T>::name);
  } else if constexpr (DataEnum<T>) {
    return "enum " + std::string(UnionSchema<T>::name);
  } else if constexpr (Record<T>) {
    return "struct " + std::string(RecordSchema<T>::name);
  } else if constexpr (ListKind<T>) {
    return "a sequence";
  } else if constexpr (BlobKind<T>) {
    return "a byte array";
  } else {
    static_assert(!sizeof(T), "type has no serialized form: give it a descriptor");
  }
}

}  // namespace msgpack_detail

template <class T>
MsgpackReadResult<T> read_msgpack_value(MsgpackReader& reader);

// A byte of a bin that stands for a record or a list, handed to the reader of
// the field or element: numbers take its value, every other kind refuses it.
template <class T>
MsgpackReadResult<T> read_msgpack_byte(uint8_t byte) {
  if constexpr (std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t> || std::is_same_v<T, double> ||
                std::is_same_v<T, float>) {
    return static_cast<T>(byte);
  } else {
    return std::unexpected(msgpack_plain_error(
        invalid_type_text(integer_description(uint64_t{byte}), msgpack_detail::expectation<T>())));
  }
}

namespace msgpack_detail {

// Reads field `index` of R into `record`.
template <Record R>
MsgpackReadResult<void> read_field(MsgpackReader& reader, R& record, size_t index) {
  if constexpr (field_count_v<R> == 0) {
    return {};
  } else {
    return serde::visit_field<R>(index, [&](const auto& field) -> MsgpackReadResult<void> {
      using V = typename std::remove_cvref_t<decltype(field)>::value_type;
      auto value = read_msgpack_value<V>(reader);
      if (!value) return std::unexpected(std::move(value.error()));
      field.set(record, std::move(*value));
      return {};
    });
  }
}

template <Record R>
MsgpackReadResult<void> read_field_byte(uint8_t byte, R& record, size_t index) {
  if constexpr (field_count_v<R> == 0) {
    return {};
  } else {
    return serde::visit_field<R>(index, [&](const auto& field) -> MsgpackReadResult<void> {
      using V = typename std::remove_cvref_t<decltype(field)>::value_type;
      auto value = read_msgpack_byte<V>(byte);
      if (!value) return std::unexpected(std::move(value.error()));
      field.set(record, std::move(*value));
      return {};
    });
  }
}

template <Record R>
std::optional<size_t> field_index_by_name(std::span<const uint8_t> name) {
  static constexpr auto names = serde::field_names<R>();
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == as_text(name)) return i;
  }
  return std::nullopt;
}

template <Record R>
MsgpackReadResult<R> read_record(MsgpackReader& reader) {
  constexpr size_t kFields = field_count_v<R>;
  auto marker = reader.take_marker();
  if (!marker) return std::unexpected(std::move(marker.error()));
  MarkerFamily family = marker_family(*marker);
  if (family == MarkerFamily::kMap) {
    auto count = reader.read_length(*marker);
    if (!count) return std::unexpected(std::move(count.error()));
    if (auto level = reader.enter(); !level) return std::unexpected(std::move(level.error()));
    R record = serde::record_default<R>();
    std::array<bool, kFields + 1> given{};
    for (size_t entry = 0; entry < *count; ++entry) {
      auto key = read_identifier(reader, "field identifier");
      if (!key) return std::unexpected(std::move(key.error()));
      std::optional<size_t> index;
      if (key->is_index) {
        if (key->index < kFields) index = static_cast<size_t>(key->index);
      } else {
        index = field_index_by_name<R>(key->name);
      }
      if (!index) {
        if (auto skipped = reader.skip_value(); !skipped) return std::unexpected(std::move(skipped.error()));
        continue;
      }
      if (given[*index]) {
        return std::unexpected(msgpack_plain_error(duplicate_field_text(serde::field_names<R>()[*index])));
      }
      given[*index] = true;
      if (auto read = read_field(reader, record, *index); !read) return std::unexpected(std::move(read.error()));
    }
    reader.leave();
    return record;
  }
  if (family == MarkerFamily::kArray) {
    auto count = reader.read_length(*marker);
    if (!count) return std::unexpected(std::move(count.error()));
    if (auto level = reader.enter(); !level) return std::unexpected(std::move(level.error()));
    R record = serde::record_default<R>();
    size_t present = std::min(*count, kFields);
    for (size_t i = 0; i < present; ++i) {
      if (auto read = read_field(reader, record, i); !read) return std::unexpected(std::move(read.error()));
    }
    if (*count > kFields) return std::unexpected(msgpack_wrong_length(kFields));
    reader.leave();
    return record;
  }
  if (family == MarkerFamily::kBin) {
    auto length = reader.read_length(*marker);
    if (!length) return std::unexpected(std::move(length.error()));
    auto body = reader.read_body(*length);
    if (!body) return std::unexpected(std::move(body.error()));
    R record = serde::record_default<R>();
    size_t present = std::min(body->size(), kFields);
    for (size_t i = 0; i < present; ++i) {
      if (auto read = read_field_byte((*body)[i], record, i); !read) return std::unexpected(std::move(read.error()));
    }
    return record;
  }
  return std::unexpected(reader.refuse(*marker, expectation<R>()));
}

template <UnitEnum E>
MsgpackReadResult<E> read_unit_enum(MsgpackReader& reader) {
  auto marker = reader.take_marker();
  if (!marker) return std::unexpected(std::move(marker.error()));
  if (marker_family(*marker) == MarkerFamily::kMap) {
    auto count = reader.read_length(*marker);
    if (!count) return std::unexpected(std::move(count.error()));
    if (*count != 1) return std::unexpected(msgpack_wrong_length(1));
    auto index = read_variant_index(reader, EnumSchema<E>::variants);
    if (!index) return std::unexpected(std::move(index.error()));
    auto unit = reader.take_marker();
    if (!unit) return std::unexpected(std::move(unit.error()));
    if (*unit != 0xC0) return std::unexpected(msgpack_wrong_marker(*unit));
    return static_cast<E>(*index);
  }
  reader.put_back(*marker);
  auto index = read_variant_index(reader, EnumSchema<E>::variants);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

template <DataEnum U>
MsgpackReadResult<U> read_data_enum(MsgpackReader& reader) {
  auto marker = reader.take_marker();
  if (!marker) return std::unexpected(std::move(marker.error()));
  if (marker_family(*marker) != MarkerFamily::kMap) {
    reader.put_back(*marker);
    auto index = read_variant_index(reader, UnionSchema<U>::variants);
    if (!index) return std::unexpected(std::move(index.error()));
    return std::unexpected(msgpack_plain_error(invalid_type_text("unit variant", "newtype variant")));
  }
  auto count = reader.read_length(*marker);
  if (!count) return std::unexpected(std::move(count.error()));
  if (*count != 1) return std::unexpected(msgpack_wrong_length(1));
  auto index = read_variant_index(reader, UnionSchema<U>::variants);
  if (!index) return std::unexpected(std::move(index.error()));
  return serde::visit_alternative<U>(*index, [&]<class A>(std::in_place_type_t<A>) -> MsgpackReadResult<U> {
    auto payload = read_record<A>(reader);
    if (!payload) return std::unexpected(std::move(payload.error()));
    return U(std::in_place_type<A>, std::move(*payload));
  });
}

template <ListKind L>
MsgpackReadResult<L> read_list(MsgpackReader& reader) {
  using X = typename ListSchema<L>::element_type;
  auto marker = reader.take_marker();
  if (!marker) return std::unexpected(std::move(marker.error()));
  std::vector<X> elements;
  MarkerFamily family = marker_family(*marker);
  if (family == MarkerFamily::kArray) {
    auto count = reader.read_length(*marker);
    if (!count) return std::unexpected(std::move(count.error()));
    if (auto level = reader.enter(); !level) return std::unexpected(std::move(level.error()));
    elements.reserve(std::min(*count, kListReserveBytes / sizeof(X)));
    for (size_t i = 0; i < *count; ++i) {
      auto element = read_msgpack_value<X>(reader);
      if (!element) return std::unexpected(std::move(element.error()));
      elements.push_back(std::move(*element));
    }
    reader.leave();
  } else if (family == MarkerFamily::kBin) {
    auto length = reader.read_length(*marker);
    if (!length) return std::unexpected(std::move(length.error()));
    auto body = reader.read_body(*length);
    if (!body) return std::unexpected(std::move(body.error()));
    elements.reserve(body->size());
    for (uint8_t byte : *body) {
      auto element = read_msgpack_byte<X>(byte);
      if (!element) return std::unexpected(std::move(element.error()));
      elements.push_back(std::move(*element));
    }
  } else {
    return std::unexpected(reader.refuse(*marker, "a sequence"));
  }
  return ListSchema<L>::from_vector(std::move(elements));
}

}  // namespace msgpack_detail

template <class T>
MsgpackReadResult<T> read_msgpack_value(MsgpackReader& reader) {
  using namespace msgpack_detail;
  if constexpr (std::is_same_v<T, std::string>) {
    return read_text(reader);
  } else if constexpr (std::is_same_v<T, bool>) {
    return read_bool(reader);
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    auto v = read_unsigned(reader, std::numeric_limits<uint32_t>::max(), "u32");
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<uint32_t>(*v);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return read_unsigned(reader, std::numeric_limits<uint64_t>::max(), "u64");
  } else if constexpr (std::is_same_v<T, double>) {
    return read_f64(reader);
  } else if constexpr (std::is_same_v<T, float>) {
    return read_f32(reader);
  } else if constexpr (is_optional_v<T>) {
    auto marker = reader.take_marker();
    if (!marker) return std::unexpected(std::move(marker.error()));
    if (*marker == 0xC0) return T{};
    reader.put_back(*marker);
    auto inner = read_msgpack_value<typename T::value_type>(reader);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return T(std::move(*inner));
  } else if constexpr (UnitEnum<T>) {
    return read_unit_enum<T>(reader);
  } else if constexpr (DataEnum<T>) {
    return read_data_enum<T>(reader);
  } else if constexpr (Record<T>) {
    return read_record<T>(reader);
  } else if constexpr (ListKind<T>) {
    return read_list<T>(reader);
  } else if constexpr (BlobKind<T>) {
    auto bytes = read_blob_bytes(reader);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto blob = BlobSchema<T>::from_bytes(*bytes);
    if (!blob) return std::unexpected(msgpack_plain_error(std::move(blob.error())));
    return std::move(*blob);
  } else {
    static_assert(!sizeof(T), "type has no serialized form: give it a descriptor");
  }
}

// Reads one value from the front of `bytes`; bytes after it are ignored.
// Lists reserve room for a bounded number of elements before they arrive, so
// a length the input merely states never fails an allocation; running out of
// memory is real exhaustion and passes on as std::bad_alloc (MemoryError at
// the Python entry point).
template <class T>
MsgpackReadResult<T> decode_msgpack(std::span<const uint8_t> bytes) {
  try {
    MsgpackReader reader(bytes);
    return read_msgpack_value<T>(reader);
  } catch (const std::length_error&) {
    return std::unexpected(msgpack_plain_error("a MessagePack value too long to read"));
  }
}

}  // namespace wkz::serde
