// The settings of the dmel audio encoder and the sample counts derived from
// them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace wkz::media {

struct EncoderParams {
  int64_t sample_rate = 16000;
  double window_size_multiplier = 2.0;  // analysis window length in hops
  std::optional<int64_t> n_fft;         // none: the window length
  int64_t n_mels = 80;
  int64_t num_dmel_bins = 16;
  float dmel_min_value = -7.0f;  // log10 value of the lowest level
  float dmel_max_value = 2.0f;
  double audio_token_duration_s = 0.05;  // the hop, in seconds
  int64_t audio_token_id = -1;
  int64_t audio_end_token_id = -1;
  float input_audio_loss_weight = 0.0f;
  std::optional<int64_t> expected_num_frames;  // required sample count after resampling
  double audio_rms_norm_floor = 0.0;           // 0 turns the RMS boost off

  // "EncoderParams { sample_rate: 16000, window_size_multiplier: 2.0, n_fft: None, ... }".
  std::string debug_string() const;
  bool operator==(const EncoderParams&) const = default;
};

// Sample counts of one encoder configuration.
struct Framing {
  int64_t hop = 0;
  int64_t window = 0;
  int64_t n_fft = 0;
};

// Checks that the hop and the window are whole numbers of samples and that the
// settings are inside the encoder's limits (1 to 256 levels, a hop and window
// of at least one sample, an FFT no shorter than the window). The error is the
// failure's text.
std::expected<Framing, std::string> framing_of(const EncoderParams& params);

// The encoder's limits: 1 to 256 levels, a hop and a window of at least one
// sample, an FFT no shorter than the window. The text of the first one broken.
std::optional<std::string> check_encoder_limits(int64_t hop, int64_t window, int64_t n_fft, int64_t num_dmel_bins);

// The shortest decimal that reads back to `value`, without exponent and
// without a fraction for whole numbers ("2", "0.05", "NaN", "inf").
std::string plain_float_text(double value);
std::string plain_float_text(float value);

}  // namespace wkz::media
