// libFuzzer target over rank text loading and the BPE core built from what it
// loads. Byte 0 picks the split pattern (bits 0-1) and the merge algorithm
// (bits 2-3); the rest is the rank text.
//
// Loaded ranks must write back to rank text that loads to the same map. Then
// every single byte missing from the map is given a fresh rank, so any text
// can be encoded, and a core is built with one special token: when it builds,
// sample texts (and the rank text itself) must encode and decode back to
// their bytes, and the special token must encode as its rank. A core that
// does not build must say why.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "bpe/core_bpe.h"
#include "bpe/split_patterns.h"
#include "core/base64.h"
#include "fuzz_support.h"
#include "tokenizers/rank_text.h"

namespace {

using namespace wkz;
using fuzzing::check;

constexpr std::string_view kPatterns[] = {bpe::kO200kPattern, bpe::kQwen3Pattern, bpe::kKimiPattern, bpe::kGlmPattern};
constexpr bpe::TokenizerOpts kOpts[] = {
    {true, true, true}, {false, false, false}, {true, false, true}, {false, true, false}};
constexpr std::string_view kSpecial = "<|end|>";
constexpr std::string_view kSamples[] = {"Hello, world! 123 don't", "caf\xC3\xA9  \n\n\t x\xF0\x9F\x98\x80y",
                                         "\xFF\xFE\x80 broken", ""};

std::string rank_text_of(const bpe::ByteRanks& ranks) {
  std::string text;
  for (const auto& [bytes, rank] : ranks) {
    base64_encode_to(text, bytes);
    text += ' ';
    text += std::to_string(rank);
    text += '\n';
  }
  return text;
}

void check_round_trip(const bpe::CoreBPE& core, std::string_view text) {
  auto ids = core.encode_ordinary(text);
  if (!ids) {
    // Only the split pattern can refuse a text (a regex error names its length).
    check(!ids.error().to_string().empty(), "rank text", "encode error without a text");
    return;
  }
  auto bytes = core.decode_bytes(*ids);
  check(bytes.has_value(), "rank text", "encoded ids do not decode");
  check(*bytes == text, "rank text", "encode then decode changed the bytes");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!fuzzing::seed_directory()) return 0;
  std::ifstream in(std::string(WKZ_SOURCE_DIR) + "/python/wkz_renderers/data/o200k_base.tiktoken", std::ios::binary);
  std::string head;
  std::string line;
  for (int n = 0; n < 300 && std::getline(in, line); ++n) head += line + "\n";
  fuzzing::write_seed("o200k_head", std::string(1, 0) + head);
  fuzzing::write_seed("o200k_head_crlf_gaps", std::string(1, 0x05) + "\r\n" + head.substr(0, 600) + "\n\nIQ== 7 x\r\n");
  fuzzing::write_seed("small", std::string(1, 0x0A) + "YQ== 0\nYg== 1\nYWI= 2\nYWJh 3\nIGE= 4\n");
  fuzzing::write_seed("bad", std::string(1, 0x03) + "YQ== 0\nYQ= 1\n=== 2\nYWI= x\nYWI=\n");
  std::exit(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::InputReader input(data, size);
  const uint8_t setting = input.byte();
  const std::string_view text = input.rest_text();
  auto ranks = tokenizers::load_rank_text(text);
  if (!ranks) {
    check(!ranks.error().to_string().empty(), "rank text", "load error without a text");
    return 0;
  }
  auto again = tokenizers::load_rank_text(rank_text_of(*ranks));
  check(again.has_value() && *again == *ranks, "rank text", "written ranks do not load back the same");

  bpe::ByteRanks encoder = std::move(*ranks);
  bpe::Rank next = 0;
  for (const auto& [bytes, rank] : encoder) next = std::max<bpe::Rank>(next, rank + 1);
  if (next > (1u << 20)) return 0;  // tables indexed by rank stay small
  for (int b = 0; b < 256; ++b) {
    std::string single(1, static_cast<char>(b));
    if (!encoder.contains(single)) encoder.emplace(std::move(single), next++);
  }
  bpe::SpecialRanks specials;
  specials.emplace(std::string(kSpecial), next);
  auto core = bpe::CoreBPE::create_with_opts(std::move(encoder), std::move(specials), kPatterns[setting & 3],
                                             kOpts[(setting >> 2) & 3]);
  if (!core) {
    check(!core.error().empty(), "rank text", "build error without a text");
    return 0;
  }
  for (std::string_view sample : kSamples) check_round_trip(**core, sample);
  check_round_trip(**core, text.substr(0, 256));
  auto special = (*core)->encode_with_special_tokens(std::string("a") + std::string(kSpecial));
  check(special.has_value() && !special->empty() && special->back() == next, "rank text",
        "the special token does not encode as its rank");
  return 0;
}
