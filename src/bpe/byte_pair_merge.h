// Classic byte-pair merge: start from single bytes and repeatedly merge the
// adjacent pair whose concatenation has the lowest rank (leftmost among equal
// ranks) until no adjacent pair is a token. Pieces of up to 128 bytes merge on
// fixed slot arrays, up to 2048 bytes by the linear scan over a part list;
// longer ones in the heap phase, which merges in the same order without the
// quadratic rescans. A piece above 128 bytes that repeats one short unit (a
// run of one character) merges in bulk steps over its repetitions instead
// (periodic_merge.h), with the same result.
#pragma once

#include <string_view>
#include <vector>

#include "bpe/rank_map.h"

namespace wkz::bpe {

inline constexpr size_t kClassicLinearLimit = 2048;

// Appends the piece's ids. Returns false, appending nothing, when some byte
// of the piece has no rank (a vocabulary without all single bytes).
bool classic_bpe_encode(std::string_view piece, const RankMap& ranks, std::vector<Rank>& out);
bool classic_bpe_encode(std::string_view piece, const ByteRanks& ranks, std::vector<Rank>& out);

// The part starts after merging: 0 = s0 < s1 < ... < sk = n.
std::vector<size_t> classic_bpe_boundaries(std::string_view piece, const RankMap& ranks);
std::vector<size_t> classic_bpe_boundaries(std::string_view piece, const ByteRanks& ranks);

}  // namespace wkz::bpe
