// MessagePack form of described values: records as maps keyed by field name in
// declared order (every field written, absent optionals as nil), unit
// enumerations as the variant name, data enumerations as a one-entry map from
// the variant name to the variant's record, lists as arrays, blobs as bin.
#pragma once

#include <cstdint>
#include <expected>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "serde/msgpack_writer.h"
#include "serde/record.h"

namespace wkz::serde {

template <class T>
MsgpackEncodeResult write_msgpack_value(MsgpackWriter& out, const T& value);

template <Record R>
MsgpackEncodeResult write_msgpack_record(MsgpackWriter& out, const R& record) {
  if (auto header = out.write_map_header(field_count_v<R>); !header) return header;
  MsgpackEncodeResult result;
  serde::for_each_field_while<R>([&](const auto& field) {
    result = out.write_str(field.name);
    if (result) result = serde::write_msgpack_value(out, field.get(record));
    return result.has_value();
  });
  return result;
}

template <class T>
MsgpackEncodeResult write_msgpack_value(MsgpackWriter& out, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return out.write_str(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.write_bool(value);
    return {};
  } else if constexpr (std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>) {
    out.write_uint(value);
    return {};
  } else if constexpr (std::is_same_v<T, double>) {
    out.write_f64(value);
    return {};
  } else if constexpr (std::is_same_v<T, float>) {
    out.write_f32(value);
    return {};
  } else if constexpr (is_optional_v<T>) {
    if (!value) {
      out.write_nil();
      return {};
    }
    return serde::write_msgpack_value(out, *value);
  } else if constexpr (UnitEnum<T>) {
    return out.write_str(serde::enum_variant_name(value));
  } else if constexpr (DataEnum<T>) {
    if (auto header = out.write_map_header(1); !header) return header;
    if (auto name = out.write_str(serde::union_variant_name(value)); !name) return name;
    return std::visit([&](const auto& alternative) { return serde::write_msgpack_record(out, alternative); }, value);
  } else if constexpr (Record<T>) {
    return serde::write_msgpack_record(out, value);
  } else if constexpr (ListKind<T>) {
    const auto& elements = ListSchema<T>::view(value);
    if (auto header = out.write_array_header(elements.size()); !header) return header;
    for (const auto& element : elements) {
      if (auto written = serde::write_msgpack_value(out, element); !written) return written;
    }
    return {};
  } else if constexpr (BlobKind<T>) {
    auto bytes = BlobSchema<T>::to_bytes(value);
    if (!bytes) return std::unexpected(MsgpackEncodeError{std::move(bytes.error())});
    return out.write_bin(*bytes);
  } else {
    static_assert(!sizeof(T), "type has no serialized form: give it a descriptor");
  }
}

// The pickled bytes of a value. A failed write returns no bytes. An output
// buffer that cannot grow past the largest size a vector can state is the
// writer's error; running out of memory passes on as std::bad_alloc
// (MemoryError at the Python entry point).
template <class T>
std::expected<std::vector<uint8_t>, MsgpackEncodeError> encode_msgpack(const T& value) {
  try {
    MsgpackWriter out;
    if (auto written = serde::write_msgpack_value(out, value); !written) return std::unexpected(std::move(written.error()));
    return std::move(out).take();
  } catch (const std::length_error&) {
    return std::unexpected(MsgpackEncodeError{std::string(kMsgpackWriteFailedText)});
  }
}

}  // namespace wkz::serde
