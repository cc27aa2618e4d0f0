// The ranks of a .tiktoken file ("<base64 bytes> <rank>" per line), and the
// core a bench's command line names, for the native benchmarks.
#pragma once

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "bench_files.h"
#include "bpe/core_bpe.h"
#include "bpe/rank_map.h"
#include "core/base64.h"

namespace wkz::bench {

// Lines without a space are skipped; nullopt when a token's base64 is
// malformed.
inline std::optional<bpe::ByteRanks> parse_tiktoken_ranks(std::string_view text) {
  bpe::ByteRanks ranks;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    auto bytes = base64_decode(std::string_view(line).substr(0, space));
    if (!bytes) return std::nullopt;
    ranks.emplace(std::move(*bytes), static_cast<bpe::Rank>(std::stoul(line.substr(space + 1))));
  }
  return ranks;
}

// The split pattern a bench's command line names: the text of the file at
// `arg` without its trailing newlines, or o200k's for "-".
inline std::string pattern_arg(const char* arg) {
  std::string pattern = std::strcmp(arg, "-") ? read_file(arg) : std::string(bpe::kO200kPattern);
  while (!pattern.empty() && pattern.back() == '\n') pattern.pop_back();
  return pattern;
}

// The core a bench's command line names, "<ranks.tiktoken> <pattern file |
// -> <corpus>...": built from the ranks and the pattern (pattern_arg); null,
// after the usage or the reason on stderr, when it cannot be.
inline std::unique_ptr<bpe::CoreBPE> core_from_args(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <ranks.tiktoken> <pattern file | -> <corpus>...\n", argv[0]);
    return nullptr;
  }
  auto ranks = parse_tiktoken_ranks(read_file(argv[1]));
  if (!ranks) {
    std::fprintf(stderr, "unreadable ranks in %s\n", argv[1]);
    return nullptr;
  }
  auto core = bpe::CoreBPE::create(std::move(*ranks), {}, pattern_arg(argv[2]));
  if (!core) {
    std::fprintf(stderr, "%s\n", core.error().c_str());
    return nullptr;
  }
  return std::move(*core);
}

}  // namespace wkz::bench
