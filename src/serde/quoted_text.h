// The quoted form of a text in debug texts and reader messages: between double
// quotes, with \0 \t \r \n \\ \" escapes, and \u{hex} for characters that
// extend a grapheme or are not printable (controls, format characters,
// surrogates, private use, unassigned code points, line and paragraph
// separators, and spaces other than U+0020). Everything else, non-ASCII letters
// and emoji included, is written unchanged; a single quote is not escaped.
#pragma once

#include <string>
#include <string_view>

namespace wkz::serde {

bool quoted_text_escapes(char32_t code_point);

// Bytes that are not UTF-8 are written as \x{hex}, one per byte.
void append_quoted_text(std::string& out, std::string_view text);
std::string quoted_text(std::string_view text);

}  // namespace wkz::serde
