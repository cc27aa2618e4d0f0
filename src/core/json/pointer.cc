/*
 * Walks a JSON tree one reference token at a time: each token is cut at the next slash, unescaped,
 * and used as a member name or array index on the value reached so far. The first step that finds
 * nothing ends the walk with null.
 */
#include "core/json/pointer.h"

#include <charconv>
#include <string>

namespace wkz {

namespace {

// Decodes one reference token: "~1" first, then "~0", so "~01" is "~1".
std::string unescape_token(std::string_view token) {
  std::string step;
  step.reserve(token.size());
  for (size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '~' && i + 1 < token.size() && token[i + 1] == '1') {
      step.push_back('/');
      ++i;
    } else {
      step.push_back(token[i]);
    }
  }
  std::string out;
  out.reserve(step.size());
  for (size_t i = 0; i < step.size(); ++i) {
    if (step[i] == '~' && i + 1 < step.size() && step[i + 1] == '0') {
      out.push_back('~');
      ++i;
    } else {
      out.push_back(step[i]);
    }
  }
  return out;
}

const JsonValue* step_into(const JsonValue& value, const std::string& token) {
  if (const JsonObject* object = value.if_object()) return object->find(token);
  if (const JsonArray* array = value.if_array()) {
    // from_chars would take leading zeros, so "01" is refused here while "0" itself passes.
    if (token.empty() || token[0] == '+' || (token[0] == '0' && token.size() != 1)) return nullptr;
    size_t index = 0;
    auto result = std::from_chars(token.data(), token.data() + token.size(), index);
    // The whole token must be digits: "1x" stops early, "-" yields no number, and an index too
    // large for size_t sets an error.
    if (result.ec != std::errc() || result.ptr != token.data() + token.size()) return nullptr;
    return index < array->size() ? &(*array)[index] : nullptr;
  }
  return nullptr;
}

}  // namespace

const JsonValue* json_pointer_lookup(const JsonValue& root, std::string_view pointer) {
  if (pointer.empty()) return &root;
  if (pointer[0] != '/') return nullptr;
  const JsonValue* current = &root;
  size_t start = 1;
  for (;;) {
    size_t end = pointer.find('/', start);
    // Cutting happens before unescaping, so a "~1" that becomes a slash stays inside its token.
    std::string_view token = pointer.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    current = step_into(*current, unescape_token(token));
    if (current == nullptr || end == std::string_view::npos) return current;
    start = end + 1;
  }
}

}  // namespace wkz
