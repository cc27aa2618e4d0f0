// White space as the parsers and renderers split and trim text: the characters
// with the Unicode White_Space property (25 code points, stable since Unicode
// 6.3, so the core needs no table for them).
#pragma once

#include <string_view>
#include <vector>

namespace wkz {

bool is_white_space(char32_t code_point);

// The pieces of valid UTF-8 `text` between runs of white space, empty pieces
// skipped.
std::vector<std::string_view> split_white_space(std::string_view text);

// `text` (valid UTF-8) without white space at either end.
std::string_view trim_white_space(std::string_view text);

// Whether the text holds a character outside White_Space (bytes that do not
// decode as UTF-8 count as such characters).
bool has_non_white_space(std::string_view text);

}  // namespace wkz
