// Classic merge of a long piece that repeats one short unit: a run of one
// character ("-" x N, blanks, tabs, one ideograph x N), "\r\n" x N, with at
// most a few other bytes before and after the repeats (" ----", "====\n").
// Internal to the bpe layer.
//
// The piece is held as a few segments, each one unit of parts repeated: a
// megabyte of "-" starts as one segment, a one-byte part a million times.
// Every repetition of a segment lies inside the periodic body, so its bytes,
// and the ranks of its parts and pairs, are those of the first repetition.
// When the lowest pair of the piece (leftmost among equal ranks) is a pair of
// a segment, merging it in every repetition in one step is what the
// pair-by-pair merge would do next, provided that no pair this creates ranks
// below it: then nothing can merge in between. The bulk step checks exactly
// that, and otherwise merges the one pair alone. A run of one byte thus
// doubles its parts a few times ("-": 1, 2, 4 ... 64 bytes) and is done after
// a few dozen steps instead of a million merges; the result is the same as
// the pair-by-pair merge's by construction.
//
// A vocabulary whose ranks keep defeating the bulk step would need many
// single merges; past a budget the merge gives up and the caller merges the
// piece the ordinary way.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "bpe/rank_map.h"

namespace wkz::bpe::merge_detail {

inline constexpr size_t kMaxPeriod = 32;  // bytes in the repeated unit
inline constexpr size_t kMaxFringe = 16;  // bytes before and after the repeats
inline constexpr size_t kMinPeriodicPiece = 129;

// The periodic body [begin, end): piece[i] == piece[i - period] for
// begin + period <= i < end. period 0: the piece is not of that shape.
struct PeriodicShape {
  size_t period = 0;
  size_t begin = 0;
  size_t end = 0;
};

inline PeriodicShape periodic_shape(std::string_view piece) {
  const size_t n = piece.size();
  constexpr size_t kProbe = 64;
  if (n < kMinPeriodicPiece || n >= (size_t{1} << 31)) return {};
  const char* s = piece.data();
  // A quick refusal for ordinary text: the middle must repeat with a short
  // period.
  const size_t mid = n / 2 - kProbe;
  size_t p = 1;
  while (p <= kMaxPeriod && std::memcmp(s + mid, s + mid + p, kProbe) != 0) ++p;
  if (p > kMaxPeriod) return {};
  size_t end = mid + p;
  while (end < n && s[end] == s[end - p]) ++end;
  size_t begin = mid;
  while (begin > 0 && s[begin - 1] == s[begin - 1 + p]) --begin;
  if (begin > kMaxFringe || n - end > kMaxFringe) return {};
  return {p, begin, end};
}

enum class PeriodicResult { kDone, kMissingRank, kGaveUp };

template <class Src>
class PeriodicMerge {
 public:
  PeriodicMerge(std::string_view piece, const Src& src, PeriodicShape shape)
      : piece_(piece), src_(src), shape_(shape) {}

  // Appends the ids of the piece (nothing on kMissingRank or kGaveUp).
  PeriodicResult run(std::vector<Rank>& out) {
    const size_t n = piece_.size();
    const size_t p = shape_.period;
    const uint64_t reps = (shape_.end - shape_.begin) / p;
    if (shape_.begin > 0) add_singles(0, shape_.begin);
    segs_.push_back({shape_.begin, reps, p, unit_of_ones(p), static_cast<uint32_t>(p)});
    if (shape_.begin + reps * p < n) add_singles(shape_.begin + reps * p, n);
    // Runs of real vocabularies take a few dozen steps; the cap bounds the
    // work and the unit storage wasted on a piece that gives up.
    const size_t budget = std::min<size_t>(256 + n / 64, 16384);
    for (size_t step = 0;; ++step) {
      if (step > budget || parts_in_segments() > kMaxParts) return PeriodicResult::kGaveUp;
      const Lowest low = lowest();
      if (low.rank == kNoRank) break;
      apply(low);
    }
    return emit(out);
  }

 private:
  struct Segment {
    uint64_t start;  // byte offset of the first repetition
    uint64_t reps;
    uint64_t unit;   // bytes in one repetition
    uint32_t first;  // index of the first part length in lens_
    uint32_t parts;
  };
  enum class Kind { kInside, kWrap, kBoundary };
  struct Lowest {
    Rank rank = kNoRank;
    Kind kind = Kind::kInside;
    size_t seg = 0;
    size_t pair = 0;  // kInside: the pair of parts pair and pair + 1
  };
  static constexpr size_t kMaxParts = 128;

