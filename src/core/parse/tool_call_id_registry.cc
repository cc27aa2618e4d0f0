/*
 * Hands out tool-call ids, keeping a given one where it can and otherwise building one from the
 * tool name and counter_. Both paths check the seed and issued ids and record what they return.
 */
#include "core/parse/tool_call_id_registry.h"

#include <utility>

namespace wkz {

ToolCallIdRegistry::ToolCallIdRegistry(boost::unordered_flat_set<std::string> seed_ids, uint64_t seed_counter)
    : seed_ids_(std::move(seed_ids)), seed_counter_(seed_counter), counter_(seed_counter) {}

std::string ToolCallIdRegistry::unique_id(std::string_view tool_name, std::optional<std::string_view> given_id) {
  if (given_id && has_non_white_space(*given_id)) {
    std::string id(*given_id);
    if (!in_use(id)) {
      issued_.insert(id);
      ++counter_;
      return id;
    }
  }
  std::string_view base = tool_name.empty() ? std::string_view("unknown") : tool_name;
  // With counter_ at 2 and functions.search:2 already in use, the tool search gets
  // functions.search:3.
  while (true) {
    std::string id;
    id.reserve(base.size() + 32);
    id.append("functions.").append(base).push_back(':');
    id.append(std::to_string(counter_));
    ++counter_;
    if (!in_use(id)) {
      issued_.insert(id);
      return id;
    }
  }
}

void ToolCallIdRegistry::reset() noexcept {
  issued_.clear();
  counter_ = seed_counter_;
}

}  // namespace wkz
