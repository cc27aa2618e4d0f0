// TokenTrie: a byte trie over all tokens of a vocabulary, flattened into
// arrays. It answers the one question the backtracking encoder asks at every
// step: the longest token that is a prefix of the remaining text (what a
// leftmost-longest multi-pattern matcher gives when every single byte is a
// token, so a match always starts at the current position).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace wkz::bpe {

class TokenTrie {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  // tokens[i] is the token with id i; duplicate byte strings keep the first id.
  explicit TokenTrie(const std::vector<std::string_view>& tokens);
  TokenTrie() = default;

  // The id of the longest token that is a prefix of [s, s + n), or kNone.
  uint32_t longest_prefix(const uint8_t* s, size_t n) const {
    uint32_t best = kNone;
    if (n == 0) return best;
    uint32_t node = root_[s[0]];
    size_t i = 0;
    while (node != kNone) {
      const Node& nd = nodes_[node];
      if (nd.token != kNone) best = nd.token;
      if (++i >= n) break;
      node = child(nd, s[i]);
    }
    return best;
  }
  // The id of the token equal to [s, s + n), or kNone.
  uint32_t find(const uint8_t* s, size_t n) const;

 private:
  struct Node {
    uint32_t token = kNone;
    uint32_t first = 0;  // index of the first child in labels_/children_
    uint32_t count = 0;  // number of children
  };
  uint32_t child(const Node& nd, uint8_t b) const {
    const uint8_t* lab = labels_.data() + nd.first;
    uint32_t lo = 0, hi = nd.count;
    if (hi <= 8) {
      for (uint32_t k = 0; k < hi; ++k) {
        if (lab[k] == b) return children_[nd.first + k];
      }
      return kNone;
    }
    while (lo < hi) {
      uint32_t mid = (lo + hi) / 2;
      if (lab[mid] < b) lo = mid + 1;
      else hi = mid;
    }
    return (lo < nd.count && lab[lo] == b) ? children_[nd.first + lo] : kNone;
  }

  uint32_t root_[256];
  std::vector<Node> nodes_;
  std::vector<uint8_t> labels_;
  std::vector<uint32_t> children_;
};

}  // namespace wkz::bpe
