/*
 * Counts open brackets in one pass over the bytes, with two flags to tell structure from string
 * content, and keeps the highest count seen.
 */
#include "core/json/nesting_depth.h"

#include <algorithm>

namespace wkz {

uint32_t json_nesting_depth(std::string_view text) {
  uint32_t depth = 0;
  uint32_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        // The byte after a backslash is spent here, so an escaped quote does not end the string.
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        deepest = std::max(deepest, ++depth);
        break;
      case ']':
      case '}':
        // A stray closer must not wrap the unsigned count.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

}  // namespace wkz
