/*
 * Finds special spellings in text by walking a byte trie stored in flat arrays. build() grows a
 * trie of pointers, numbers its nodes breadth-first and writes each node's edges as one contiguous
 * range, which child() searches during find(). The root is node 0 and no edge leads to it, so 0
 * also serves as "no transition".
 */
#include "tokenizers/special_matcher.h"

#include <algorithm>
#include <map>
#include <memory>

namespace wkz::tokenizers {

std::string_view bare_special_name(std::string_view spelling) {
  // The length test stops the two markers from sharing a character: "<|>" passes both other tests
  // but stays its own name.
  if (spelling.size() >= 4 && spelling.starts_with("<|") && spelling.ends_with("|>")) {
    return spelling.substr(2, spelling.size() - 4);
  }
  return spelling;
}

StatusOr<SpecialMatcher> SpecialMatcher::build(std::span<const std::string> spellings) {
  if (spellings.empty() || std::any_of(spellings.begin(), spellings.end(), [](const auto& s) { return s.empty(); })) {
    return invalid_argument("special-token matcher requires non-empty spellings");
  }
  // Build a pointer trie first, then flatten it into sorted edge arrays.
  struct Node {
    // The ordered map yields edges sorted by byte, which the binary search in child() depends on.
    std::map<uint8_t, std::unique_ptr<Node>> next;
    bool terminal = false;
  };
  Node root;
  for (const std::string& spelling : spellings) {
    Node* node = &root;
    for (char c : spelling) {
      auto& slot = node->next[static_cast<uint8_t>(c)];
      if (!slot) slot = std::make_unique<Node>();
      node = slot.get();
    }
    if (node->terminal) return invalid_argument("special-token matcher contains duplicate spellings");
    node->terminal = true;
  }

  SpecialMatcher matcher;
  matcher.pattern_count_ = spellings.size();
  std::vector<const Node*> order{&root};
  // The list grows while it is walked, so it is indexed; an iterator could be invalidated by
  // push_back.
  for (size_t i = 0; i < order.size(); ++i) {
    for (const auto& [byte, next] : order[i]->next) order.push_back(next.get());
  }
  // Nodes are numbered in breadth-first order; children of node i follow in
  // the order they were appended above, which is the same walk.
  matcher.first_edge_.reserve(order.size() + 1);
  matcher.terminal_.reserve(order.size());
  // For "ab" and "ac" the nodes are root 0, a 1, b 2 and c 3, with first_edge_ 0, 1, 3, 3, 3; the
  // final entry closes the last node's range.
  uint32_t next_id = 1;
  for (const Node* node : order) {
    matcher.first_edge_.push_back(static_cast<uint32_t>(matcher.edges_.size()));
    matcher.terminal_.push_back(node->terminal);
    for (const auto& [byte, next] : node->next) matcher.edges_.push_back(Edge{byte, next_id++});
  }
  matcher.first_edge_.push_back(static_cast<uint32_t>(matcher.edges_.size()));
  for (const auto& [byte, next] : root.next) matcher.first_byte_[byte] = true;
  return matcher;
}

uint32_t SpecialMatcher::child(uint32_t node, uint8_t byte) const {
  const Edge* begin = edges_.data() + first_edge_[node];
  const Edge* end = edges_.data() + first_edge_[node + 1];
  const Edge* it = std::lower_bound(begin, end, byte, [](const Edge& e, uint8_t b) { return e.byte < b; });
  return it != end && it->byte == byte ? it->target : 0;
}

std::optional<SpecialMatcher::Match> SpecialMatcher::find(std::string_view text, size_t from) const {
  for (size_t start = from; start < text.size(); ++start) {
    if (!first_byte_[static_cast<uint8_t>(text[start])]) continue;
    uint32_t node = 0;
    size_t best_end = 0;
    for (size_t i = start; i < text.size(); ++i) {
      node = child(node, static_cast<uint8_t>(text[i]));
      if (node == 0) break;
      // Later hits overwrite earlier ones, so the longest spelling wins; 0 can mean "none" because
      // a match ends at 1 or later.
      if (terminal_[node]) best_end = i + 1;
    }
    if (best_end != 0) return Match{start, best_end};
  }
  return std::nullopt;
}

}  // namespace wkz::tokenizers
