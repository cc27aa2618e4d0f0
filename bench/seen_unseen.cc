// How much of an encode after other work has run is first sightings and how
// much is lines the other work evicted. Each 250 KB part of each corpus is
// timed three ways, on one core built for the run:
//   unseen   its first encode, after the flush;
//   seen     encoded once untimed, then again after the flush (every piece
//            cached, every line of memory cold);
//   warm     encoded once untimed, then again at once.
// The flush reads FLUSH_MB (default 600) megabytes in order, or with
// FLUSH_READS=N that many lines of them at random (the peers of the
// one-core bench read their own tables at random); both leave a seen part
// at about half an unseen one's time, as the peers do.
//
//   seen_unseen <ranks.tiktoken> <pattern file | -> <corpus>...
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "bench_files.h"
#include "cache_flush.h"
#include "bpe/core_bpe.h"
#include "tiktoken_ranks.h"

using namespace wkz::bpe;

int main(int argc, char** argv) {
  const std::unique_ptr<CoreBPE> core = wkz::bench::core_from_args(argc, argv);
  if (!core) return 1;
  wkz::bench::CacheFlush flush(wkz::bench::env_size("FLUSH_MB", 600), wkz::bench::env_size("FLUSH_READS", 0));
  constexpr size_t kPart = 250000;
  std::vector<Rank> ids;
  auto encode = [&](std::string_view part) {
    ids.clear();
    (void)core->encode_ordinary_into(part, ids, part.size());
  };
  for (int i = 3; i < argc; ++i) {
    const std::string text = wkz::bench::read_file(argv[i]);
    std::vector<std::string_view> parts;
    for (size_t start = 0; start + kPart <= text.size(); start += kPart) {
      size_t s = start, e = start + kPart;
      while (s < e && (static_cast<uint8_t>(text[s]) & 0xC0) == 0x80) ++s;
      while (e > s && (static_cast<uint8_t>(text[e]) & 0xC0) == 0x80) --e;
      parts.push_back(std::string_view(text).substr(s, e - s));
    }
    if (parts.empty()) continue;
    // In this order: the unseen round first, while no piece is cached.
    const char* names[3] = {"unseen", "seen", "warm"};
    double micros[3] = {0, 0, 0};
    for (int mode = 0; mode < 3; ++mode) {
      for (std::string_view part : parts) {
        if (mode != 0) encode(part);
        if (mode != 2) flush();
        const auto t0 = std::chrono::steady_clock::now();
        encode(part);
        micros[mode] += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
      }
    }
    std::printf("%-28s", argv[i]);
    for (int mode = 0; mode < 3; ++mode) std::printf("  %s %6.0f us", names[mode], micros[mode] / parts.size());
    std::printf("  (%zu parts of 250 KB)\n", parts.size());
  }
}
