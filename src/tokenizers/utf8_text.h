// UTF-8 checks used by the decoding operations of every tokenizer.
#pragma once

#include <string>
#include <string_view>

namespace wkz::tokenizers {

bool is_valid_utf8(std::string_view bytes);

// Replaces each maximal ill-formed subpart with U+FFFD (the Unicode
// Standard's recommended substitution practice); valid input is copied as is.
std::string utf8_lossy(std::string_view bytes);

}  // namespace wkz::tokenizers
