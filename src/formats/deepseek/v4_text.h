// Text helpers of the DeepSeek V4 parser and recovery: Unicode white-space
// trimming and the Unicode lower-case mapping.
#pragma once

#include <string>
#include <string_view>

namespace wkz::deepseek {

// `text` (valid UTF-8) without characters of the Unicode White_Space
// property at either end.
std::string_view trim_unicode_white_space(std::string_view text);

// The full Unicode lower-case mapping of valid UTF-8 `text` (root locale).
std::string unicode_lower(std::string_view text);

}  // namespace wkz::deepseek
