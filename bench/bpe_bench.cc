// Native kernels of the BPE engine on the o200k_base vocabulary: the split
// scanner alone, whole encodes of mixed text, the long-run worst cases, the
// compiled-pattern split, and decoding. Side-by-side figures against tiktoken
// come from bpe_vs_tiktoken.py.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_files.h"
#include "bpe/core_bpe.h"
#include "bpe/split_scanner.h"
#include "tiktoken_ranks.h"

namespace {

using namespace wkz::bpe;

// Dereferences the parse result directly, so the vocabulary file must be present and well formed
// under WKZ_SOURCE_DIR.
ByteRanks load_ranks() {
  return *wkz::bench::parse_tiktoken_ranks(
      wkz::bench::read_file(std::string(WKZ_SOURCE_DIR) + "/python/wkz_renderers/data/o200k_base.tiktoken"));
}

// Built on the first call and kept for the life of the process. The benchmarks call it before
// their timing loops, so loading and building stay out of the figures.
const CoreBPE& core() {
  static auto c = std::move(*CoreBPE::create(load_ranks(), {}, kO200kPattern));
  return *c;
}

// The extra alternative makes the pattern text differ from kO200kPattern, so the core does not
// recognize it as a scanned pattern and compiles it instead.
const CoreBPE& regex_core() {
  static auto c = std::move(*CoreBPE::create(load_ranks(), {}, std::string(kO200kPattern) + "|\\s+"));
  return *c;
}

// English-like words, identifiers, numbers and punctuation, about 1 MB.
const std::string& mixed_text() {
  static const std::string text = [] {
    const char* words[] = {"the", "model", "token", "encoder", "returns", "a", "list", "of", "ids", "for", "each",
                           "piece", "which", "isn't", "always", "one", "word;", "HTTPServer", "snake_case",
                           "3.14159", "2026", "(x)", "{", "}", "->", "//", "über", "naïve", "\n", "\n\n", "    "};
    // A fixed seed, with the raw generator output reduced by a modulo instead of a standard
    // distribution, gives the same text on every run and standard library.
    std::mt19937 rng(1);
    std::string s;
    while (s.size() < (1 << 20)) {
      s += words[rng() % std::size(words)];
      s += ' ';
    }
    return s;
  }();
  return text;
}

// Runs of 4 to 23 ideographs from U+4E00 to U+57C3, each closed by a full stop or comma. At least
// 350,000 characters of three bytes each come to about 1.05 MB.
const std::string& cjk_text() {
  static const std::string text = [] {
    std::mt19937 rng(2);
    std::u32string u;
    while (u.size() < 350000) {
      int n = 4 + rng() % 20;
      for (int i = 0; i < n; ++i) u.push_back(0x4E00 + static_cast<char32_t>(rng() % 2500));
      u.push_back(rng() % 2 ? U'\u3002' : U'\uFF0C');
    }
    std::string s;
    for (char32_t c : u) {
      // The three-byte UTF-8 form, enough because every character here lies between U+0800 and
      // U+FFFF: U+4E00 becomes E4 B8 80.
      s += static_cast<char>(0xE0 | (c >> 12));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
  }();
  return text;
}

void run_encode(benchmark::State& state, const CoreBPE& c, const std::string& text) {
  for (auto _ : state) {
    auto ids = c.encode_ordinary(text);
    benchmark::DoNotOptimize(ids);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_ScanMixed(benchmark::State& state) {
  const std::string& text = mixed_text();
  for (auto _ : state) {
    // A scanner is used up by its pass over the text, so each iteration starts a new one.
    O200kScanner scanner(text);
    Piece p;
    size_t count = 0;
    while (scanner.next(p)) ++count;
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ScanMixed);

// Every scanner over every corpus: the built-in mixed and CJK texts, plus the
// files named in WKZ_SCAN_CORPORA (colon separated, e.g. prose, code and
// multilingual samples), each read whole.
struct ScanCorpus {
  std::string name;
  std::string text;
};

// Read once, at the first call, which comes from the registration below and so before main.
// Benchmarks refer to a corpus by its index, so the order must not change afterwards.
const std::vector<ScanCorpus>& scan_corpora() {
  static const std::vector<ScanCorpus> corpora = [] {
    std::vector<ScanCorpus> out = {{"mixed", mixed_text()}, {"cjk_generated", cjk_text()}};
    const char* env = std::getenv("WKZ_SCAN_CORPORA");
    std::string_view list = env ? env : "";
    while (!list.empty()) {
      // With no colon left, find gives npos, and the clamp makes the rest of the list the last
      // path. "a.txt::b.py" yields "a.txt", an empty path that is skipped, and "b.py".
      const size_t colon = std::min(list.find(':'), list.size());
      std::string path(list.substr(0, colon));
      list.remove_prefix(std::min(colon + 1, list.size()));
      if (path.empty()) continue;
      // Without a slash, npos + 1 wraps to 0 and the whole path is the name. The label then stops
      // at the first dot: "/data/prose.en.txt" becomes "prose".
      std::string name = path.substr(path.find_last_of('/') + 1);
      out.push_back({name.substr(0, name.find('.')), wkz::bench::read_file(path)});
    }
    return out;
  }();
  return corpora;
}

void BM_Scan(benchmark::State& state, SplitScannerKind kind, size_t corpus) {
  const std::string& text = scan_corpora()[corpus].text;
  for (auto _ : state) {
    size_t count = 0;
    // Adding up piece lengths uses both ends of each piece, so the compiler cannot drop the work
    // of finding them.
    for_each_scanned_piece(kind, text, [&](size_t s, size_t e) { count += e - s; });
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

// The variable exists only to run this lambda during static initialization, ahead of the benchmark
// run. The corpora come from function-local statics, so no initialization order between globals
// matters.
[[maybe_unused]] const bool scan_benchmarks_registered = [] {
  const std::pair<const char*, SplitScannerKind> kinds[] = {
      {"o200k", SplitScannerKind::kO200k}, {"nemotron", SplitScannerKind::kNemotron},
      {"kimi", SplitScannerKind::kKimi},   {"qwen3", SplitScannerKind::kQwen3},
      {"qwen35", SplitScannerKind::kQwen35}, {"glm", SplitScannerKind::kGlm},
  };
  for (size_t c = 0; c < scan_corpora().size(); ++c) {
    for (const auto& [name, kind] : kinds) {
      const std::string label = "BM_Scan/" + std::string(name) + "/" + scan_corpora()[c].name;
      // Captures by value, because the lambda runs long after these loop variables are gone. The
      // corpus travels as an index and is looked up again in BM_Scan.
      benchmark::RegisterBenchmark(label.c_str(), [kind, c](benchmark::State& state) { BM_Scan(state, kind, c); });
    }
  }
  return true;
}();

void BM_EncodeMixed(benchmark::State& state) { run_encode(state, core(), mixed_text()); }
BENCHMARK(BM_EncodeMixed);

void BM_EncodeCjk(benchmark::State& state) { run_encode(state, core(), cjk_text()); }
BENCHMARK(BM_EncodeCjk);

// Same text as BM_EncodeMixed, so the two figures set the compiled split against the scanner.
void BM_EncodeMixedCompiledPattern(benchmark::State& state) { run_encode(state, regex_core(), mixed_text()); }
BENCHMARK(BM_EncodeMixedCompiledPattern);

// The benchmark argument picks the text: 0 letters "a", 1 digits, 2 one repeated ideograph, 3
// spaces, 4 tabs, 5 dashes, 6 random letters.
void BM_WorstCase(benchmark::State& state) {
  static const std::string han = [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += "\xE4\xBD\xA0";
    return s;
  }();
  // One piece of random lowercase letters: no run for the periodic merge,
  // and the backtracking walk tries a long token at nearly every step.
  static const std::string letters = [] {
    std::mt19937 rng(5);
    std::string s(1000000, 'a');
    for (char& c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
  }();
  // Copies han and letters, so both must be initialized above it.
  static const std::string texts[] = {std::string(1000000, 'a'),        std::string(1000000, '7'), han,
                                      std::string(1000000, ' ') + "x", std::string(1000000, '\t') + "x",
                                      std::string(1000000, '-'),       letters};
  run_encode(state, core(), texts[state.range(0)]);
}
// DenseRange includes both ends, so 0 to 6 covers the seven texts; a text added to the array needs
// a higher limit here.
BENCHMARK(BM_WorstCase)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);

// Encodes once before the loop, so only decoding is timed. Throughput counts bytes of text, not
// ids, which keeps it comparable with the encode figures.
void BM_DecodeBytes(benchmark::State& state) {
  auto ids = *core().encode_ordinary(mixed_text());
  for (auto _ : state) {
    auto bytes = core().decode_bytes(ids);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(mixed_text().size()));
}
BENCHMARK(BM_DecodeBytes);

}  // namespace
