// encode_ab: two builds of the BPE encoder in one process, timed on the same
// parts of unseen text, in turns. Each part goes to both sides (the order
// alternating from part to part), and before each call the processor's
// caches are flushed by reading a large buffer, as the peers of the one-core
// bench do between our calls. Prints each side's MB/s and the median over
// the parts of A's time / B's time (above 1: B is faster). Ids are compared
// on every part.
//
//   encode_ab <ranks.tiktoken> <pattern file | -> <corpus>...
//   env FLUSH_MB (default 600; 0: no flush), PART (bytes, default 250000),
//   WARM=1 (each side encodes a part twice and the second call is timed),
//   FLUSH_READS=N (the flush reads N lines of the buffer at random instead
//   of the whole buffer in order, as the peers read their own tables).
//
// Both flushes leave a part the encoder has just seen at about half an
// unseen part's time, as the peers do (seen_unseen, o200k prose: 900-960 us
// seen, 2,080 unseen after the 600 MB sweep; 870 and 1,880-1,920 after 10^6
// random reads of 256 MB; 530-600 warm).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../bench_files.h"
#include "../cache_flush.h"

extern "C" bool A_build(const char*, const char*);
extern "C" size_t A_encode(const char*, size_t, uint32_t*);
extern "C" bool B_build(const char*, const char*);
extern "C" size_t B_encode(const char*, size_t, uint32_t*);

namespace {

using wkz::bench::read_file;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <ranks.tiktoken> <pattern file | -> <corpus>...\n", argv[0]);
    return 2;
  }
  const std::string ranks = read_file(argv[1]);
  std::string pattern = std::strcmp(argv[2], "-") ? read_file(argv[2]) : std::string();
  while (!pattern.empty() && pattern.back() == '\n') pattern.pop_back();
  if (!A_build(ranks.c_str(), pattern.c_str()) || !B_build(ranks.c_str(), pattern.c_str())) {
    std::fprintf(stderr, "build failed\n");
    return 1;
  }
  const size_t part = wkz::bench::env_size("PART", 250000);
  const bool warm = std::getenv("WARM") != nullptr;
  wkz::bench::CacheFlush flush(wkz::bench::env_size("FLUSH_MB", 600), wkz::bench::env_size("FLUSH_READS", 0));
  std::vector<uint32_t> ids[2] = {std::vector<uint32_t>(part + 16), std::vector<uint32_t>(part + 16)};
  auto encode = [&](int side, const char* p, size_t n) {
    return side == 0 ? A_encode(p, n, ids[0].data()) : B_encode(p, n, ids[1].data());
  };
  for (int i = 3; i < argc; ++i) {
    const std::string text = read_file(argv[i]);
    std::vector<double> ratios;
    double total[2] = {0, 0};
    size_t k = 0;
    for (size_t start = 0; start < text.size(); ++k) {
      size_t end = std::min(text.size(), start + part);
      while (end < text.size() && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) ++end;
      double seconds[2];
      size_t count[2];
      for (int turn = 0; turn < 2; ++turn) {
        const int side = static_cast<int>((turn + k) % 2);
        if (warm) encode(side, text.data() + start, end - start);
        else flush();
        const auto t0 = std::chrono::steady_clock::now();
        count[side] = encode(side, text.data() + start, end - start);
        seconds[side] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      }
      if (count[0] != count[1] || !std::equal(ids[0].begin(), ids[0].begin() + count[0], ids[1].begin())) {
        std::printf("%s: ids differ on part %zu\n", argv[i], k);
        return 1;
      }
      total[0] += seconds[0];
      total[1] += seconds[1];
      ratios.push_back(seconds[0] / seconds[1]);
      start = end;
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("%-28s A %6.1f MB/s  B %6.1f MB/s  median A/B time %.3f (quartiles %.3f-%.3f, %zu parts)\n", argv[i],
                text.size() / total[0] / 1e6, text.size() / total[1] / 1e6, ratios[ratios.size() / 2],
                ratios[ratios.size() / 4], ratios[3 * ratios.size() / 4], ratios.size());
  }
}
