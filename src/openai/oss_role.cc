/*
 * Maps authors to role strings and back. The mapping loses names: a System author named "x" is
 * written as "system" and read back nameless, while the tool-declaration name survives both ways
 * because it has its own role.
 */
#include "openai/oss_role.h"

#include <string>

namespace wkz::openai {

using chat::AuthorKind;

std::string_view oss_role(const chat::Author& author) {
  switch (author.kind) {
    case AuthorKind::kUser:
      return "user";
    case AuthorKind::kModel:
      return "assistant";
    case AuthorKind::kTool:
      return "tool";
    // System leaves the switch because its role also depends on the name.
    case AuthorKind::kSystem:
      break;
  }
  return author.name && *author.name == kToolDeclareName ? "tool_declare" : "system";
}

std::optional<chat::Author> author_from_oss_role(std::string_view role) {
  if (role == "user") return chat::Author::of(AuthorKind::kUser);
  if (role == "assistant") return chat::Author::of(AuthorKind::kModel);
  if (role == "system") return chat::Author::of(AuthorKind::kSystem);
  if (role == "tool") return chat::Author::of(AuthorKind::kTool);
  if (role == kToolDeclareName) return chat::Author::named(AuthorKind::kSystem, std::string(kToolDeclareName));
  return std::nullopt;
}

}  // namespace wkz::openai
