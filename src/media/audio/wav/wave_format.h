// The fmt chunk of a little-endian RIFF/WAVE file, read as FFmpeg's WAV reader
// and decoders read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace wkz::media {

// Format tags of the fmt chunk that the readers here tell apart.
enum WaveFormatTag : uint16_t {
  kWavePcm = 1,
  kWaveMsAdpcm = 2,
  kWaveFloat = 3,
  kWaveALaw = 6,
  kWaveMuLaw = 7,
  kWaveImaAdpcm = 0x11,
  kWaveGsm610 = 0x31,
  kWaveExtensible = 0xFFFE,
};

// The bytes of one frame of the audio that the fmt chunk `body` describes, in
// the frames FFmpeg decodes it in. Its PCM decoder (integer PCM, float, A-law,
// mu-law, and the extensible forms of these) takes one sample of each channel
// at a time, in the sample size of the codec the reader chose, whatever block
// size the header states; every other decoder takes whole blocks of the
// header's block_align. 0 where the body states neither.
size_t decoded_frame_bytes(std::span<const uint8_t> body);

// The blocks of a WAV block codec (MS ADPCM, IMA ADPCM, GSM 6.10) as FFmpeg's
// decoders take them. A block's header sets the decoder's state and the
// nibbles after it are decoded one after another, so FFmpeg's ADPCM decoders
// (and sox) decode a last block cut short for the frames its bytes hold; a
// GSM block is one unit, and a part of one does not decode.
struct WaveBlocks {
  uint16_t format_tag = 0;
  uint16_t channels = 0;
  size_t block_bytes = 0;
  // The frames a whole block decodes to; 0 where that is not known here
  // (another sample size, or a channel layout FFmpeg reads in its own way).
  int64_t block_frames = 0;
  // The fewest bytes of a last, partial block that decode to a frame; 0
  // where a partial block never decodes.
  size_t least_partial_bytes = 0;

  // Of `data_bytes` bytes of audio, those the decoder takes: the whole blocks
  // and, of a partial last block, what decodes to frames (for IMA ADPCM, its
  // whole groups of nibbles).
  size_t decoded_bytes(size_t data_bytes) const;
  // The frames `data_bytes` bytes of audio decode to; only where block_frames
  // is known.
  int64_t frames(size_t data_bytes) const;
};

// The blocks of audio in the block codec `format_tag` with the fmt chunk's
// channels, block size and sample size; none for other formats and for a
// block size of 0.
std::optional<WaveBlocks> wave_blocks(uint16_t format_tag, uint16_t channels, uint16_t block_align, uint16_t bits);

// The same from a little-endian fmt chunk `body`; none where it is too short
// to state a sample size.
std::optional<WaveBlocks> wave_blocks(std::span<const uint8_t> body);

}  // namespace wkz::media
