#include "bpe/byte_pair_merge.h"

#include "bpe/merge_parts.h"
#include "bpe/periodic_merge.h"
#include "bpe/rank_source.h"

namespace wkz::bpe {
namespace merge_detail {

namespace {

// One loop, compiled three times for the widest unsigned minimum each
// processor has. The choice is made on the first call rather than through
// target_clones: an ifunc resolver runs while the dynamic loader is still
// relocating, before sanitizer and coverage runtimes exist, and crashes
// instrumented builds.
[[gnu::always_inline]] inline Rank lowest_key_loop(const Rank* key, size_t width) {
  constexpr size_t kChunk = 16;
  Rank low = kNoRank;
  for (size_t c = 0; c < width; c += kChunk) {
    for (size_t j = 0; j < kChunk; ++j) low = std::min(low, key[c + j]);
  }
  return low;
}

[[gnu::target("avx2")]] Rank lowest_key_avx2(const Rank* key, size_t width) { return lowest_key_loop(key, width); }
[[gnu::target("sse4.1")]] Rank lowest_key_sse41(const Rank* key, size_t width) { return lowest_key_loop(key, width); }
Rank lowest_key_plain(const Rank* key, size_t width) { return lowest_key_loop(key, width); }

using LowestKey = Rank (*)(const Rank*, size_t);

LowestKey pick_lowest_key() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return lowest_key_avx2;
  if (__builtin_cpu_supports("sse4.1")) return lowest_key_sse41;
  return lowest_key_plain;
}

}  // namespace

bool have_avx2_bmi2() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("bmi2") != 0;
  }();
  return yes;
}

Rank lowest_key(const Rank* key, size_t width) {
  static const LowestKey chosen = pick_lowest_key();
  return chosen(key, width);
}

Scratch& thread_scratch() {
  thread_local Scratch scratch;
  return scratch;
}

}  // namespace merge_detail

namespace {

using namespace merge_detail;
constexpr size_t kNpos = static_cast<size_t>(-1);

// Leaves the final part starts either in s.parts (linear) or in s.starts
// (heap); returns true for the heap form.
template <class Src>
bool merge_classic(std::string_view piece, const Src& src, Scratch& s) {
  size_t i = init_parts(piece, src, s.parts);
  if (piece.size() > kClassicLinearLimit) {
    if (i == kNpos) return false;
    merge_heap(piece, src, s.parts, s);
    return true;
  }
  while (i != kNpos) i = merge_linear(piece, src, s.parts, i);
  return false;
}

template <class Src>
bool encode_impl(std::string_view piece, const Src& src, std::vector<Rank>& out) {
  if (const std::optional<bool> settled = merge_short_or_periodic(piece, src, out)) return *settled;
  Scratch& s = thread_scratch();
  if (merge_classic(piece, src, s)) return emit_starts(piece, src, s.starts, out);
  return emit_parts(piece, src, s.parts, out);
}

template <class Src>
std::vector<size_t> boundaries_impl(std::string_view piece, const Src& src) {
  std::vector<size_t> out;
  if (piece.empty()) return {0};
  Scratch& s = thread_scratch();
  if (merge_classic(piece, src, s)) {
    for (size_t b = s.starts.next_set(0); b != BitField::kNone; b = s.starts.next_set(b + 1)) out.push_back(b);
  } else {
    for (const Part& p : s.parts) out.push_back(p.start);
  }
  return out;
}

}  // namespace

bool classic_bpe_encode(std::string_view piece, const RankMap& ranks, std::vector<Rank>& out) {
  return encode_impl(piece, RankMapSource{ranks}, out);
}
bool classic_bpe_encode(std::string_view piece, const ByteRanks& ranks, std::vector<Rank>& out) {
  return encode_impl(piece, EncoderSource{ranks}, out);
}
std::vector<size_t> classic_bpe_boundaries(std::string_view piece, const RankMap& ranks) {
  return boundaries_impl(piece, RankMapSource{ranks});
}
std::vector<size_t> classic_bpe_boundaries(std::string_view piece, const ByteRanks& ranks) {
  return boundaries_impl(piece, EncoderSource{ranks});
}

}  // namespace wkz::bpe
