#include "media/audio/codec_setup/vlc_table_size.h"

#include <algorithm>
#include <array>
#include <vector>

namespace wkz::media::codec_setup {
namespace {

struct Code {
  uint32_t bits;  // left-aligned, most significant bit first
  unsigned length;
};

constexpr std::array<uint8_t, 256> kReversedBytes = [] {
  std::array<uint8_t, 256> table{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned r = 0;
    for (unsigned i = 0; i < 8; ++i) r |= ((b >> i) & 1u) << (7 - i);
    table[b] = static_cast<uint8_t>(r);
  }
  return table;
}();

// The bits of `code`, stored least significant first, as a left-aligned
// code read most significant first.
uint32_t reversed_left_aligned(uint32_t code) {
  return static_cast<uint32_t>(kReversedBytes[code & 0xff]) << 24 | kReversedBytes[(code >> 8) & 0xff] << 16 |
         kReversedBytes[(code >> 16) & 0xff] << 8 | kReversedBytes[code >> 24];
}

// As FFmpeg's build_table: codes no longer than the table fill it directly;
// longer ones sharing their first `table_bits` bits get one subtable, as wide
// as the longest of them needs, up to `table_bits`.
uint64_t table_entries(std::span<Code> codes, unsigned table_bits) {
  uint64_t total = uint64_t{1} << table_bits;
  for (size_t i = 0; i < codes.size();) {
    if (codes[i].length <= table_bits) {
      ++i;
      continue;
    }
    const uint32_t prefix = codes[i].bits >> (32 - table_bits);
    unsigned sub_bits = 0;
    size_t k = i;
    for (; k < codes.size() && codes[k].length > table_bits && (codes[k].bits >> (32 - table_bits)) == prefix; ++k) {
      codes[k].length -= table_bits;
      codes[k].bits <<= table_bits;
      sub_bits = std::max(sub_bits, codes[k].length);
    }
    total += table_entries(codes.subspan(i, k - i), std::min(sub_bits, table_bits));
    i = k;
  }
  return total;
}

}  // namespace

std::optional<uint64_t> vorbis_vlc_table_entries(std::span<const uint8_t> lengths, unsigned table_bits) {
  // Codeword assignment as ff_vorbis_len2vlc: each length takes the lowest
  // free node at its depth, codes stored least significant bit first.
  std::vector<Code> long_codes;
  std::array<uint32_t, 33> exit_at{};
  size_t p = 0;
  while (p < lengths.size() && lengths[p] == 0) ++p;
  if (p == lengths.size()) return uint64_t{1} << table_bits;
  auto keep = [&](uint32_t code, unsigned length) {
    if (length > table_bits) long_codes.push_back({reversed_left_aligned(code), length});
  };
  if (lengths[p] > 32) return std::nullopt;
  keep(0, lengths[p]);
  for (unsigned i = 0; i < lengths[p]; ++i) exit_at[i + 1] = 1u << i;
  for (++p; p < lengths.size(); ++p) {
    const unsigned length = lengths[p];
    if (length > 32) return std::nullopt;
    if (length == 0) continue;
    unsigned i = length;
    while (i > 0 && exit_at[i] == 0) --i;
    if (i == 0) return std::nullopt;
    const uint32_t code = exit_at[i];
    exit_at[i] = 0;
    for (unsigned j = i + 1; j <= length; ++j) exit_at[j] = code + (1u << (j - 1));
    keep(code, length);
  }
  std::sort(long_codes.begin(), long_codes.end(), [](const Code& a, const Code& b) { return a.bits < b.bits; });
  return table_entries(long_codes, table_bits);
}

}  // namespace wkz::media::codec_setup
