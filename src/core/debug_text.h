// The quoted form of a text in diagnostic output: "..." with backslash, double
// quote, line feed, carriage return, tab and NUL escaped, and other
// non-printable characters written as \u{hex}.
#pragma once

#include <string>
#include <string_view>

namespace wkz {

// Appends the quoted form of `text` (UTF-8; invalid bytes are written as \x{hex}).
void append_debug_quoted(std::string& out, std::string_view text);
std::string debug_quoted(std::string_view text);

}  // namespace wkz
