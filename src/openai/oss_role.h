// Role strings of OpenAI-style message dicts.
#pragma once

#include <optional>
#include <string_view>

#include "chat/author.h"

namespace wkz::openai {

// The author name that marks a System author as the tool-declaration role.
inline constexpr std::string_view kToolDeclareName = "tool_declare";

// "user", "assistant", "tool", and for System "tool_declare" when the author's
// name is exactly that, else "system".
std::string_view oss_role(const chat::Author& author);

// The reading direction, matched exactly (case included). The author carries
// no name except for "tool_declare" (System named "tool_declare"); a tool's
// name comes from the dict, not from the role.
std::optional<chat::Author> author_from_oss_role(std::string_view role);

}  // namespace wkz::openai
