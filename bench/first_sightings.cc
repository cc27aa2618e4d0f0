// What a piece costs the first time a tokenizer meets it, against what it
// costs once its ids are cached. On text the encoder has not seen, first
// sightings are most of an encode: in the one-core bench (parts of 250 KB,
// every side taking turns) they take about half of a prose part and three
// quarters of a multilingual one, merges nearly all of that.
//
// Every distinct piece of each corpus (split as the family splits it) is
// encoded once, in batches, by a core built for the round, so that no cache
// holds any of them; then again, from the caches. Pieces that are one token
// and pieces that merge are timed apart. Before each first pass a large
// buffer is read (FLUSH_MB, default 600; 0: none), which leaves the
// processor's caches as cold as the bench's peers leave them.
//
//   first_sightings <ranks.tiktoken> <pattern file | -> <corpus>...
//   env FLUSH_MB, ROUNDS (default 5; the median round is printed), LIMIT_MB
//   (the first megabytes of each corpus that are split, default 2).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "bench_files.h"
#include "cache_flush.h"
#include "bpe/core_bpe.h"
#include "bpe/split_scanner.h"
#include "tiktoken_ranks.h"

using namespace wkz::bpe;

namespace {

// Distinct pieces laid end to end in one text (so that reads past a piece
// stay inside it), with their places.
struct PieceSet {
  std::string text;
  std::vector<Piece> pieces;
  size_t bytes() const { return text.size(); }
};

void add(PieceSet& set, std::string_view piece) {
  const size_t start = set.text.size();
  set.text.append(piece);
  set.pieces.push_back(Piece{start, set.text.size()});
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <ranks.tiktoken> <pattern file | -> <corpus>...\n", argv[0]);
    return 2;
  }
  const std::string ranks_text = wkz::bench::read_file(argv[1]);
  const std::string pattern = wkz::bench::pattern_arg(argv[2]);
  const SplitScannerKind kind = split_scanner_for(pattern);
  if (kind == SplitScannerKind::kNone) {
    std::fprintf(stderr, "a pattern no scanner splits\n");
    return 1;
  }
  const auto parsed = wkz::bench::parse_tiktoken_ranks(ranks_text);
  if (!parsed) {
    std::fprintf(stderr, "unreadable ranks\n");
    return 1;
  }
  auto build = [&] {
    auto copy = *parsed;
    return CoreBPE::create(std::move(copy), {}, pattern);
  };
  auto probe = build();
  if (!probe) {
    std::fprintf(stderr, "%s\n", probe.error().c_str());
    return 1;
  }
  const RankMap& ranks = (*probe)->rank_map();
  const size_t rounds = std::max<size_t>(1, wkz::bench::env_size("ROUNDS", 5));
  wkz::bench::CacheFlush flush(wkz::bench::env_size("FLUSH_MB", 600), 0);
  using Clock = std::chrono::steady_clock;
  for (int f = 3; f < argc; ++f) {
    const std::string all = wkz::bench::read_file(argv[f]);
    size_t size = std::min<size_t>(all.size(), wkz::bench::env_size("LIMIT_MB", 2) << 20);
    while (size < all.size() && (static_cast<uint8_t>(all[size]) & 0xC0) == 0x80) ++size;
    const std::string_view text(all.data(), size);
    PieceSet tokens, merged;
    std::unordered_set<std::string_view> seen;
    for_each_scanned_batch(kind, text, [&](const Piece* p, size_t n) {
      for (size_t i = 0; i < n; ++i) {
        const std::string_view piece = text.substr(p[i].start, p[i].end - p[i].start);
        if (!seen.insert(piece).second) continue;
        add(ranks.get(piece) != kNoRank ? tokens : merged, piece);
      }
    });
    // ns per piece: first sighting, then again.
    std::vector<double> first[2], again[2];
    std::vector<Rank> out;
    out.reserve(2 * size + 64);
    for (size_t round = 0; round < rounds; ++round) {
      auto core = build();
      if (!core) return 1;
      const PieceSet* sets[2] = {&tokens, &merged};
      for (int s = 0; s < 2; ++s) {
        const PieceSet& set = *sets[s];
        if (set.pieces.empty()) continue;
        for (int pass = 0; pass < 2; ++pass) {
          if (pass == 0) flush();
          out.clear();
          const auto t0 = Clock::now();
          for (size_t at = 0; at < set.pieces.size(); at += kScanBatch) {
            (*core)->encode_pieces(set.text, set.pieces.data() + at, std::min(kScanBatch, set.pieces.size() - at), out);
          }
          const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / set.pieces.size();
          (pass == 0 ? first : again)[s].push_back(ns);
        }
      }
    }
    std::printf("%s: %zu distinct pieces in %zu bytes\n", argv[f], tokens.pieces.size() + merged.pieces.size(), size);
    const char* names[2] = {"one token", "merged"};
    const PieceSet* sets[2] = {&tokens, &merged};
    for (int s = 0; s < 2; ++s) {
      if (sets[s]->pieces.empty()) continue;
      std::printf("  %-9s %7zu pieces, %5.1f bytes each: first %7.1f ns, again %6.1f ns\n", names[s],
                  sets[s]->pieces.size(), double(sets[s]->bytes()) / sets[s]->pieces.size(), median(first[s]),
                  median(again[s]));
    }
  }
}
