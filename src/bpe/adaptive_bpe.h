// Adaptive BPE: the classic merge rule, starting with the cheap linear scan
// and switching to a bitfield of part starts plus a min-heap of pending pairs
// once the list removals have shifted more than 4 x (n + 1) entries. Both
// phases merge what the linear strategy would merge, so the result equals it
// for any piece length, while long pieces stay O(n log n). Pieces that repeat
// one short unit take the bulk steps of periodic_merge.h first.
#pragma once

#include <string_view>
#include <vector>

#include "bpe/rank_map.h"

namespace wkz::bpe {

// Appends the piece's ids. Returns false, appending nothing, when some byte
// of the piece has no rank.
bool adaptive_bpe_encode(std::string_view piece, const RankMap& ranks, std::vector<Rank>& out);
bool adaptive_bpe_encode(std::string_view piece, const ByteRanks& ranks, std::vector<Rank>& out);

}  // namespace wkz::bpe
