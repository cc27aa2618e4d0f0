// What merging a word costs when its lookups find the rank tables in the
// processor's caches, against when they are spread over the whole table.
// The distinct ASCII pieces of each corpus that are no token are merged
// from bytes, in a shuffled order, over and over: a set of 64 pieces keeps
// every line its lookups read in the first- and second-level caches, the
// whole set reads lines all over the tables. Best pass, ns per piece.
//
//   merge_working_sets <ranks.tiktoken> <pattern file | -> <corpus>...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench_files.h"
#include "bpe/adaptive_bpe.h"
#include "bpe/core_bpe.h"
#include "bpe/split_scanner.h"
#include "tiktoken_ranks.h"

using namespace wkz::bpe;

int main(int argc, char** argv) {
  const std::unique_ptr<CoreBPE> core = wkz::bench::core_from_args(argc, argv);
  if (!core) return 1;
  if (core->split_scanner() == SplitScannerKind::kNone) {
    std::fprintf(stderr, "a pattern no scanner splits\n");
    return 1;
  }
  const RankMap& ranks = core->rank_map();
  using Clock = std::chrono::steady_clock;
  for (int f = 3; f < argc; ++f) {
    const std::string all = wkz::bench::read_file(argv[f]);
    const std::string_view text(all);
    std::vector<std::string> pieces;
    std::unordered_set<std::string_view> seen;
    for_each_scanned_batch(core->split_scanner(), text, [&](const Piece* p, size_t n) {
      for (size_t i = 0; i < n; ++i) {
        const std::string_view piece = text.substr(p[i].start, p[i].end - p[i].start);
        if (!seen.insert(piece).second || piece.size() > 64 || ranks.get(piece) != kNoRank) continue;
        if (std::all_of(piece.begin(), piece.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; })) {
          pieces.emplace_back(piece);
        }
      }
    });
    std::shuffle(pieces.begin(), pieces.end(), std::mt19937(1));
    std::vector<Rank> out;
    std::printf("%s: %zu ASCII pieces that merge\n", argv[f], pieces.size());
    for (size_t count : {size_t{64}, size_t{1024}, pieces.size()}) {
      count = std::min(count, pieces.size());
      if (count == 0) continue;
      double best = 1e30;
      for (size_t pass = 0; pass < 2000000 / count + 3; ++pass) {
        out.clear();
        const auto t0 = Clock::now();
        for (size_t i = 0; i < count; ++i) adaptive_bpe_encode(pieces[i], ranks, out);
        best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / count);
      }
      std::printf("  %6zu pieces: %6.1f ns a piece\n", count, best);
    }
  }
}
