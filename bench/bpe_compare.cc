// Encodes corpus files with an o200k_base core and reports throughput, for a
// side-by-side run against tiktoken (bpe_vs_tiktoken.py).
//
//   bpe_compare [--once] [--pattern-file <file>] <o200k_base.tiktoken> <corpus>...
//
// With --once each corpus is encoded a single time, in parts of 250,000 bytes
// (cut at character boundaries), as text the encoder has not seen: the figure
// to compare under `valgrind --tool=callgrind`, whose instruction counts stay
// put on a busy machine.
//
// With --pattern-file the core splits with that pattern instead of
// o200k_base: with its scanner when it is one of the scanned texts, else
// compiled.
// For each corpus: writes the ids to <corpus>.ids (one line, space separated)
// and prints "<corpus> <bytes> <tokens> <best seconds per pass>".
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_files.h"
#include "bpe/core_bpe.h"
#include "tiktoken_ranks.h"

using wkz::bench::read_file;

int main(int argc, char** argv) {
  using namespace wkz::bpe;
  std::string pattern(kO200kPattern);
  bool once = false;
  if (argc >= 2 && std::string_view(argv[1]) == "--once") {
    once = true;
    ++argv;
    --argc;
  }
  if (argc >= 3 && std::string_view(argv[1]) == "--pattern-file") {
    pattern = read_file(argv[2]);
    argv += 2;
    argc -= 2;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s [--pattern-file <file>] <o200k_base.tiktoken> <corpus>...\n", argv[0]);
    return 2;
  }
  auto ranks = wkz::bench::parse_tiktoken_ranks(read_file(argv[1]));
  if (!ranks) {
    std::fprintf(stderr, "malformed rank file: %s\n", argv[1]);
    return 1;
  }
  auto core = CoreBPE::create(std::move(*ranks), {}, pattern);
  if (!core) {
    std::fprintf(stderr, "build failed: %s\n", core.error().c_str());
    return 1;
  }
  for (int i = 2; i < argc; ++i) {
    std::string text = read_file(argv[i]);
    std::vector<Rank> ids;
    if (once) {
      auto t0 = std::chrono::steady_clock::now();
      for (size_t start = 0; start < text.size();) {
        size_t end = std::min(text.size(), start + 250000);
        while (end < text.size() && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) ++end;
        auto r = (*core)->encode_ordinary(std::string_view(text).substr(start, end - start));
        if (!r) return 1;
        ids.insert(ids.end(), r->begin(), r->end());
        start = end;
      }
      double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      std::printf("%s %zu %zu %.9f\n", argv[i], text.size(), ids.size(), dt);
      continue;
    }
    double best = 1e30, total = 0;
    int passes = 0;
    while (passes < 3 || (total < 1.0 && passes < 1000)) {
      auto t0 = std::chrono::steady_clock::now();
      auto r = (*core)->encode_ordinary(text);
      double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (!r) {
        std::fprintf(stderr, "encode failed: %s\n", r.error().to_string().c_str());
        return 1;
      }
      ids = std::move(*r);
      best = std::min(best, dt);
      total += dt;
      ++passes;
    }
    std::ofstream out(std::string(argv[i]) + ".ids");
    for (size_t k = 0; k < ids.size(); ++k) out << (k ? " " : "") << ids[k];
    out << "\n";
    std::printf("%s %zu %zu %.9f\n", argv[i], text.size(), ids.size(), best);
  }
  return 0;
}
