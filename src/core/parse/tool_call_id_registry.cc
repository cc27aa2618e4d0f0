#include "core/parse/tool_call_id_registry.h"

#include <utility>

namespace wkz {
namespace {

// The 25 White_Space code points (stable since Unicode 6.3). The core sits below
// the Unicode tables, and the set is too small to need them.
bool is_white_space_code_point(char32_t cp) {
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

bool has_non_white_space(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      if (!is_white_space_code_point(lead)) return true;
      ++i;
      continue;
    }
    // Every White_Space character above ASCII is two or three bytes long.
    size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (len == 0 || len == 4 || i + len > text.size()) return true;
    char32_t cp = lead & (len == 2 ? 0x1F : 0x0F);
    for (size_t k = 1; k < len; ++k) {
      auto cont = static_cast<unsigned char>(text[i + k]);
      if ((cont & 0xC0) != 0x80) return true;
      cp = (cp << 6) | (cont & 0x3F);
    }
    if (!is_white_space_code_point(cp)) return true;
    i += len;
  }
  return false;
}

ToolCallIdRegistry::ToolCallIdRegistry(boost::unordered_flat_set<std::string> seed_ids, uint64_t seed_counter)
    : seed_ids_(std::move(seed_ids)), seed_counter_(seed_counter), ids_(seed_ids_), counter_(seed_counter) {}

std::string ToolCallIdRegistry::unique_id(std::string_view tool_name, std::optional<std::string_view> given_id) {
  if (given_id && has_non_white_space(*given_id)) {
    std::string id(*given_id);
    if (!ids_.contains(id)) {
      ids_.insert(id);
      ++counter_;
      return id;
    }
  }
  std::string_view base = tool_name.empty() ? std::string_view("unknown") : tool_name;
  while (true) {
    std::string id;
    id.reserve(base.size() + 32);
    id.append("functions.").append(base).push_back(':');
    id.append(std::to_string(counter_));
    ++counter_;
    if (ids_.insert(id).second) return id;
  }
}

void ToolCallIdRegistry::reset() {
  ids_ = seed_ids_;
  counter_ = seed_counter_;
}

}  // namespace wkz
