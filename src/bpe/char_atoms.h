// Whole characters as starting parts of a merge.
//
// Byte-pair merging starts from single bytes, yet in most pieces of CJK and
// other non-Latin text a character first becomes its own token and only then
// merges with its neighbours. Where that order is certain, the merge can
// start from that character whole and give the same ids with fewer parts
// and lookups. It is certain for a character (an "atom" at that place) when:
//   - it has two to four bytes and is a token its own bytes merge into
//     when they merge on their own; its "completion rank" K is the highest
//     rank of those merges;
//   - no token joining part of it with the byte before or after it, and no
//     token starting with it whole and going on past it, or ending with it
//     whole after something, ranks at or below K, for the bytes actually
//     next to it in the piece.
// Why that suffices: while an atom is unfinished one of its own pairs is
// pending at a rank <= K, and merging always takes the lowest pending rank,
// so nothing merges across its edges before it is whole: a merge there
// would need a token ranked below K, which the second condition rules out.
// Every merge that happens while it is unfinished ranks below K, below any
// pair it forms whole, so starting with it whole changes no merge's turn.
// The condition looks only at the atom and the bytes around it, so each
// character is decided on its own; the others start as single bytes.
//
// The second condition is kept per character as two masks of bits, of the
// bytes after it and before it next to which some such token ranks <= K.
// Characters that are no token start as bytes, and so do those of four
// bytes outside U+1F000..U+1FFFF (the pictographs and symbols, emoji among
// them, that most vocabularies hold as tokens).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "bpe/rank_map.h"
#include "core/warm_lines.h"

namespace wkz::bpe {

class CharAtoms {
 public:
  CharAtoms() = default;
  static CharAtoms build(const ByteRanks& encoder, const RankMap& ranks);

  // Splits `piece` into the parts a merge starts from (atoms, and single
  // bytes elsewhere), writing each part's start offset and id, and
  // `starts[count] = piece.size()`. Returns the count, or 0 when no
  // character is an atom or there would be more than `max` parts.
  size_t split(std::string_view piece, uint16_t* starts, Rank* ids, size_t max) const;

  // False when no token is the two parts of these ids together, each a single
  // byte or an atom (a small filter that stays in cache: most neighbouring
  // characters are no token).
  bool pair_may_be_token(Rank a, Rank b) const { return pair_filter_.may_hold(a, b); }

  // False when no token holds the two atom characters of these ids next to
  // each other. Then no merge joins across them: every merge makes a token,
  // and one joining the part that ends with the first character to the part
  // that starts with the second would hold both. The parts on either side
  // merge on their own to the same ids.
  bool may_join(Rank a, Rank b) const { return join_filter_.may_hold(a, b); }

  // Reads through (warm_lines) what split and the filters look up at random
  // for every character.
  void warm() const {
    warm_lines(records_.data(), records_.size() * sizeof(uint32_t));
    pair_filter_.warm();
    join_filter_.warm();
  }

 private:
  // The neighbours next to which a character is at risk, one bit per byte
  // value. In well-formed text a character is followed by an ASCII or a
  // lead byte and preceded by an ASCII or a continuation byte; the other
  // bytes (only ill-formed text puts them there) are set in every mask, so
  // that a test is one load and a shift with no case for them.
  using ByteMask = std::array<uint64_t, 4>;
  struct RiskMasks {
    ByteMask follows = {0, 0, ~uint64_t{0}, 0};  // bytes after the character: 80-BF at risk
    ByteMask precedes = {0, 0, 0, ~uint64_t{0}};  // last bytes before it: C0-FF at risk
  };
  static bool at_risk(const ByteMask& mask, uint8_t b) { return (mask[b >> 6] >> (b & 63)) & 1; }

  // An atom's record: its id in the low kIdBits, then the classes of its
  // follows and precedes masks (kClassBits each). A vocabulary has a few
  // thousand atoms but at most about 60 distinct masks of either kind, so
  // a 32-bit record per code point and two tables of 128 masks hold all
  // that split needs, and it reads one line of them a character (a 64-byte
  // entry per atom, found through an index, was 0.3-1 MB of lines read at
  // random on unseen text). A character whose id or mask class does not
  // fit is simply no atom.
  static constexpr unsigned kIdBits = 18;
  static constexpr unsigned kClassBits = 7;
  static constexpr size_t kClasses = size_t{1} << kClassBits;
  static constexpr uint32_t kNoAtom = 0xFFFFFFFFu;  // never a record: its id would be 2^18 - 1
  static_assert(kIdBits + 2 * kClassBits == 32);

  // One bit per hash of a pair of ids: clear means the pair was never added.
  class PairFilter {
   public:
    explicit PairFilter(unsigned bits = 6) : words_(size_t{1} << (bits - 6)), shift_(64 - bits) {}
    void add(Rank a, Rank b) {
      const uint64_t bit = index(a, b);
      words_[bit >> 6] |= uint64_t{1} << (bit & 63);
    }
    bool may_hold(Rank a, Rank b) const {
      const uint64_t bit = index(a, b);
      return (words_[bit >> 6] >> (bit & 63)) & 1;
    }

    void warm() const { warm_lines(words_.data(), words_.size() * sizeof(uint64_t)); }

   private:
    uint64_t index(Rank a, Rank b) const { return ((uint64_t{a} << 32 | b) * 0x9E3779B97F4A7C15ull) >> shift_; }
    std::vector<uint64_t> words_;
    unsigned shift_;
  };

  // By code point below U+10000, then U+1F000..U+1FFFF: the atom's record,
  // or kNoAtom.
  std::vector<uint32_t> records_;
  ByteMask follows_masks_[kClasses] = {};
  ByteMask precedes_masks_[kClasses] = {};
  Rank byte_[256] = {};
  PairFilter pair_filter_;  // 2^19 bits, 64 KiB
  PairFilter join_filter_;  // at most 2^19 bits
};

}  // namespace wkz::bpe
