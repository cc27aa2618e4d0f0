/*
 * Parses metadata text into a value tree, then lets callers walk it with shape checks, passing
 * each a path that prefixes its error. Results of the string and member readers point into that
 * tree, so it must outlive them.
 */
#include "tokenizers/metadata_json.h"

#include "core/json/reader.h"

namespace wkz::tokenizers {

std::expected<JsonValue, std::string> parse_metadata_json(std::string_view text) {
  auto doc = parse_json(text, JsonReadOptions{.duplicate_keys = JsonDuplicateKeys::kKeepAll});
  if (!doc) return std::unexpected(doc.error().to_string());
  return std::move(*doc);
}

std::expected<uint32_t, std::string> json_u32(const JsonValue& value, std::string_view path) {
  // The kind test runs first because the optional from as_u64() is dereferenced unchecked;
  // 4294967295 passes, 4294967296 is refused rather than truncated by the cast.
  if (value.kind() != JsonKind::kUInt || *value.as_u64() > 0xFFFFFFFFull) {
    return std::unexpected(std::string(path) + ": expected an unsigned 32-bit integer");
  }
  return static_cast<uint32_t>(*value.as_u64());
}

std::expected<std::string_view, std::string> json_string(const JsonValue& value, std::string_view path) {
  if (!value.is_string()) return std::unexpected(std::string(path) + ": expected a string");
  return std::string_view(value.string());
}

std::expected<const JsonValue*, std::string> json_required(const JsonValue& object, std::string_view name,
                                                           std::string_view path) {
  if (!object.is_object()) return std::unexpected(std::string(path) + ": expected an object");
  for (const JsonMember& member : object.object().members()) {
    // With duplicates kept by the parser, {"a":1,"a":2} yields 1 here.
    if (member.key == name) return &member.value;
  }
  return std::unexpected(std::string(path) + ": missing field `" + std::string(name) + "`");
}

}  // namespace wkz::tokenizers
