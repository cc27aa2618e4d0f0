// A small strict JSON reader for the compiled-in tokenizer metadata
// documents (Kimi special tokens, DeepSeek special tokens and split patterns).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wkz::tokenizers {

struct MetadataJson {
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  bool is_u64 = false;   // a non-negative integer that fits in 64 bits
  uint64_t u64 = 0;
  std::string text;      // string value, or a number's literal text
  std::vector<MetadataJson> items;
  std::vector<std::pair<std::string, MetadataJson>> members;  // document order

  // The first member of that name, or null.
  const MetadataJson* member(std::string_view name) const;
};

// Parses one JSON document (trailing whitespace allowed). Errors read like
// "expected `:` at line 1 column 12".
std::expected<MetadataJson, std::string> parse_metadata_json(std::string_view text);

// Readers of the shapes used by the metadata; errors name the path.
std::expected<uint32_t, std::string> json_u32(const MetadataJson& value, std::string_view path);
std::expected<std::string_view, std::string> json_string(const MetadataJson& value, std::string_view path);
std::expected<const MetadataJson*, std::string> json_required(const MetadataJson& object, std::string_view name,
                                                              std::string_view path);

}  // namespace wkz::tokenizers