  uint32_t len(const Segment& g, size_t k) const { return lens_[g.first + k]; }
  uint32_t last_len(const Segment& g) const { return lens_[g.first + g.parts - 1]; }

  // Rank of the bytes [a, a + n). Inside the body the bytes, and so the rank,
  // depend only on the phase of a and the length.
  Rank rank(uint64_t a, uint64_t n) {
    uint64_t key;
    if (a >= shape_.begin && a + n <= shape_.end) key = ((a - shape_.begin) % shape_.period) << 32 | n;
    else key = uint64_t{1} << 63 | a << 32 | n;
    auto [it, fresh] = memo_.try_emplace(key, kNoRank);
    if (fresh) it->second = src_.get(piece_.substr(a, n));
    return it->second;
  }

  uint32_t new_unit(const std::vector<uint32_t>& lens) {
    const auto first = static_cast<uint32_t>(lens_.size());
    lens_.insert(lens_.end(), lens.begin(), lens.end());
    return first;
  }
  uint32_t unit_of_ones(size_t count) { return new_unit(std::vector<uint32_t>(count, 1)); }
  void add_singles(uint64_t from, uint64_t to) {
    segs_.push_back({from, 1, to - from, unit_of_ones(to - from), static_cast<uint32_t>(to - from)});
  }
  std::vector<uint32_t> lens_of(const Segment& g) const {
    return {lens_.begin() + g.first, lens_.begin() + g.first + g.parts};
  }
  size_t parts_in_segments() const {
    size_t total = 0;
    for (const Segment& g : segs_) total += g.parts;
    return total;
  }

  // The lowest pair; scanning in byte order with a strict comparison keeps
  // the leftmost of equal ranks.
  Lowest lowest() {
    Lowest low;
    auto consider = [&](Rank r, Kind kind, size_t seg, size_t pair) {
      if (r < low.rank) low = {r, kind, seg, pair};
    };
    for (size_t i = 0; i < segs_.size(); ++i) {
      const Segment& g = segs_[i];
      uint64_t off = g.start;
      for (size_t k = 0; k + 1 < g.parts; ++k) {
        consider(rank(off, len(g, k) + len(g, k + 1)), Kind::kInside, i, k);
        off += len(g, k);
      }
      if (g.reps >= 2) consider(rank(off, last_len(g) + len(g, 0)), Kind::kWrap, i, 0);
      if (i + 1 < segs_.size()) {
        const uint64_t last = g.start + g.reps * g.unit - last_len(g);
        consider(rank(last, last_len(g) + len(segs_[i + 1], 0)), Kind::kBoundary, i, 0);
      }
    }
    return low;
  }

  void apply(const Lowest& low) {
    const size_t i = low.seg;
    switch (low.kind) {
      case Kind::kInside: {
        std::vector<size_t> pairs;
        if (segs_[i].reps > 1) pairs = bulk_pairs(i, low.pair, low.rank);
        if (pairs.empty()) {
          split_first(i);
          pairs = {low.pair};
        }
        merge_inside(i, pairs);
        break;
      }
      case Kind::kWrap:
        if (segs_[i].parts > 1) {
          rotate(i);
        } else if (doubling_ok(i, low.rank)) {
          double_parts(i);
        } else {
          split_first(i);
          split_first(i + 1);
          join(i);
        }
        break;
      case Kind::kBoundary: {
        if (absorb_into_next(i)) break;
        const size_t last = split_last(i);
        split_first(last + 1);
        join(last);
        break;
      }
    }
  }

