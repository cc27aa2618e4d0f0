// The dmel audio encoder: audio file bytes to a log10 mel spectrogram with one
// row per audio token, each value quantised to the nearest of a few evenly
// spaced levels. Decoding and resampling are the audio decoder's; the signal
// path runs in libtorch (compatibility forms: a libtorch failure is a broken
// invariant, never an error value, and libtorch running out of memory is
// std::bad_alloc).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "media/audio/audio_decoder.h"
#include "media/audio/encoder_params.h"
#include "media/torch/tensor.h"

namespace wkz::media {

// The encoding of T frames.
struct EncodedAudio {
  std::vector<int64_t> token_ids;     // audio_token_id T times, then audio_end_token_id
  std::vector<float> token_weights;   // input_audio_loss_weight T times, then 0.0
  torch_stable::Tensor mel;           // float32 [T, n_mels], log10 mel before quantisation
  torch_stable::Tensor dmel;          // int32 [T, n_mels], contiguous, level indices
};

// Decodes `bytes`, resamples them to params.sample_rate through `resample`,
// raises quiet audio to the RMS floor and encodes it. Errors are texts: the
// decoder's, the settings' and the encoder's own (audio with no samples
// included), never a libtorch failure.
std::expected<EncodedAudio, AudioDecodeError> encode_audio(std::span<const uint8_t> bytes,
                                                           const EncoderParams& params, const Resampler& resample);

struct DmelFeatures {
  torch_stable::Tensor levels;  // uint8 [T, n_mels]
  torch_stable::Tensor mel;     // float32 [T, n_mels]
};

// The dmel features of an audio tensor [N] or [1, N] (N >= 1). Settings outside
// the encoder's limits and empty audio are refused with a text.
std::expected<DmelFeatures, std::string> dmel_from_audio(const torch_stable::Tensor& audio, int64_t sample_rate,
                                                         int64_t n_fft, int64_t hop, int64_t window,
                                                         float dmel_min_value, float dmel_max_value, int64_t n_mels,
                                                         int64_t num_dmel_bins);

// A failure of log_mel_spectrogram, a RuntimeError in the Python form of the
// text ("RuntimeError: <message>").
struct LogMelError {
  std::string message;
  std::string python_form() const { return "RuntimeError: " + message; }
};

// log10 of the mel power-magnitude spectrogram, float32 [n_mels, T]: left
// padding of n_fft - hop zeros, right padding to a whole number of hops, an
// STFT without centring under a periodic Hann window of `window` samples.
// The caller has checked hop >= 1 and 1 <= window <= n_fft.
std::expected<torch_stable::Tensor, LogMelError> log_mel_spectrogram(const torch_stable::Tensor& x,
                                                                     int64_t sample_rate, int64_t n_fft,
                                                                     int64_t window, int64_t hop, float fmin,
                                                                     float fmax, int64_t n_mels);

struct QuantizedLevels {
  torch_stable::Tensor indices;  // uint8, the input's shape
  torch_stable::Tensor values;   // float32, the input's shape
};

// Nearest of linspace(bins, min, max) for every value clamped to [min, max];
// a tie goes to the lower level. 1 <= bins <= 256.
QuantizedLevels quantize_levels(const torch_stable::Tensor& x, int64_t num_dmel_bins, float dmel_min_value,
                                float dmel_max_value);

// How many Hann windows and mel filterbanks the process-wide caches have built.
struct DmelCacheStats {
  size_t hann_windows_built = 0;
  size_t mel_filterbanks_built = 0;
};
DmelCacheStats dmel_cache_stats();

}  // namespace wkz::media
