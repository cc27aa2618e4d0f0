// Audio file bytes to one channel of float samples, through FFmpeg's
// libraries reading from memory.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wkz::media {

// The failure of audio decoding and encoding: its text is the message alone.
struct AudioDecodeError {
  std::string message;
};

struct DecodedAudio {
  std::vector<float> samples;  // mono
  uint32_t sample_rate = 0;
};

// Decodes the default audio track of `bytes` to mono at the file's own rate.
// `hint` is a file name whose extension helps the container probe.
std::expected<DecodedAudio, AudioDecodeError> decode_audio_mono(std::span<const uint8_t> bytes,
                                                                std::string_view hint);

// Resamples mono samples from `from_rate` to `to_rate`; the error is the
// failure's text. The binding layer supplies one that calls librosa.
using Resampler = std::function<std::expected<std::vector<float>, std::string>(
    std::span<const float> samples, uint32_t from_rate, int64_t to_rate)>;

// decode_audio_mono, then `resample` when the decoded rate differs from
// `target_rate`. Empty bytes give no samples and decode nothing.
std::expected<std::vector<float>, AudioDecodeError> decode_and_resample(std::span<const uint8_t> bytes,
                                                                        int64_t target_rate,
                                                                        std::string_view hint,
                                                                        const Resampler& resample);

}  // namespace wkz::media
