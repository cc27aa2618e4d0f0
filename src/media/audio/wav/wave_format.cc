#include "media/audio/wav/wave_format.h"

#include <cstring>
#include <optional>

#include "media/audio/common/file_bytes.h"

namespace wkz::media {
namespace {

// The GUID of an extensible format's subformat after its first four bytes,
// which hold the plain format tag: {tag}-0000-0010-8000-00AA00389B71.
constexpr uint8_t kSubformatGuidTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

uint16_t read_le16(std::span<const uint8_t> body, size_t at) { return media::read_le16(body.data() + at); }

// The bytes of one sample of the PCM codec FFmpeg's reader chooses for a
// format tag and sample size; 0 for a tag that is no PCM one, or a size for
// which the reader finds no codec.
size_t pcm_sample_bytes(uint32_t tag, uint16_t bits, uint16_t block_align, uint16_t channels) {
  switch (tag) {
    case kWavePcm: {
      if (bits == 0 || bits > 64) return 0;
      const size_t bytes = (bits + 7u) / 8u;
      // 24-bit samples in blocks of 32-bit words are read as such words.
      if (bits == 24 && block_align == 4 * channels) return 4;
      return bytes <= 4 || bytes == 8 ? bytes : 0;
    }
    case kWaveFloat: return bits == 32 ? 4 : bits == 64 ? 8 : 0;
    case kWaveALaw:
    case kWaveMuLaw: return 1;
    default: return 0;
  }
}

// The frames FFmpeg's 4-bit ADPCM decoders make of `bytes` bytes of one
// block, header included (at least the block's least_partial_bytes): IMA
// ADPCM has a 4-byte header per channel holding the first sample, then
// groups of 4 bytes per channel holding 8 samples each, and bytes short of a
// group are not read; MS ADPCM has a 7-byte header per channel holding two
// samples, then a sample per nibble, channels interleaved.
int64_t adpcm_frames(uint16_t format_tag, size_t channels, size_t bytes) {
  if (format_tag == kWaveImaAdpcm) return 1 + static_cast<int64_t>((bytes - 4 * channels) / (4 * channels)) * 8;
  return static_cast<int64_t>((bytes - 6 * channels) * 2 / channels);
}

}  // namespace

size_t WaveBlocks::decoded_bytes(size_t data_bytes) const {
  const size_t partial = data_bytes % block_bytes;
  if (least_partial_bytes == 0 || partial < least_partial_bytes) return data_bytes - partial;
  // IMA ADPCM decodes a part of a block in whole groups of 4 bytes per
  // channel; the decoder refuses the bytes after the last one.
  const size_t group = 4u * channels;
  return format_tag == kWaveImaAdpcm ? data_bytes - partial % group : data_bytes;
}

int64_t WaveBlocks::frames(size_t data_bytes) const {
  const size_t partial = decoded_bytes(data_bytes) % block_bytes;
  return static_cast<int64_t>(data_bytes / block_bytes) * block_frames +
         (partial == 0 ? 0 : adpcm_frames(format_tag, channels, partial));
}

std::optional<WaveBlocks> wave_blocks(uint16_t format_tag, uint16_t channels, uint16_t block_align, uint16_t bits) {
  if (block_align == 0) return std::nullopt;
  WaveBlocks blocks{.format_tag = format_tag, .channels = channels, .block_bytes = block_align};
  switch (format_tag) {
    case kWaveImaAdpcm:
    case kWaveMsAdpcm: {
      // FFmpeg's IMA ADPCM decoder refuses more than two channels, and its MS
      // ADPCM decoder lays more than two out in a way of its own; both read
      // other sample sizes in other groups.
      if (bits != 4 || channels == 0 || channels > 2) return blocks;
      const size_t header = (format_tag == kWaveImaAdpcm ? 4u : 7u) * channels;
      if (block_align < header) return blocks;
      // The fewest bytes that make a frame: an IMA header; for MS ADPCM,
      // whose frames FFmpeg reckons as (bytes - 6 a channel) * 2 / channels,
      // 7 bytes of a mono header and 13 of a stereo one's 14.
      blocks.least_partial_bytes = format_tag == kWaveImaAdpcm ? header : 6u * channels + (channels + 1u) / 2u;
      blocks.block_frames = adpcm_frames(format_tag, channels, block_align);
      return blocks;
    }
    case kWaveGsm610:
      // Two GSM frames of 160 samples in a block of 65 bytes, or fewer bytes
      // in the shortened form FFmpeg also reads.
      if (channels == 1) blocks.block_frames = 320;
      return blocks;
    default: return std::nullopt;
  }
}

std::optional<WaveBlocks> wave_blocks(std::span<const uint8_t> body) {
  if (body.size() < 16) return std::nullopt;
  return wave_blocks(read_le16(body, 0), read_le16(body, 2), read_le16(body, 12), read_le16(body, 14));
}

size_t decoded_frame_bytes(std::span<const uint8_t> body) {
  if (body.size() < 14) return 0;  // too short for FFmpeg's reader, which refuses it
  uint32_t tag = read_le16(body, 0);
  const uint16_t channels = read_le16(body, 2);
  const uint16_t block_align = read_le16(body, 12);
  // A 14-byte WAVEFORMAT states no sample size, which the reader takes as 8 bits.
  uint16_t bits = body.size() == 14 ? 8 : body.size() >= 16 ? read_le16(body, 14) : 0;
  if (tag == kWaveExtensible) {
    // The reader knows the format only from a whole extension (cbSize of at
    // least 22 bytes) naming a plain format tag; its valid-bits field, when
    // set, replaces the sample size.
    tag = 0;
    if (body.size() >= 40 && read_le16(body, 16) >= 22 &&
        std::memcmp(body.data() + 28, kSubformatGuidTail, sizeof kSubformatGuidTail) == 0) {
      tag = read_le32(body.data() + 24);
      if (const uint16_t valid_bits = read_le16(body, 18); valid_bits != 0) bits = valid_bits;
    }
  }
  const size_t sample_bytes = pcm_sample_bytes(tag, bits, block_align, channels);
  return sample_bytes != 0 ? sample_bytes * channels : block_align;
}

}  // namespace wkz::media
