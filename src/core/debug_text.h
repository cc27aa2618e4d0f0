// The quoted form of a text in diagnostic output (debug texts, reader and
// error messages): between double quotes, with \0 \t \r \n \\ \" escapes, and
// \u{hex} for characters that extend a grapheme or are not printable (controls,
// format characters, surrogates, private use, unassigned code points, line and
// paragraph separators, and spaces other than U+0020). Everything else,
// non-ASCII letters and emoji included, is written unchanged; a single quote is
// not escaped. The classes come from the Unicode tables, so the form follows
// the Unicode version of the rest of the system.
#pragma once

#include <string>
#include <string_view>

namespace wkz {

// Bytes that are not UTF-8 are written as \x{hex}, one per byte.
void append_debug_quoted(std::string& out, std::string_view text);
std::string debug_quoted(std::string_view text);

// As debug_quoted, with every character past ASCII written as \u{hex}: for
// texts that would otherwise print alike (U+212A KELVIN SIGN beside K).
std::string debug_quoted_code_points(std::string_view text);

}  // namespace wkz
