#include "media/audio/wave_format.h"

#include <cstring>

#include "media/audio/file_bytes.h"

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

}  // namespace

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
