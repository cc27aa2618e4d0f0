#include "bpe/adaptive_bpe.h"

#include "bpe/byte_pair_merge.h"
#include "bpe/merge_parts.h"
#include "bpe/periodic_merge.h"
#include "bpe/rank_source.h"

namespace wkz::bpe {
namespace {

using namespace merge_detail;
constexpr size_t kNpos = static_cast<size_t>(-1);

template <class Src>
bool encode_impl(std::string_view piece, const Src& src, std::vector<Rank>& out) {
  if (const std::optional<bool> settled = merge_short_or_periodic(piece, src, out)) return *settled;
  const size_t n = piece.size();
  Scratch& s = thread_scratch();
  size_t i = init_parts(piece, src, s.parts);
  // A long piece would spend its whole shifting budget on its first few
  // merges, each moving the rest of the part list.
  if (n > kClassicLinearLimit && i != kNpos) {
    merge_heap(piece, src, s.parts, s);
    return emit_starts(piece, src, s.starts, out);
  }
  const uint64_t budget = 4 * (uint64_t{n} + 1);
  uint64_t shifted = 0;
  while (i != kNpos) {
    shifted += s.parts.size() - i - 2;
    if (shifted > budget) {
      // The removal that crossed the budget is still made by the heap phase:
      // it starts from the list before it, so the merge order is unchanged.
      merge_heap(piece, src, s.parts, s);
      return emit_starts(piece, src, s.starts, out);
    }
    i = merge_linear(piece, src, s.parts, i);
  }
  return emit_parts(piece, src, s.parts, out);
}

}  // namespace

bool adaptive_bpe_encode(std::string_view piece, const RankMap& ranks, std::vector<Rank>& out) {
  return encode_impl(piece, RankMapSource{ranks}, out);
}
bool adaptive_bpe_encode(std::string_view piece, const ByteRanks& ranks, std::vector<Rank>& out) {
  return encode_impl(piece, EncoderSource{ranks}, out);
}

}  // namespace wkz::bpe
