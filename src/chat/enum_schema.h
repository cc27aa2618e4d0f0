// Operations shared by the unit enumerations (AuthorKind, MessageChannel,
// ImageFormat, AudioFormat): ids, variant names and the lenient from_str.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/status.h"
#include "serde/record.h"

namespace wkz::chat {

// Full Unicode lower-casing (final-sigma rule included) of UTF-8 text. Invalid
// UTF-8 bytes are kept as they are.
std::string unicode_lower(std::string_view text);

// Index of the first key equal to the full lower-casing of `name`, or nullopt.
std::optional<size_t> match_lowercase_key(std::span<const std::string_view> keys, std::string_view name);

// "No enum matching {id}".
std::string no_enum_matching_text(int64_t id);

// INVALID_ARGUMENT "No value in enum with name matching {name}", name as given.
Status no_enum_name_status(std::string_view name);

// The hash of a variant object: SipHash-1-3 with an all-zero key over the id's
// four little-endian bytes, as a signed value, -1 replaced by -2. It depends on
// the id alone, so variants of different enumerations with one id hash alike.
int64_t enum_variant_hash(uint32_t id);

template <serde::UnitEnum E>
constexpr std::string_view enum_name(E value) {
  return serde::EnumSchema<E>::variants[static_cast<uint32_t>(value)];
}

template <serde::UnitEnum E>
constexpr uint32_t enum_id(E value) {
  return static_cast<uint32_t>(value);
}

// The variant with this id, or nullopt. Takes a signed id: the Python from_id
// converts its argument as a signed 32-bit integer.
template <serde::UnitEnum E>
constexpr std::optional<E> enum_from_id(int64_t id) {
  if (id < 0 || static_cast<uint64_t>(id) >= serde::enum_size_v<E>) return std::nullopt;
  return static_cast<E>(static_cast<uint32_t>(id));
}

// The variant whose name is exactly `name` (case included): the form the
// serialized readers accept.
template <serde::UnitEnum E>
constexpr std::optional<E> enum_from_variant_name(std::string_view name) {
  const auto& variants = serde::EnumSchema<E>::variants;
  for (size_t i = 0; i < variants.size(); ++i) {
    if (variants[i] == name) return static_cast<E>(static_cast<uint32_t>(i));
  }
  return std::nullopt;
}

// from_str: the name lower-cased with full Unicode case mapping, compared with
// the variants' lower-case keys in id order; nothing is trimmed.
template <serde::UnitEnum E>
StatusOr<E> enum_from_str(std::string_view name) {
  if (auto index = match_lowercase_key(serde::EnumSchema<E>::keys, name)) {
    return static_cast<E>(static_cast<uint32_t>(*index));
  }
  return std::unexpected(no_enum_name_status(name));
}

}  // namespace wkz::chat
