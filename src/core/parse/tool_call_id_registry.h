// ToolCallIdRegistry: gives every completed tool call of a parse session a
// tool-call id unique within the conversation. The render layer seeds it from the
// conversation and applies unique_id to the InvokeTool of each Complete update.
#pragma once

#include <boost/unordered/unordered_flat_set.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/white_space.h"  // has_non_white_space: which given ids count

namespace wkz {

class ToolCallIdRegistry {
 public:
  ToolCallIdRegistry() = default;
  // seed_ids: the non-blank tool-call ids the conversation already uses;
  // seed_counter: the number of its messages whose content is a tool call.
  ToolCallIdRegistry(boost::unordered_flat_set<std::string> seed_ids, uint64_t seed_counter);

  // A given id holding some non-White_Space character and not yet in use is kept
  // unchanged (not trimmed). Otherwise "functions.<name or unknown>:<counter>",
  // trying successive counters until unused. The counter advances once for
  // every id kept and every id tried.
  std::string unique_id(std::string_view tool_name, std::optional<std::string_view> given_id);

  // Forgets every id handed out since seeding. Allocates nothing, so a parse
  // session can reset while it unwinds from a failed allocation.
  void reset() noexcept;

  // The ids handed out since seeding; the ids in use are these and the seed's.
  const boost::unordered_flat_set<std::string>& issued_ids() const { return issued_; }
  uint64_t counter() const { return counter_; }
  const boost::unordered_flat_set<std::string>& seed_ids() const { return seed_ids_; }
  uint64_t seed_counter() const { return seed_counter_; }

 private:
  bool in_use(const std::string& id) const { return seed_ids_.contains(id) || issued_.contains(id); }

  boost::unordered_flat_set<std::string> seed_ids_;
  uint64_t seed_counter_ = 0;
  boost::unordered_flat_set<std::string> issued_;
  uint64_t counter_ = 0;
};

}  // namespace wkz
