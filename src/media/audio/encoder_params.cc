/*
 * Turns settings given in seconds and multiples into whole sample counts, refuses those the
 * encoder cannot run, and writes settings and numbers as text. framing_of sends the hop and the
 * window through whole_samples, then passes the results to check_encoder_limits, which the encoder
 * also calls directly.
 */
#include "media/audio/encoder_params.h"

#include <charconv>
#include <cmath>
#include <string>

#include "core/float_text.h"

namespace wkz::media {
namespace {

template <class F>
std::string plain_text(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation can be long: the largest double takes 309 digits, and one near 1e-308 with 17
  // significant digits about 326 characters.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return "NaN";
  return std::string(buffer, end);
}

std::string optional_text(const std::optional<int64_t>& value) {
  return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

// Rounds half away from zero; the value must lie within 1e-6 of a whole number
// that an int64 holds exactly.
std::optional<int64_t> whole_samples(double value) {
  double rounded = std::round(value);
  // The tolerance absorbs rounding in the products: 0.05 s at 16000 Hz passes as 800, while 1102.5
  // at 22050 Hz is refused. The negated test also refuses NaN and infinity.
  if (!(std::fabs(value - rounded) < 1e-6)) return std::nullopt;
  // Keeps the cast below in range; converting a double too large for int64 is undefined.
  if (!(std::fabs(rounded) < 9007199254740992.0)) return std::nullopt;
  return static_cast<int64_t>(rounded);
}

}  // namespace

std::optional<std::string> check_encoder_limits(int64_t hop, int64_t window, int64_t n_fft, int64_t num_dmel_bins) {
  // Beyond these limits libtorch would refuse the STFT (or the level indices
  // would not fit in a byte), so they are refused here in the encoder's words.
  if (num_dmel_bins < 1 || num_dmel_bins > 256) {
    return "num_dmel_bins must be between 1 and 256, got " + std::to_string(num_dmel_bins);
  }
  if (hop < 1) return "the hop must be at least 1 sample, got " + std::to_string(hop);
  if (window < 1) return "the analysis window must be at least 1 sample, got " + std::to_string(window);
  // As the window is at least 1 here, this also guarantees a positive n_fft.
  if (n_fft < window) {
    return "n_fft " + std::to_string(n_fft) + " is shorter than the analysis window of " + std::to_string(window) +
           " samples";
  }
  return std::nullopt;
}

std::string plain_float_text(double value) { return plain_text(value); }
// Kept apart from the double form so that 0.1f prints as 0.1, not with the extra digits it gains
// when widened.
std::string plain_float_text(float value) { return plain_text(value); }

// The fields are listed by hand, so a new one has to be added here, whereas the defaulted
// operator== picks it up by itself.
std::string EncoderParams::debug_string() const {
  std::string out = "EncoderParams { sample_rate: " + std::to_string(sample_rate);
  out += ", window_size_multiplier: " + debug_float_text(window_size_multiplier);
  out += ", n_fft: " + optional_text(n_fft);
  out += ", n_mels: " + std::to_string(n_mels);
  out += ", num_dmel_bins: " + std::to_string(num_dmel_bins);
  out += ", dmel_min_value: " + debug_float_text(dmel_min_value);
  out += ", dmel_max_value: " + debug_float_text(dmel_max_value);
  out += ", audio_token_duration_s: " + debug_float_text(audio_token_duration_s);
  out += ", audio_token_id: " + std::to_string(audio_token_id);
  out += ", audio_end_token_id: " + std::to_string(audio_end_token_id);
  out += ", input_audio_loss_weight: " + debug_float_text(input_audio_loss_weight);
  out += ", expected_num_frames: " + optional_text(expected_num_frames);
  out += ", audio_rms_norm_floor: " + debug_float_text(audio_rms_norm_floor);
  out += " }";
  return out;
}

std::expected<Framing, std::string> framing_of(const EncoderParams& params) {
  auto framing_error = [&] {
    return std::unexpected("sample_rate " + std::to_string(params.sample_rate) +
                           " Hz has no whole-sample framing at audio_token_duration_s " +
                           plain_float_text(params.audio_token_duration_s) + " with window_size_multiplier " +
                           plain_float_text(params.window_size_multiplier));
  };
  double rate = static_cast<double>(params.sample_rate);
  // A duration of 0 passes as a hop of 0 and is refused by the limits below.
  auto hop = whole_samples(params.audio_token_duration_s * rate);
  if (!hop) return framing_error();
  // Computed from the duration, so the multiplier need not be whole: the defaults give 1600
  // samples, and 1.5 would give 1200.
  auto window = whole_samples(params.audio_token_duration_s * params.window_size_multiplier * rate);
  if (!window) return framing_error();

  int64_t n_fft = params.n_fft.value_or(*window);
  if (auto refused = check_encoder_limits(*hop, *window, n_fft, params.num_dmel_bins)) {
    return std::unexpected(std::move(*refused));
  }
  return Framing{*hop, *window, n_fft};
}

}  // namespace wkz::media
