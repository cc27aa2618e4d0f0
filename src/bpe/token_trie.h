// TokenTrie: a byte trie over all tokens of a vocabulary, flattened into
// arrays. It answers the one question the backtracking encoder asks at every
// step: the longest token that is a prefix of the remaining text (what a
// leftmost-longest multi-pattern matcher gives when every single byte is a
// token, so a match always starts at the current position).
//
// The first two levels are direct-indexed: a table of 65,536 nodes by the
// first two bytes skips the two widest child searches (a node of the first
// level has up to 256 children). Below them a node's children are
// consecutive nodes, each holding the byte that leads to it; the same bytes
// are also kept apart in labels_, one per node, so that a step down compares
// all of a node's children's bytes at once and then reads the child found.
#pragma once

#include <bit>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/huge_pages.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace wkz::bpe {

class TokenTrie {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  struct Match {
    uint32_t token;   // kNone when no token is a prefix
    uint32_t length;  // its length in bytes
  };

  // tokens[i] is the token with id i; duplicate byte strings keep the first id.
  explicit TokenTrie(const std::vector<std::string_view>& tokens);
  TokenTrie() : TokenTrie(std::vector<std::string_view>{}) {}

  // The longest token that is a prefix of [s, s + n).
  Match longest_match(const uint8_t* s, size_t n) const {
    if (n == 0) return {kNone, 0};
    Match best{root_token_[s[0]], 1};
    if (n == 1) return best;
    uint32_t node = level2_[(size_t{s[0]} << 8) | s[1]];
    size_t i = 1;
    while (node != kNone) {
      const Node& nd = nodes_[node];
      if (nd.token != kNone) best = {nd.token, static_cast<uint32_t>(i + 1)};
      if (++i >= n) break;
      node = child(nd, s[i]);
    }
    return best;
  }
  // The id of the longest token that is a prefix of [s, s + n), or kNone.
  uint32_t longest_prefix(const uint8_t* s, size_t n) const { return longest_match(s, n).token; }
  // The id of the token equal to [s, s + n), or kNone.
  uint32_t find(const uint8_t* s, size_t n) const;

 private:
  struct Node {
    uint32_t token = kNone;
    uint32_t first = 0;  // index of the first child; the children follow it
    uint16_t count = 0;  // number of children
    uint8_t label = 0;   // the byte leading here from the parent
  };
  uint32_t child(const Node& nd, uint8_t b) const {
#ifdef __SSE2__
    // The labels compared sixteen at a time, for nearly every node in one
    // compare and no branch: where the child sits among its siblings is
    // random, and a scan stopping at it mispredicts its exit, which on long
    // pieces of random letters cost a fifth of the walk. labels_ has room
    // past its end.
    const __m128i want = _mm_set1_epi8(static_cast<char>(b));
    if (nd.count <= 16) {
      const __m128i got = _mm_loadu_si128(reinterpret_cast<const __m128i*>(labels_.data() + nd.first));
      const uint32_t hits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(got, want))) &
                            ((uint32_t{1} << nd.count) - 1);
      return hits ? nd.first + static_cast<uint32_t>(std::countr_zero(hits)) : kNone;
    }
    for (uint32_t k = 0; k < nd.count; k += 16) {
      const __m128i got = _mm_loadu_si128(reinterpret_cast<const __m128i*>(labels_.data() + nd.first + k));
      const uint32_t hits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(got, want)));
      if (hits) {
        const uint32_t at = k + static_cast<uint32_t>(std::countr_zero(hits));
        return at < nd.count ? nd.first + at : kNone;
      }
    }
    return kNone;
#else
    const Node* kids = nodes_.data() + nd.first;
    if (nd.count <= 8) {
      for (uint32_t k = 0; k < nd.count; ++k) {
        if (kids[k].label == b) return nd.first + k;
      }
      return kNone;
    }
    uint32_t lo = 0, hi = nd.count;
    while (lo < hi) {
      uint32_t mid = (lo + hi) / 2;
      if (kids[mid].label < b) lo = mid + 1;
      else hi = mid;
    }
    return (lo < nd.count && kids[lo].label == b) ? nd.first + lo : kNone;
#endif
  }

  uint32_t root_[256];
  uint32_t root_token_[256];      // the token of each first-level node, or kNone
  std::vector<uint32_t> level2_;  // 65,536 second-level nodes by b0 * 256 + b1, or kNone
  std::vector<Node, TableAllocator<Node>> nodes_;  // on huge pages, as read at random
  std::vector<uint8_t> labels_;  // nodes_[i].label, then 16 bytes of room
};

}  // namespace wkz::bpe
