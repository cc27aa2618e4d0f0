// Trimming as the Qwen formats write text: Unicode white space (the White_Space
// property) or line feeds alone.
#pragma once

#include <string_view>

namespace wkz::qwen {

bool is_unicode_white_space(char32_t code_point);
// `text` without Unicode white space at both ends (valid UTF-8 assumed; a
// truncated sequence is kept as it is).
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_line_feeds(std::string_view text);
bool is_blank(std::string_view text);

}  // namespace wkz::qwen
