// White space as the harmony parser splits headers and trims tool arguments:
// the characters with the Unicode White_Space property.
#pragma once

#include <string_view>
#include <vector>

namespace wkz::harmony {

bool is_white_space(char32_t code_point);
// The pieces of valid UTF-8 `text` between runs of white space, empty pieces
// skipped.
std::vector<std::string_view> split_white_space(std::string_view text);
// `text` (valid UTF-8) without white space at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace wkz::harmony
