#include "bpe/token_trie.h"

#include <algorithm>
#include <numeric>

namespace wkz::bpe {

TokenTrie::TokenTrie(const std::vector<std::string_view>& tokens) {
  std::fill_n(root_, 256, kNone);
  std::fill_n(root_token_, 256, kNone);
  // Sort ids by bytes; a node's subtree is then a contiguous range, built
  // breadth-first so that every node's children sit next to each other.
  std::vector<uint32_t> order(tokens.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return tokens[a] < tokens[b]; });
  order.erase(std::remove_if(order.begin(), order.end(), [&](uint32_t id) { return tokens[id].empty(); }),
              order.end());

  struct Pending {
    uint32_t node;  // node to fill
    size_t lo, hi;  // range of `order` whose tokens share the node's prefix
    size_t depth;   // prefix length
  };
  std::vector<Pending> queue;
  // Root children: group by first byte.
  for (size_t lo = 0; lo < order.size();) {
    uint8_t b = static_cast<uint8_t>(tokens[order[lo]][0]);
    size_t hi = lo;
    while (hi < order.size() && static_cast<uint8_t>(tokens[order[hi]][0]) == b) ++hi;
    uint32_t node = static_cast<uint32_t>(nodes_.size());
    nodes_.push_back({});
    nodes_[node].label = b;
    root_[b] = node;
    queue.push_back({node, lo, hi, 1});
    lo = hi;
  }
  for (size_t q = 0; q < queue.size(); ++q) {
    Pending pd = queue[q];
    size_t lo = pd.lo;
    // Tokens ending exactly here sort first; equal strings keep the first id.
    uint32_t token = kNone;
    while (lo < pd.hi && tokens[order[lo]].size() == pd.depth) {
      if (token == kNone || order[lo] < token) token = order[lo];
      ++lo;
    }
    nodes_[pd.node].token = token;
    nodes_[pd.node].first = static_cast<uint32_t>(nodes_.size());
    uint32_t count = 0;
    for (size_t a = lo; a < pd.hi;) {
      uint8_t b = static_cast<uint8_t>(tokens[order[a]][pd.depth]);
      size_t e = a;
      while (e < pd.hi && static_cast<uint8_t>(tokens[order[e]][pd.depth]) == b) ++e;
      uint32_t node = static_cast<uint32_t>(nodes_.size());
      nodes_.push_back({});
      nodes_[node].label = b;
      queue.push_back({node, a, e, pd.depth + 1});
      ++count;
      a = e;
    }
    nodes_[pd.node].count = static_cast<uint16_t>(count);
  }
  labels_.reserve(nodes_.size() + 16);
  for (const Node& nd : nodes_) labels_.push_back(nd.label);
  labels_.resize(nodes_.size() + 16, 0);
  level2_.assign(size_t{1} << 16, kNone);
  for (int b0 = 0; b0 < 256; ++b0) {
    const uint32_t node = root_[b0];
    root_token_[b0] = node == kNone ? kNone : nodes_[node].token;
    if (node == kNone) continue;
    const Node& nd = nodes_[node];
    for (uint32_t k = 0; k < nd.count; ++k) level2_[(size_t(b0) << 8) | nodes_[nd.first + k].label] = nd.first + k;
  }
}

uint32_t TokenTrie::find(const uint8_t* s, size_t n) const {
  if (n == 0) return kNone;
  uint32_t node = root_[s[0]];
  for (size_t i = 1; i < n && node != kNone; ++i) node = child(nodes_[node], s[i]);
  return node == kNone ? kNone : nodes_[node].token;
}

}  // namespace wkz::bpe