  // The pairs of segment i's unit with rank r (the same bytes), j the first,
  // when merging them all in every repetition at once merges what the
  // pair-by-pair merge would: they do not overlap, the pair across
  // repetitions is not one of them, and every pair a merged part M takes part
  // in ranks above r: with its final neighbours, with its right neighbour
  // not yet merged, and with the previous segment. Empty otherwise.
  std::vector<size_t> bulk_pairs(size_t i, size_t j, Rank r) {
    const Segment g = segs_[i];
    const size_t s = g.parts;
    std::vector<uint64_t> off(s);
    for (size_t k = 0, o = g.start; k < s; o += len(g, k), ++k) off[k] = o;
    std::vector<size_t> pairs;
    for (size_t k = j; k + 1 < s; ++k) {
      if (rank(off[k], len(g, k) + len(g, k + 1)) != r) continue;
      if (!pairs.empty() && pairs.back() + 1 == k) return {};
      pairs.push_back(k);
    }
    if (rank(off[s - 1], last_len(g) + len(g, 0)) == r) return {};
    // The finished unit: its parts, and for a merged one the original index
    // of its right neighbour before that merges.
    struct Part {
      uint64_t off, len;
      bool merged;
      size_t next;
    };
    std::vector<Part> unit;
    for (size_t k = 0, p = 0; k < s;) {
      const bool merged = p < pairs.size() && pairs[p] == k;
      unit.push_back({off[k], merged ? len(g, k) + len(g, k + 1) : len(g, k), merged, k + (merged ? 2 : 1)});
      k += merged ? 2 : 1;
      p += merged;
    }
    const size_t t = unit.size();
    for (size_t q = 0; q < t; ++q) {
      if (!unit[q].merged) continue;
      const Part& left = unit[(q + t - 1) % t];
      const Part& right = unit[(q + 1) % t];
      const uint64_t waiting = unit[q].next < s ? len(g, unit[q].next) : len(g, 0);
      if (rank(left.off, left.len + unit[q].len) <= r ||
          rank(unit[q].off, unit[q].len + right.len) <= r || rank(unit[q].off, unit[q].len + waiting) <= r) {
        return {};
      }
    }
    if (pairs.front() == 0 && i > 0) {
      const uint64_t x = last_len(segs_[i - 1]);
      if (rank(g.start - x, x + unit[0].len) <= r) return {};
    }
    return pairs;
  }

  // The same for a unit of one part L merged with the next repetition's:
  // the doubled part 2L next to the previous segment, to a single L not yet
  // merged (3L) and to the next doubled part (4L).
  bool doubling_ok(size_t i, Rank r) {
    const Segment& g = segs_[i];
    const uint64_t l = g.unit;
    if (i > 0) {
      const uint64_t x = last_len(segs_[i - 1]);
      if (rank(g.start - x, x + 2 * l) <= r) return false;
    }
    if (g.reps >= 3 && rank(g.start, 3 * l) <= r) return false;
    if (g.reps >= 4 && rank(g.start, 4 * l) <= r) return false;
    return true;
  }

  // Merges the given pairs (ascending, not overlapping) of segment i's unit.
  void merge_inside(size_t i, const std::vector<size_t>& pairs) {
    std::vector<uint32_t> lens = lens_of(segs_[i]);
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
      lens[*it] += lens[*it + 1];
      lens.erase(lens.begin() + static_cast<std::ptrdiff_t>(*it) + 1);
    }
    segs_[i].first = new_unit(lens);
    segs_[i].parts = static_cast<uint32_t>(lens.size());
  }

  void double_parts(size_t i) {
    Segment& g = segs_[i];
    const uint64_t l = g.unit, reps = g.reps;
    g.unit = 2 * l;
    g.reps = reps / 2;
    g.first = new_unit({static_cast<uint32_t>(2 * l)});
    if (reps % 2) {
      const Segment odd{g.start + reps / 2 * 2 * l, 1, l, new_unit({static_cast<uint32_t>(l)}), 1};
      segs_.insert(segs_.begin() + static_cast<std::ptrdiff_t>(i) + 1, odd);
    }
  }

  // (L0 L1 .. Ls-1) x m  ->  L0 | (L1 .. Ls-1 L0) x (m - 1) | L1 .. Ls-1: the
  // same parts, with the pair across repetitions inside the unit.
  void rotate(size_t i) {
    const Segment g = segs_[i];
    std::vector<uint32_t> lens = lens_of(g);
    const uint64_t l0 = lens[0];
    std::vector<uint32_t> rest(lens.begin() + 1, lens.end());
    const Segment head{g.start, 1, l0, new_unit({lens[0]}), 1};
    std::vector<uint32_t> turned = rest;
    turned.push_back(lens[0]);
    const Segment middle{g.start + l0, g.reps - 1, g.unit, new_unit(turned), g.parts};
    const Segment tail{g.start + l0 + (g.reps - 1) * g.unit, 1, g.unit - l0, new_unit(rest), g.parts - 1};
    segs_[i] = head;
    segs_.insert(segs_.begin() + static_cast<std::ptrdiff_t>(i) + 1, {middle, tail});
  }

