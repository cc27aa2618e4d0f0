// The fmt chunk of a little-endian RIFF/WAVE file, read as FFmpeg's WAV reader
// and decoders read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace wkz::media {

// Format tags of the fmt chunk that the readers here tell apart.
enum WaveFormatTag : uint16_t {
  kWavePcm = 1,
  kWaveFloat = 3,
  kWaveALaw = 6,
  kWaveMuLaw = 7,
  kWaveExtensible = 0xFFFE,
};

// The bytes of one frame of the audio that the fmt chunk `body` describes, in
// the frames FFmpeg decodes it in. Its PCM decoder (integer PCM, float, A-law,
// mu-law, and the extensible forms of these) takes one sample of each channel
// at a time, in the sample size of the codec the reader chose, whatever block
// size the header states; every other decoder takes whole blocks of the
// header's block_align. 0 where the body states neither.
size_t decoded_frame_bytes(std::span<const uint8_t> body);

}  // namespace wkz::media
