/*
 * Builds triangular mel filters as a dense matrix over FFT bins. Band edges are spaced evenly in
 * mel by mel_frequencies, which converts the limits with hz_to_mel and each point back with
 * mel_to_hz. Neighbouring filters share these edges, so each triangle peaks where the next one
 * starts. The arithmetic stays in double until a weight is stored.
 */
#include "media/audio/mel_filterbank.h"

#include <algorithm>
#include <cmath>

#include "media/audio/encoder_params.h"

namespace wkz::media {
namespace {

constexpr double kHzPerMel = 200.0 / 3.0;
// 1000 / kHzPerMel as computed in 64-bit floats.
constexpr double kLogRegionMel = 14.999999999999998;
// ln(6.4) / 27: the log step per mel above 1 kHz.
constexpr double kLogStep = 0.06875177742094912;

}  // namespace

double hz_to_mel(double hz) {
  if (hz < 1000.0) return hz / kHzPerMel;
  return kLogRegionMel + std::log(hz / 1000.0) / kLogStep;
}

double mel_to_hz(double mel) {
  // The boundary mel itself takes the logarithmic branch, where exp(0) gives exactly 1000 Hz,
  // matching hz_to_mel(1000).
  if (mel < kLogRegionMel) return kHzPerMel * mel;
  return 1000.0 * std::exp((mel - kLogRegionMel) * kLogStep);
}

std::vector<double> mel_frequencies(int64_t count, double fmin, double fmax) {
  std::vector<double> out;
  if (count <= 0) return out;
  out.reserve(static_cast<size_t>(count));
  double low = hz_to_mel(fmin);
  double high = hz_to_mel(fmax);
  // A single point would otherwise divide 0 by 0; with 1 it lands on fmin.
  double last = count > 1 ? static_cast<double>(count - 1) : 1.0;
  for (int64_t i = 0; i < count; ++i) {
    double mel = (high - low) * (static_cast<double>(i) / last) + low;
    out.push_back(mel_to_hz(mel));
  }
  return out;
}

std::expected<std::vector<float>, std::string> mel_filterbank_weights(int64_t sr, int64_t n_fft, int64_t n_mels,
                                                                      float fmin, float fmax) {
  if (sr < 1 || n_fft < 1 || n_mels < 1) {
    return std::unexpected("sr, n_fft, and n_mels must be positive, got sr=" + std::to_string(sr) +
                           ", n_fft=" + std::to_string(n_fft) + ", n_mels=" + std::to_string(n_mels));
  }
  if (!std::isfinite(fmin) || !std::isfinite(fmax) || !(fmin < fmax)) {
    return std::unexpected("invalid mel frequency range: fmin=" + plain_float_text(fmin) +
                           ", fmax=" + plain_float_text(fmax));
  }
  // Bins run from 0 Hz to the Nyquist frequency: n_fft 400 at 16000 Hz gives 201 bins, 40 Hz
  // apart, ending at 8000.
  const int64_t n_freqs = n_fft / 2 + 1;
  std::vector<double> fft_freqs(static_cast<size_t>(n_freqs));
  for (int64_t k = 0; k < n_freqs; ++k) {
    fft_freqs[static_cast<size_t>(k)] = static_cast<double>(k) * static_cast<double>(sr) / static_cast<double>(n_fft);
  }
  // Each filter needs a left edge, a peak and a right edge, so 80 filters take 82 points and 81
  // gaps.
  std::vector<double> hz = mel_frequencies(n_mels + 2, fmin, fmax);
  std::vector<double> diff(static_cast<size_t>(n_mels + 1));
  for (size_t i = 0; i < diff.size(); ++i) {
    diff[i] = hz[i + 1] - hz[i];
    // The slopes below divide by these gaps, so a zero or NaN gap must stop here.
    if (!std::isfinite(diff[i]) || !(diff[i] > 0.0)) {
      return std::unexpected(std::string("mel frequencies must be finite and strictly increasing"));
    }
  }
  std::vector<float> weights(static_cast<size_t>(n_mels * n_freqs));
  for (int64_t i = 0; i < n_mels; ++i) {
    const size_t b = static_cast<size_t>(i);
    // A triangle of height 1 has area width / 2, so this factor makes its area 1 in Hz.
    const double norm = 2.0 / (hz[b + 2] - hz[b]);
    float* row = weights.data() + b * static_cast<size_t>(n_freqs);
    for (int64_t k = 0; k < n_freqs; ++k) {
      double f = fft_freqs[static_cast<size_t>(k)];
      double lower = (f - hz[b]) / diff[b];
      double upper = (hz[b + 2] - f) / diff[b + 1];
      // Outside the triangle one slope is negative, which the clamp turns into 0.
      double w = std::max(0.0, std::min(lower, upper));
      row[k] = static_cast<float>(w * norm);
    }
  }
  return weights;
}

}  // namespace wkz::media
