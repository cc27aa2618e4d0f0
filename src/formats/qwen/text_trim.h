// Trimming as the Qwen formats write text: Unicode white space (the White_Space
// property, `trim_white_space` of the core) or line feeds alone.
#pragma once

#include <string_view>

#include "core/white_space.h"

namespace wkz::qwen {

// `text` (valid UTF-8) without Unicode white space at its start.
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_line_feeds(std::string_view text);
bool is_blank(std::string_view text);

}  // namespace wkz::qwen
