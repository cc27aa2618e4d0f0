// Lossy UTF-8 conversion: every maximal ill-formed subpart becomes one U+FFFD
// (the Unicode Standard's recommended substitution practice).
#pragma once

#include <string>
#include <string_view>

namespace wkz::bpe {

std::string utf8_lossy(std::string_view bytes);

}  // namespace wkz::bpe
