// Whole characters as the starting parts of a merge.
//
// Byte-pair merging starts from single bytes, yet in most pieces of CJK or
// other non-Latin text every character first becomes its own token and only
// then merges with its neighbours. Where that order is certain, merging can
// start from the characters and give the same ids with a third of the parts
// and lookups. It is certain for a piece when:
//   - every character of two or three bytes is a token its own bytes merge
//     into (its "completion rank" K is the highest rank of those merges);
//   - no token that would join part of such a character with a neighbour
//     (a token starting inside it or ending inside it), nor a token of whole
//     characters starting or ending with it, has a rank below its K, for
//     the neighbours it actually has.
// Why that suffices: while a character is unfinished, one of its own pairs
// is pending at a rank <= K. Merging always takes the lowest pending rank,
// so nothing ranked above K can merge across its edges before it is whole,
// and nothing ranked below K can, by the second condition. Merges between
// finished parts happen in the same order as when every character starts
// whole: any pair the unfinished character would have formed ranks above K,
// above every merge that takes place while it is unfinished.
//
// The second condition is kept per character as two 256-bit masks: the
// bytes that may follow it (a lead byte or an ASCII byte) and the bytes that
// may precede it (a last byte) for which some such token ranks below K.
// Characters of four bytes, and characters that are no token, are not atoms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "bpe/rank_map.h"

namespace wkz::bpe {

class CharAtoms {
 public:
  CharAtoms() = default;
  static CharAtoms build(const ByteRanks& encoder, const RankMap& ranks);

  // Splits `piece` into atoms (ASCII bytes and atom characters), writing each
  // atom's start offset and id, and `starts[count] = piece.size()`. Returns
  // the count, or 0 when a character is not an atom, an edge is at risk, the
  // piece is not well-formed UTF-8 or it has more than `max` atoms.
  size_t split(std::string_view piece, uint16_t* starts, Rank* ids, size_t max) const;

  size_t atom_count() const { return entries_.size() - 1; }

  // False when no token is the two atoms of these ids together (a small
  // filter that stays in cache: most neighbouring characters are no token).
  bool pair_may_be_token(Rank a, Rank b) const {
    const uint32_t bit = pair_bit(a, b);
    return (pair_filter_[bit >> 6] >> (bit & 63)) & 1;
  }

 private:
  struct Entry {
    Rank id = kNoRank;
    uint64_t follows[4] = {};   // bytes after the character that are at risk
    uint64_t precedes[4] = {};  // last bytes before it that are at risk
  };
  static bool test(const uint64_t* mask, uint8_t b) { return (mask[b >> 6] >> (b & 63)) & 1; }
  static constexpr unsigned kPairFilterBits = 19;  // 64 KiB
  static uint32_t pair_bit(Rank a, Rank b) {
    return static_cast<uint32_t>(((uint64_t{a} << 32 | b) * 0x9E3779B97F4A7C15ull) >> (64 - kPairFilterBits));
  }

  // One bit per code point below U+10000: an atom. Most characters of a
  // piece that cannot start from atoms fail here, in 8 KiB that stay in cache.
  std::vector<uint64_t> is_atom_;
  std::vector<uint16_t> index_;  // by code point below U+10000; 0: no atom
  std::vector<Entry> entries_;   // entries_[0] unused
  Rank ascii_[128] = {};
  std::vector<uint64_t> pair_filter_;
};

}  // namespace wkz::bpe
