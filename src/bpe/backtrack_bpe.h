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
#include "core/huge_pages.h"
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
  uint32_t prefix_token(uint32_t id) const { return info_[id].prefix; }
  std::pair<uint32_t, uint32_t> token_split(uint32_t id) const { return {info_[id].left, info_[id].right}; }
  // "BacktrackBpe(tokens=N)"
  std::string debug_string() const;

 private:
  // The classic merge of a piece repeating one short unit; false (nothing
  // appended) for other pieces or when its result is not what the walk
  // would accept.
  bool encode_periodic(std::string_view piece, std::vector<Rank>& out) const;
  // What the walk and the boundary check read of a token, in one 16-byte
  // record: one cache line per token instead of one per array.
  struct TokenInfo {
    uint32_t len;
    uint32_t prefix;  // the longest proper prefix that is a token, or kNone
    uint32_t left;    // the pair merging into this token; both the token's
    uint32_t right;   // own id when no pair does (single bytes)
  };
  uint32_t token_len(uint32_t id) const { return info_[id].len; }
  std::string_view token(uint32_t id) const {
    return std::string_view(bytes_).substr(offsets_[id], offsets_[id + 1] - offsets_[id]);
  }
  // Two bits of one 64-bit word per pair in pair_merge_; a pair missing
  // either bit merges into no token. Nearly every pair the boundary check
  // asks about merges into none, and the filter (512 KB for a vocabulary
  // of 200,000 tokens) stays in cache where the map would not.
  static uint64_t pair_hash(uint32_t left, uint32_t right) {
    return ((uint64_t{left} << 32) | right) * 0x9E3779B97F4A7C15ull;
  }
  uint64_t pair_bits(uint64_t h) const { return (uint64_t{1} << ((h >> 20) & 63)) | (uint64_t{1} << ((h >> 26) & 63)); }
  size_t pair_word(uint64_t h) const { return h >> pair_shift_; }
  uint32_t pair_merge(uint32_t left, uint32_t right) const {
    if ((left | right) < kSmallIds) return small_pair_merge_[left * kSmallIds + right];
    const uint64_t h = pair_hash(left, right);
    const uint64_t bits = pair_bits(h);
    if ((pair_filter_[pair_word(h)] & bits) != bits) return kNone;
    auto it = pair_merge_.find((uint64_t{left} << 32) | right);
    return it == pair_merge_.end() ? kNone : it->second;
  }

  std::string bytes_;                 // every token's bytes, concatenated in id order
  std::vector<uint32_t> offsets_;     // token count + 1
  std::vector<Rank> ranks_;           // id -> rank
  TokenTrie trie_;
  // The walk's tables, read at random: on huge pages (TableAllocator).
  std::vector<TokenInfo, TableAllocator<TokenInfo>> info_;
  boost::unordered_flat_map<uint64_t, uint32_t, boost::hash<uint64_t>, std::equal_to<uint64_t>,
                            TableAllocator<std::pair<const uint64_t, uint32_t>>>
      pair_merge_;
  // The merges of two tokens among the first kSmallIds (the single bytes of
  // a byte-level vocabulary, where every boundary check ends), by index.
  static constexpr uint32_t kSmallIds = 256;
  std::vector<uint32_t> small_pair_merge_;  // kSmallIds^2, kNone where no merge
  std::vector<uint64_t> pair_filter_;  // a power of two of words
  unsigned pair_shift_ = 64;           // 64 - log2(words)
  bool agrees_with_merging_ = true;
};

}  // namespace wkz::bpe
