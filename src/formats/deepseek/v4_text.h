// The Unicode lower-case mapping the DeepSeek V4 recovery compares names with.
#pragma once

#include <string>
#include <string_view>

namespace wkz::deepseek {

// The full Unicode lower-case mapping of valid UTF-8 `text` (root locale).
std::string unicode_lower(std::string_view text);

}  // namespace wkz::deepseek
