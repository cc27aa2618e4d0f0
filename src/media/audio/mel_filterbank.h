// The Slaney-scale mel filterbank with Slaney (area) normalisation, computed
// in 64-bit floats: the filterbank librosa.filters.mel builds with
// htk=False, norm="slaney".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace wkz::media {

// Hz to mel and back on the Slaney scale (linear below 1 kHz, logarithmic above).
double hz_to_mel(double hz);
double mel_to_hz(double mel);

// count points evenly spaced on the mel scale from fmin to fmax, in Hz.
std::vector<double> mel_frequencies(int64_t count, double fmin, double fmax);

// The weights [n_mels][n_fft / 2 + 1], row by row, narrowed to 32 bits. The
// error is the failure's text (non-positive sizes, a bad frequency range, mel
// points that are not strictly increasing).
std::expected<std::vector<float>, std::string> mel_filterbank_weights(int64_t sr, int64_t n_fft, int64_t n_mels,
                                                                      float fmin, float fmax);

}  // namespace wkz::media
