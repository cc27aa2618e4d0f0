// Where a warm encode's time goes, stage by stage, on the first 250 KB of
// each corpus (one core, best of 200 passes):
//   scan      the split scanner alone;
//   +lookup   the scanner and one whole-piece rank lookup per piece;
//   encode    encode_ordinary_into.
//   encode_stages <ranks.tiktoken> <pattern file | -> <corpus>...
// A pattern file holds the split pattern of the family (o200k's when "-");
// it must be one that a hand-written scanner splits.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_files.h"
#include "bpe/core_bpe.h"
#include "bpe/split_scanner.h"
#include "tiktoken_ranks.h"

using namespace wkz::bpe;

int main(int argc, char** argv) {
  const std::unique_ptr<CoreBPE> core = wkz::bench::core_from_args(argc, argv);
  if (!core) return 1;
  const SplitScannerKind kind = core->split_scanner();
  if (kind == SplitScannerKind::kNone) {
    std::fprintf(stderr, "a pattern no scanner splits\n");
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  for (int f = 3; f < argc; ++f) {
    const std::string all = wkz::bench::read_file(argv[f]);
    size_t size = std::min<size_t>(all.size(), 250000);
    while (size < all.size() && (static_cast<uint8_t>(all[size]) & 0xC0) == 0x80) ++size;
    const std::string_view text(all.data(), size);
    std::vector<Rank> out;
    out.reserve(size + 16);
    double best[3] = {1e9, 1e9, 1e9};
    size_t sink = 0, pieces = 0;
    for (int pass = 0; pass < 200; ++pass) {
      const auto t0 = Clock::now();
      pieces = 0;
      for_each_scanned_batch(kind, text, [&](const Piece* p, size_t n) {
        pieces += n;
        sink += p[n - 1].end;
      });
      const auto t1 = Clock::now();
      for_each_scanned_batch(kind, text, [&](const Piece* p, size_t n) {
        for (size_t i = 0; i < n; ++i) sink += core->rank_map().get_piece(text.substr(p[i].start, p[i].end - p[i].start), text.size() - p[i].start);
      });
      const auto t2 = Clock::now();
      out.clear();
      (void)core->encode_ordinary_into(text, out, size);
      const auto t3 = Clock::now();
      best[0] = std::min(best[0], std::chrono::duration<double>(t1 - t0).count());
      best[1] = std::min(best[1], std::chrono::duration<double>(t2 - t1).count());
      best[2] = std::min(best[2], std::chrono::duration<double>(t3 - t2).count());
    }
    std::printf("%-24s %6zu pieces  scan %5.0f MB/s %.2f ms  +lookup %.2f ms  encode %5.0f MB/s %.2f ms  (%zu)\n",
                argv[f], pieces, size / best[0] / 1e6, best[0] * 1e3, best[1] * 1e3, size / best[2] / 1e6,
                best[2] * 1e3, sink % 10);
  }
}
