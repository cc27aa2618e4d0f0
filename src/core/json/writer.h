// Compact JSON text: no white space, object members in their stored order,
// strings escaped only where JSON requires it (quote, backslash, control
// characters), everything else written as its UTF-8 bytes.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/json/float_layout.h"
#include "core/json/value.h"

namespace wkz {

// Appends `text` as a JSON string literal: the quote and backslash escaped,
// U+0008, U+0009, U+000A, U+000C, U+000D as \b \t \n \f \r, other characters
// below U+0020 as \u00xx (lower-case hex); the slash, DEL and non-ASCII bytes
// as they are.
void write_json_string(std::string& out, std::string_view text);

// Appends the compact text of `value`. Non-finite floats are written as null;
// finite ones by `float_layout`; numbers held as text as that text.
void write_compact_json(std::string& out, const JsonValue& value,
                        const FloatTextLayout& float_layout = kCompactFloatLayout);

// Compact text with 1e16-style exponents.
std::string to_compact_json(const JsonValue& value);

// One compact object with the map's keys in ascending byte order.
std::string map_to_compact_json(const std::map<std::string, JsonValue>& members);

}  // namespace wkz
