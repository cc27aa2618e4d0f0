// Leftmost-longest literal matcher over special-token spellings, and the
// bare-name rule shared by the fixed-configuration and Kimi tokenizers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

namespace wkz::tokenizers {

// "<|im_end|>" -> "im_end"; "<||>" -> ""; any other spelling is its own name.
std::string_view bare_special_name(std::string_view spelling);

class SpecialMatcher {
 public:
  struct Match {
    size_t start;
    size_t end;
  };

  // Fails with INVALID_ARGUMENT "special-token matcher requires non-empty
  // spellings" (empty list or an empty spelling) or "special-token matcher
  // contains duplicate spellings".
  static StatusOr<SpecialMatcher> build(std::span<const std::string> spellings);

  // The leftmost match at or after `from`; among matches starting there, the
  // longest spelling.
  std::optional<Match> find(std::string_view text, size_t from) const;

  size_t pattern_count() const { return pattern_count_; }

 private:
  // A byte trie: node i has its transitions in edges_[first_edge_[i] ..
  // first_edge_[i + 1]) sorted by byte; `terminal_` marks nodes that end a spelling.
  struct Edge {
    uint8_t byte;
    uint32_t target;
  };
  uint32_t child(uint32_t node, uint8_t byte) const;

  std::vector<uint32_t> first_edge_;
  std::vector<Edge> edges_;
  std::vector<bool> terminal_;
  bool first_byte_[256] = {};
  size_t pattern_count_ = 0;
};

}  // namespace wkz::tokenizers
