// Key-sorted JSON: the canonical member order of tool declarations.
#pragma once

#include "core/json/value.h"

namespace wkz::openai {

// The value with the members of every object, at every depth, in ascending
// byte order of their keys (a prefix first); arrays keep their element order.
JsonValue sort_json_keys(JsonValue value);

}  // namespace wkz::openai
