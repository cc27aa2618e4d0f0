// One side of encode_ab: a core built from one checkout's sources, compiled
// with its namespace renamed (-Dwkz=wkzA or wkzB, -DSIDE=A or B) so that two
// builds of the encoder live in one process.
#include <memory>
#include <string>
#include <vector>

#include "../tiktoken_ranks.h"
#include "bpe/core_bpe.h"
#include "bpe/split_scanner.h"

#define ENCODE_AB_CAT2(a, b) a##b
#define ENCODE_AB_CAT(a, b) ENCODE_AB_CAT2(a, b)

namespace {

std::unique_ptr<wkz::bpe::CoreBPE> g_core;
std::vector<wkz::bpe::Rank> g_ids;

}  // namespace

// ranks_text: a .tiktoken file's text; pattern: empty for o200k's.
extern "C" bool ENCODE_AB_CAT(SIDE, _build)(const char* ranks_text, const char* pattern) {
  using namespace wkz::bpe;
  auto ranks = wkz::bench::parse_tiktoken_ranks(ranks_text);
  if (!ranks) return false;
  auto core = CoreBPE::create(std::move(*ranks), {}, pattern[0] ? std::string(pattern) : std::string(kO200kPattern));
  if (!core) return false;
  g_core = std::move(*core);
  return true;
}

extern "C" size_t ENCODE_AB_CAT(SIDE, _encode)(const char* text, size_t size, uint32_t* out) {
  g_ids.clear();
  (void)g_core->encode_ordinary_into(std::string_view(text, size), g_ids, size);
  std::copy(g_ids.begin(), g_ids.end(), out);
  return g_ids.size();
}
