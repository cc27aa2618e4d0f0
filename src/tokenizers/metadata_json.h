// Readers of the compiled-in tokenizer metadata documents (Kimi special
// tokens, DeepSeek special tokens and split patterns) over the core JSON
// reader. Errors are plain texts that name where the document went wrong.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/json/value.h"

namespace wkz::tokenizers {

// Parses one JSON document (white space around it allowed), keeping every
// object member in document order. Errors read like "expected `:` at line 1
// column 12".
std::expected<JsonValue, std::string> parse_metadata_json(std::string_view text);

// Readers of the shapes used by the metadata; errors name the path.
std::expected<uint32_t, std::string> json_u32(const JsonValue& value, std::string_view path);
std::expected<std::string_view, std::string> json_string(const JsonValue& value, std::string_view path);
// The first member of that name.
std::expected<const JsonValue*, std::string> json_required(const JsonValue& object, std::string_view name,
                                                           std::string_view path);

}  // namespace wkz::tokenizers
