// The chat records, enumerations and unions seen through the serialization
// layer's descriptors. The chat layer describes its types once (chat/record.h);
// the codecs read their own traits, whose interface the chat descriptors
// already follow, so each trait simply forwards to the chat one.
#pragma once

#include "chat/records.h"
#include "serde/record.h"

namespace wkz::serde {

template <chat::Record R>
struct RecordSchema<R> {
  static constexpr std::string_view name = chat::RecordSchema<R>::name;
  static constexpr auto fields = chat::RecordSchema<R>::fields;
};

template <chat::UnitEnum E>
struct EnumSchema<E> {
  static constexpr std::string_view name = chat::EnumSchema<E>::name;
  static constexpr auto variants = chat::EnumSchema<E>::variants;
};

template <chat::DataEnum U>
struct UnionSchema<U> {
  static constexpr std::string_view name = chat::UnionSchema<U>::name;
  static constexpr auto variants = chat::UnionSchema<U>::variants;
};

}  // namespace wkz::serde
