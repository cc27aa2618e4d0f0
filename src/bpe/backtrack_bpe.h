// BacktrackBpe: encodes a piece without replaying the merges. It walks left to
// right trying the longest token at the current position first, and accepts
// a token only when the position after it is not a known dead end and
// classic BPE would keep the boundary between the previous token and this one
// (can_follow). When nothing fits, the position is marked dead and the walk
// steps back one token. Every position fails at most once: linear in practice.
//
// Ids here are positions in the rank-ordered token list; the encoder maps
// them back to ranks on output, so vocabularies with gaps in their ranks
// encode correctly too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "bpe/rank_map.h"
#include "bpe/token_trie.h"

namespace wkz::bpe {

class BacktrackBpe {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  // tokens: (bytes, rank) in ascending rank order, ranks distinct.
  explicit BacktrackBpe(const std::vector<std::pair<std::string_view, Rank>>& tokens);

  // Appends the ranks of the piece's tokens. Returns false, appending nothing,
  // when no token sequence covers the piece (a byte without a token).
  bool encode(std::string_view piece, std::vector<Rank>& out) const;

  // Whether classic BPE keeps the boundary between tokens `left` and `right`
  // (ids) when they stand next to each other.
  bool can_follow(uint32_t left, uint32_t right) const;

  // Whether every token of two bytes or more is the merge of a pair of
  // lower-ranked tokens that may stand side by side. Only then does the walk
  // give the ids of lowest-rank-first merging on every piece; on a
  // vocabulary holding a token that no merge forms, the walk may emit that
  // token where merging never would.
  bool agrees_with_merging() const { return agrees_with_merging_; }

  size_t token_count() const { return ranks_.size(); }
  uint32_t id_of(std::string_view bytes) const {
    return trie_.find(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  uint32_t prefix_token(uint32_t id) const { return prefix_token_[id]; }
  std::pair<uint32_t, uint32_t> token_split(uint32_t id) const { return token_split_[id]; }
  // "BacktrackBpe(tokens=N)"
  std::string debug_string() const;

 private:
  // The classic merge of a piece repeating one short unit; false (nothing
  // appended) for other pieces or when its result is not what the walk
  // would accept.
  bool encode_periodic(std::string_view piece, std::vector<Rank>& out) const;
  uint32_t token_len(uint32_t id) const { return offsets_[id + 1] - offsets_[id]; }
  std::string_view token(uint32_t id) const {
    return std::string_view(bytes_).substr(offsets_[id], offsets_[id + 1] - offsets_[id]);
  }
  uint32_t pair_merge(uint32_t left, uint32_t right) const {
    if (pair_merge_.empty()) return kNone;
    auto it = pair_merge_.find((uint64_t{left} << 32) | right);
    return it == pair_merge_.end() ? kNone : it->second;
  }

  std::string bytes_;                 // every token's bytes, concatenated in id order
  std::vector<uint32_t> offsets_;     // token count + 1
  std::vector<Rank> ranks_;           // id -> rank
  TokenTrie trie_;
  std::vector<uint32_t> prefix_token_;
  std::vector<std::pair<uint32_t, uint32_t>> token_split_;
  boost::unordered_flat_map<uint64_t, uint32_t> pair_merge_;
  bool agrees_with_merging_ = true;
};

}  // namespace wkz::bpe
