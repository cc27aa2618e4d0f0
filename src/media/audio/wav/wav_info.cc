/*
 * Checks for a WAVE file, answers a first fmt chunk of rate 0 without decoding, and otherwise
 * takes the decoder's own frame count and rate.
 */
#include "media/audio/wav/wav_info.h"

#include "media/audio/wav/riff_chunks.h"

namespace wkz::media {

std::expected<AudioFrameCount, AudioDecodeError> wav_info(std::span<const uint8_t> bytes) {
  if (!is_wave_file(bytes)) return std::unexpected(AudioDecodeError{"not a RIFF/WAVE file"});
  const std::optional<WavFmtFields> fmt = wav_first_fmt(bytes);
  if (fmt && fmt->sample_rate == 0) return AudioFrameCount{0, 0};
  return count_decoded_frames(bytes, "input.wav");
}

}  // namespace wkz::media
