// Test helpers: base64, the o200k_base vocabulary from the package data file,
// and a shared o200k core built once per test binary.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bpe/core_bpe.h"

namespace wkz::bpe::testing {

// Gathers six bits per character in acc and emits a byte whenever eight or more are waiting.
// Characters outside the alphabet, the padding '=' included, are skipped, and bits left over at
// the end are dropped. "QUI=" gives the values 16, 20 and 8, which make the bytes "AB" and leave
// two bits unused.
inline std::string base64_decode(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = val(c);
    if (v < 0) continue;
    // The unsigned shift pushes old bits out at the top without harm, since at most the low 12 are
    // still waiting to be emitted.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

inline std::string source_path(std::string_view rel) { return std::string(WKZ_SOURCE_DIR) + "/" + std::string(rel); }

// Reads one token per line, as base64, a space and the decimal rank. Lines without a space are
// skipped, and a file that can't be opened gives no ranks at all instead of an error here.
inline ByteRanks load_o200k_ranks() {
  ByteRanks ranks;
  std::ifstream f(source_path("python/wkz_renderers/data/o200k_base.tiktoken"));
  std::string line;
  while (std::getline(f, line)) {
    auto sp = line.find(' ');
    if (sp == std::string::npos) continue;
    ranks.emplace(base64_decode(line.substr(0, sp)), static_cast<Rank>(std::stoul(line.substr(sp + 1))));
  }
  return ranks;
}

inline const CoreBPE& o200k_core() {
  static const std::unique_ptr<CoreBPE> core = [] {
    SpecialRanks specials{{"<|endoftext|>", 199999}, {"<|endofprompt|>", 200018}};
    auto c = CoreBPE::create(load_o200k_ranks(), std::move(specials), kO200kPattern);
    // Ending the binary here means no test runs against a core that failed to build.
    if (!c) std::abort();
    return std::move(*c);
  }();
  return *core;
}

// Lines "<base64>\t<fields>" of a generated table, comments skipped.
inline std::vector<std::pair<std::string, std::string>> read_table(std::string_view rel) {
  std::vector<std::pair<std::string, std::string>> rows;
  std::ifstream f(source_path(rel));
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Without a tab, substr(0, npos) takes the whole line as the key and the fields are empty.
    auto tab = line.find('\t');
    rows.emplace_back(base64_decode(line.substr(0, tab)), tab == std::string::npos ? "" : line.substr(tab + 1));
  }
  return rows;
}

inline std::string hex(std::string_view bytes) {
  std::string out;
  // The unsigned loop variable keeps bytes from 0x80 up from becoming negative indexes into the
  // digits.
  for (unsigned char c : bytes) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
  return out;
}

// The UTF-8 spelling of a code point below U+10000.
inline std::string utf8(uint32_t cp) {
  // U+20AC takes the three-byte branch and becomes E2 82 AC.
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

}  // namespace wkz::bpe::testing
