/*
 * Estimates decoder memory by walking Vorbis headers without decoding audio. Extradata is first
 * split into its headers; the identification header gives the channel count and block size, then
 * the set-up header is read bit by bit: codebooks, time entries, floors, residues. One bit reader
 * and one running estimate pass through all the steps, so each step must consume exactly the bits
 * of its element or all later ones are misread. A step that returns false ends the walk, and the
 * sum reached so far is the result.
 */
#include "media/audio/codec_setup/vorbis_setup.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "media/audio/codec_setup/lsb_bit_reader.h"
#include "media/audio/codec_setup/vlc_table_size.h"

namespace wkz::media::codec_setup {
namespace {

// FFmpeg's limits and table widths (vorbisdec.c).
constexpr unsigned kMaxCodebookEntries = 1u << 16;
constexpr unsigned kTableBits = 8;
constexpr unsigned kLongTableBits = 11;
constexpr unsigned kMaxPartitions = 65535;
constexpr uint64_t kTableEntryBytes = 4;

struct Headers {
  std::span<const uint8_t> identification, setup;
};

// The three headers, split as avpriv_split_xiph_headers splits them.
std::optional<Headers> split_headers(std::span<const uint8_t> data) {
  std::array<std::span<const uint8_t>, 3> parts;
  // A first 16-bit size of 30 (bytes 00 1E), the length of an identification header, marks the
  // form with sizes. The laced form starts with 2, the number of packets less one, so the two
  // cannot be confused.
  if (data.size() >= 6 && (data[0] << 8 | data[1]) == 30) {
    size_t at = 0;
    for (auto& part : parts) {
      if (at + 2 > data.size()) return std::nullopt;
      const size_t length = static_cast<size_t>(data[at] << 8 | data[at + 1]);
      at += 2;
      // The check above keeps `at` within the data, so this subtraction cannot wrap.
      if (length > data.size() - at) return std::nullopt;
      part = data.subspan(at, length);
      at += length;
    }
  } else if (data.size() >= 3 && data[0] == 2) {
    size_t at = 1;
    std::array<size_t, 2> lengths{};
    for (size_t& length : lengths) {
      // Bytes of 255 add up until a smaller one ends the length: FF 2D is 255 + 45 = 300.
      while (at < data.size() && data[at] == 0xff) {
        length += 0xff;
        ++at;
      }
      if (at >= data.size()) return std::nullopt;
      length += data[at++];
    }
    // Only two lengths are laced; the third header is whatever remains after them.
    if (lengths[0] + lengths[1] > data.size() - at) return std::nullopt;
    parts[0] = data.subspan(at, lengths[0]);
    parts[1] = data.subspan(at + lengths[0], lengths[1]);
    parts[2] = data.subspan(at + lengths[0] + lengths[1]);
  } else {
    return std::nullopt;
  }
  // The middle part, the comment header, is split off only to find where the set-up header starts.
  return Headers{parts[0], parts[2]};
}

bool starts_header(std::span<const uint8_t> header, uint8_t type) {
  return header.size() >= 7 && header[0] == type && std::memcmp(header.data() + 1, "vorbis", 6) == 0;
}

unsigned ilog(uint32_t value) {
  unsigned bits = 0;
  while (value) {
    ++bits;
    value >>= 1;
  }
  return bits;
}

// ff_vorbis_nth_root: the largest r with r^n <= x.
unsigned nth_root(unsigned x, unsigned n) {
  // `n` must not be 0: every power would be 1 and the search would not end. add_codebook turns
  // away 0 dimensions before it calls this.
  unsigned r = 1;
  auto power_at_most = [x, n](unsigned base) {
    uint64_t value = 1;
    for (unsigned i = 0; i < n; ++i) {
      value *= base;
      if (value > x) return false;
    }
    return true;
  };
  while (power_at_most(r + 1)) ++r;
  return r;
}

// `channels` has to be set before the residues are read, as add_residue multiplies by it.
struct Estimate {
  uint64_t bytes = 0;
  unsigned codebooks = 0;
  unsigned channels = 0;
};

// One codebook: its vectors (lookup type 1) and its code tables. False where
// the decoder stops reading.
bool add_codebook(LsbBitReader& bits, Estimate& estimate, std::vector<uint8_t>& lengths) {
  if (bits.read(24) != 0x564342) return false;
  const unsigned dimensions = bits.read(16);
  const unsigned entries = bits.read(24);
  // Checked before `lengths` is sized, so a 24-bit entry count cannot ask for more than 65,536
  // bytes.
  if (dimensions == 0 || dimensions > 16 || entries > kMaxCodebookEntries) return false;
  lengths.assign(entries, 0);
  unsigned used = 0;
  if (bits.read(1)) {  // ordered
    unsigned length = bits.read(5) + 1;
    unsigned entry = 0;
    for (; entry < entries && length <= 32; ++length) {
      // The width shrinks with the entries left: with 8 left the count takes 4 bits and may state
      // up to 15. The inner loop therefore stops at `entries`, and the overshoot is refused after
      // the loop.
      const unsigned count = bits.read(ilog(entries - entry));
      for (unsigned i = entry; i < entry + count && i < entries; ++i) lengths[i] = static_cast<uint8_t>(length);
      entry += count;
    }
    if (entry > entries) return false;
    used = entries;
  } else {
    const bool sparse = bits.read(1) != 0;
    for (unsigned i = 0; i < entries; ++i) {
      // A flag bit precedes an entry only in a sparse book; reading one otherwise would shift all
      // that follows.
      if (!sparse || bits.read(1)) {
        lengths[i] = static_cast<uint8_t>(bits.read(5) + 1);
        ++used;
      }
    }
  }
  const unsigned lookup = bits.read(4);
  if (lookup >= 2) return false;
  if (lookup == 1) {
    // The stored values are few because vectors combine them: 81 entries of 4 dimensions need 3
    // values, as 3^4 = 81. They are read only to move past them.
    const unsigned values = nth_root(entries, dimensions);
    bits.read(32);
    bits.read(32);
    const unsigned value_bits = bits.read(4) + 1;
    bits.read(1);
    for (unsigned i = 0; i < values; ++i) bits.read(value_bits);
    // For 81 used entries of 4 dimensions this adds 81 * 4 * 4 = 1,296 bytes.
    estimate.bytes += uint64_t{used} * dimensions * sizeof(float);
    // Dropping unused entries does not change the table size, since vorbis_vlc_table_entries skips
    // zero lengths.
    lengths.erase(std::remove(lengths.begin(), lengths.end(), uint8_t{0}), lengths.end());
  }
  const unsigned longest = lengths.empty() ? 0 : *std::max_element(lengths.begin(), lengths.end());
  // Three lookups of 8 bits cover codes up to 24 bits; a longest code of 25 moves to 11 bits,
  // where three cover 33.
  const unsigned table_bits = longest > 3 * kTableBits ? kLongTableBits : kTableBits;
  const std::optional<uint64_t> table = vorbis_vlc_table_entries(lengths, table_bits);
  if (!table) return false;
  estimate.bytes += *table * kTableEntryBytes;
  ++estimate.codebooks;
  return true;
}

// One floor; only floor 0's maps take memory worth counting.
bool skip_floor(LsbBitReader& bits, Estimate& estimate, uint32_t large_block) {
  const unsigned type = bits.read(16);
  if (type == 1) {
    const unsigned partitions = bits.read(5);
    std::array<unsigned, 32> classes{};
    // Stays -1 without partitions, so that no class is read then.
    int maximum_class = -1;
    for (unsigned j = 0; j < partitions; ++j) {
      classes[j] = bits.read(4);
      maximum_class = std::max(maximum_class, static_cast<int>(classes[j]));
    }
    std::array<unsigned, 16> dimensions{};
    for (int j = 0; j <= maximum_class; ++j) {
      dimensions[static_cast<size_t>(j)] = bits.read(3) + 1;
      const unsigned subclasses = bits.read(2);
      if (subclasses) bits.read(8);
      // A class has 2^subclasses books: 2 subclass bits mean four 8-bit reads.
      for (unsigned k = 0; k < (1u << subclasses); ++k) bits.read(8);
    }
    bits.read(2);
    const unsigned range_bits = bits.read(4);
    for (unsigned j = 0; j < partitions; ++j) {
      for (unsigned k = 0; k < dimensions[classes[j]]; ++k) bits.read(range_bits);
    }
    return true;
  }
  if (type == 0) {
    const unsigned order = bits.read(8), rate = bits.read(16), bark_map_size = bits.read(16);
    if (order == 0 || rate == 0 || bark_map_size == 0) return false;
    bits.read(6 + 8);
    const unsigned books = bits.read(4) + 1;
    for (unsigned i = 0; i < books; ++i) bits.read(8);
    // A large block of 2048 adds 2050 * 4 = 8,200 bytes.
    estimate.bytes += (uint64_t{large_block} + 2) * sizeof(int32_t);
    return true;
  }
  return false;
}

// One residue: its classification buffer, a byte per partition and channel.
bool add_residue(LsbBitReader& bits, Estimate& estimate) {
  bits.read(16);
  const uint32_t begin = bits.read(24);
  const uint32_t end = bits.read(24);
  const uint32_t partition_size = bits.read(24) + 1;
  // Testing the order first keeps the unsigned difference from wrapping, and the 1 added to the
  // partition size rules out a division by zero.
  if (begin > end || (end - begin) / partition_size > kMaxPartitions) return false;
  const unsigned classifications = bits.read(6) + 1;
  bits.read(8);
  std::array<unsigned, 64> cascade{};
  for (unsigned j = 0; j < classifications; ++j) {
    const unsigned low = bits.read(3);
    const unsigned high = bits.read(1) ? bits.read(5) : 0;
    cascade[j] = high << 3 | low;
  }
  // A second loop, because the book numbers come after the cascades of all classes. Each set bit
  // stands for one book: high 2 and low 5 make 21, binary 10101, so three are read.
  for (unsigned j = 0; j < classifications; ++j) {
    for (unsigned k = 0; k < 8; ++k) {
      if (cascade[j] & (1u << k)) bits.read(8);
    }
  }
  // A range of 4096 in partitions of 32 for 2 channels adds 128 * 2 = 256 bytes.
  estimate.bytes += uint64_t{(end - begin) / partition_size} * estimate.channels;
  return true;
}

std::string channel_count(unsigned channels) {
  return std::to_string(channels) + (channels == 1 ? " channel" : " channels");
}

}  // namespace

SetupCost vorbis_setup_cost(std::span<const uint8_t> extradata) {
  const std::optional<Headers> headers = split_headers(extradata);
  if (!headers) return {};
  return vorbis_headers_cost(headers->identification, headers->setup);
}

SetupCost vorbis_headers_cost(std::span<const uint8_t> identification, std::span<const uint8_t> setup) {
  if (!starts_header(identification, 1) || identification.size() < 29) return {};
  Estimate estimate;
  const std::span<const uint8_t> id = identification;
  estimate.channels = id[11];
  // Both block sizes are exponents in one byte: B8 gives a small block of 2^8 = 256 and a large
  // one of 2^11 = 2048.
  const unsigned small_bits = id[28] & 15, large_bits = id[28] >> 4;
  if (estimate.channels == 0 || small_bits < 6 || large_bits > 13 || small_bits > large_bits) return {};
  const uint32_t large_block = 1u << large_bits;
  // The residues of every channel, the overlap saved between blocks and a
  // decoded frame: half a large block each, the overlap a quarter.
  estimate.bytes += uint64_t{large_block} * estimate.channels * sizeof(float) * 5 / 4;
  // With 2 channels and a large block of 2048 this is 20,480 bytes, and it stands alone when no
  // set-up header follows.
  SetupCost cost{estimate.bytes, "identification header of " + channel_count(estimate.channels)};
  if (!starts_header(setup, 5)) return cost;

  LsbBitReader bits(setup.subspan(7));
  const unsigned codebooks = bits.read(8) + 1;
  std::vector<uint8_t> lengths;
  // Captures by reference, so it reports the bytes and codebooks counted at the moment the walk
  // stops.
  auto finish = [&] {
    return SetupCost{estimate.bytes, "set-up header of " + std::to_string(estimate.codebooks) + " codebooks for " +
                                         channel_count(estimate.channels)};
  };
  for (unsigned i = 0; i < codebooks; ++i) {
    if (!add_codebook(bits, estimate, lengths)) return finish();
  }
  const unsigned times = bits.read(6) + 1;
  for (unsigned i = 0; i < times; ++i) {
    if (bits.read(16) != 0) return finish();
  }
  const unsigned floors = bits.read(6) + 1;
  for (unsigned i = 0; i < floors; ++i) {
    if (!skip_floor(bits, estimate, large_block)) return finish();
  }
  const unsigned residues = bits.read(6) + 1;
  for (unsigned i = 0; i < residues; ++i) {
    if (!add_residue(bits, estimate)) return finish();
  }
  return finish();
}

}  // namespace wkz::media::codec_setup
