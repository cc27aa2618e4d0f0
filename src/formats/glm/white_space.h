// White space as the GLM format trims texts and checks tool names: the
// characters with the Unicode White_Space property.
#pragma once

#include <string_view>

namespace wkz::glm {

// `text` (valid UTF-8) without white space at either end.
std::string_view trim_white_space(std::string_view text);
// Whether valid UTF-8 `text` holds a white-space character anywhere.
bool contains_white_space(std::string_view text);

}  // namespace wkz::glm