  // A part before a repeated segment with the bytes of the last part of its
  // unit joins the segment, which then starts one part earlier:
  // Ls-1 | (L0 .. Ls-1) x m  ->  (Ls-1 L0 .. Ls-2) x m | Ls-1. The pair across
  // the boundary is then inside the segment, where a bulk step can take it;
  // else a part growing from the left would take one repetition at a time.
  bool absorb_into_next(size_t i) {
    {
      const Segment& next = segs_[i + 1];
      const uint32_t x = last_len(segs_[i]);
      if (next.reps < 2 || x != last_len(next) || next.start < shape_.begin + x) return false;
    }
    const size_t a = split_last(i);
    Segment& next = segs_[a + 1];
    std::vector<uint32_t> lens = lens_of(next);
    const uint32_t x = lens.back();
    lens.pop_back();
    lens.insert(lens.begin(), x);
    const Segment tail{next.start + next.reps * next.unit - x, 1, x, new_unit({x}), 1};
    next.start -= x;
    next.first = new_unit(lens);
    segs_.insert(segs_.begin() + static_cast<std::ptrdiff_t>(a) + 2, tail);
    Segment& before = segs_[a];
    if (before.parts == 1) {
      segs_.erase(segs_.begin() + static_cast<std::ptrdiff_t>(a));
    } else {
      std::vector<uint32_t> kept = lens_of(before);
      kept.pop_back();
      before.first = new_unit(kept);
      before.parts -= 1;
      before.unit -= x;
    }
    return true;
  }

  // Leaves the first repetition of segment i as a segment of its own.
  void split_first(size_t i) {
    Segment& g = segs_[i];
    if (g.reps == 1) return;
    Segment rest = g;
    rest.start += g.unit;
    rest.reps -= 1;
    g.reps = 1;
    segs_.insert(segs_.begin() + static_cast<std::ptrdiff_t>(i) + 1, rest);
  }
  // Leaves the last repetition as a segment of its own; returns its index.
  size_t split_last(size_t i) {
    Segment& g = segs_[i];
    if (g.reps == 1) return i;
    Segment last = g;
    last.start = g.start + (g.reps - 1) * g.unit;
    last.reps = 1;
    g.reps -= 1;
    segs_.insert(segs_.begin() + static_cast<std::ptrdiff_t>(i) + 1, last);
    return i + 1;
  }
  // Two single-repetition segments become one, their touching parts merged.
  void join(size_t i) {
    std::vector<uint32_t> lens = lens_of(segs_[i]);
    const std::vector<uint32_t> next = lens_of(segs_[i + 1]);
    lens.back() += next[0];
    lens.insert(lens.end(), next.begin() + 1, next.end());
    segs_[i].unit += segs_[i + 1].unit;
    segs_[i].first = new_unit(lens);
    segs_[i].parts = static_cast<uint32_t>(lens.size());
    segs_.erase(segs_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
  }

  PeriodicResult emit(std::vector<Rank>& out) {
    const size_t mark = out.size();
    std::vector<Rank> unit_ids;
    for (const Segment& g : segs_) {
      unit_ids.clear();
      uint64_t off = g.start;
      for (size_t k = 0; k < g.parts; off += len(g, k), ++k) {
        const Rank id = rank(off, len(g, k));
        if (id == kNoRank) {
          out.resize(mark);
          return PeriodicResult::kMissingRank;
        }
        unit_ids.push_back(id);
      }
      for (uint64_t rep = 0; rep < g.reps; ++rep) out.insert(out.end(), unit_ids.begin(), unit_ids.end());
    }
    return PeriodicResult::kDone;
  }

  std::string_view piece_;
  const Src& src_;
  PeriodicShape shape_;
  std::vector<Segment> segs_;
  std::vector<uint32_t> lens_;
  boost::unordered_flat_map<uint64_t, Rank> memo_;
};

// The classic merge of a periodic piece; kGaveUp for any other piece.
template <class Src>
PeriodicResult merge_periodic(std::string_view piece, const Src& src, std::vector<Rank>& out) {
  const PeriodicShape shape = periodic_shape(piece);
  if (shape.period == 0) return PeriodicResult::kGaveUp;
  return PeriodicMerge<Src>(piece, src, shape).run(out);
}

}  // namespace wkz::bpe::merge_detail
