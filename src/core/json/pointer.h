// JSON Pointer lookup (RFC 6901).
#pragma once

#include <string_view>

#include "core/json/value.h"

namespace wkz {

// The value `pointer` designates inside `root`, or null when it designates
// none. "" is `root` itself; "/a/0" is member "a", then element 0. In a
// reference token "~1" stands for "/" and "~0" for "~". An array index is
// decimal without sign or leading zero. A non-empty pointer that does not
// begin with "/" designates nothing.
const JsonValue* json_pointer_lookup(const JsonValue& root, std::string_view pointer);

}  // namespace wkz
