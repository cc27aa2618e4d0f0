// Who wrote a message: AuthorKind and Author.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "chat/enum_schema.h"
#include "serde/record.h"

namespace wkz::chat {

// Records who wrote a message as a kind with an optional name, and describes both types to the
// serialization layer through schema specializations. The enumerator values double as indexes into
// the schema's name arrays, so a new kind must be added at the same position in each.
enum class AuthorKind : uint32_t {
  kUser = 0,
  kModel = 1,
  kTool = 2,
  kSystem = 3,
};

struct Author {
  AuthorKind kind = AuthorKind::kUser;
  std::optional<std::string> name;

  static Author of(AuthorKind kind) { return Author{kind, std::nullopt}; }
  static Author named(AuthorKind kind, std::string name) { return Author{kind, std::move(name)}; }

  // An absent name and an empty one compare unequal.
  bool operator==(const Author&) const = default;
};

}  // namespace wkz::chat

namespace wkz::serde {

template <>
struct EnumSchema<chat::AuthorKind> {
  static constexpr std::string_view name = "AuthorKind";
  static constexpr std::array<std::string_view, 4> variants = {"User", "Model", "Tool", "System"};
  // Lenient lookup lower-cases its input before comparing, so these must be lower case: "MODEL"
  // becomes "model", index 1, kModel.
  static constexpr std::array<std::string_view, 4> keys = {"user", "model", "tool", "system"};
};

template <>
struct RecordSchema<chat::Author> {
  static constexpr std::string_view name = "Author";
  static constexpr auto fields =
      std::make_tuple(member_field("kind", &chat::Author::kind), member_field("name", &chat::Author::name));
};

}  // namespace wkz::serde
