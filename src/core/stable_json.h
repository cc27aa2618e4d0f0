// Stable JSON text: the exact characters tool declarations, arguments and
// schemas take inside prompts. Compact JSON (core/json/writer.h) rewritten with
// one blank after every comma and colon outside strings, no other white space,
// and characters that arrive as \uXXXX escapes written literally.
#pragma once

#include <string>
#include <string_view>

#include "core/json/writer.h"

namespace wkz {

// Rewrites `text` (normally compact JSON; not validated) into the stable form.
// Outside strings: "," becomes ", ", ":" becomes ": ", tab, line feed, form
// feed, carriage return and blank are dropped. Inside strings: "\/" becomes
// "/"; a \uXXXX escape (or an escaped surrogate pair) whose character is a
// Unicode scalar value of U+0020 or above, other than the quote and the
// backslash, becomes that character in UTF-8; every other escape, a lone
// surrogate or an escaped control character for instance, is kept as written.
std::string format_stable_json(std::string_view text);

}  // namespace wkz
