// The ranks of a .tiktoken file ("<base64 bytes> <rank>" per line), for the
// native benchmarks.
#pragma once

#include <optional>
#include <sstream>
#include <string>
#include <string_view>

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

}  // namespace wkz::bench
