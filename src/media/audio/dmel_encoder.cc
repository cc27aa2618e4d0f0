/*
 * Turns audio file bytes into a log10 mel spectrogram and a matching grid of level indices.
 * encode_audio settles the framing, decodes and resamples, raises quiet audio, then hands a tensor
 * to dmel_from_audio, which runs log_mel_spectrogram and quantize_levels and turns their [n_mels,
 * T] results into one row per token. The settings have to pass check_encoder_limits before
 * log_mel_spectrogram runs, because its padding takes a remainder by the hop. Hann windows and mel
 * filterbanks come from two caches that all threads share.
 */
#include "media/audio/dmel_encoder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "core/alloc/out_of_memory.h"
#include "media/audio/host_tensors.h"
#include "media/audio/mel_filterbank.h"
#include "media/torch/broken_invariant.h"

namespace wkz::media {
namespace {

using torch_stable::Device;
using torch_stable::Dtype;
using torch_stable::Tensor;

// A process-wide map of read-only tensors. The lock is held for one lookup or
// one insertion, never while an entry is built: two threads may build the same
// entry, and the later insertion replaces the earlier (equal) one. A broken
// invariant that unwinds while the lock is held poisons the cache for good;
// running out of memory (std::bad_alloc) does not: a lookup changes nothing
// and a failed insertion leaves the map as it was.
template <class Key, class Hash>
class TensorCache {
 public:
  explicit TensorCache(const char* poisoned_text) : poisoned_text_(poisoned_text) {}

  std::optional<Tensor> find(const Key& key) {
    Locked locked(*this);
    return sparing_out_of_memory(
        [&]() -> std::optional<Tensor> {
          auto it = entries_.find(key);
          if (it == entries_.end()) return std::nullopt;
          // The handle is cloned while the lock is held, since another thread's store may replace
          // the entry as soon as it is released.
          return it->second.shallow_clone();
        },
        locked);
  }

  // Stores a fully built entry and hands back a second handle to it.
  Tensor store(const Key& key, Tensor tensor) {
    // Cloned before the move below empties `tensor`, and before the lock, so that a failure here
    // cannot poison the cache.
    Tensor handed_out = tensor.shallow_clone();
    Locked locked(*this);
    sparing_out_of_memory([&] { entries_.insert_or_assign(key, std::move(tensor)); }, locked);
    // Counts successful stores, not distinct keys: two threads that both miss the same key add 2
    // for one entry.
    ++built_;
    return handed_out;
  }

  size_t built() {
    Locked locked(*this);
    return built_;
  }

 private:
  // Holds the mutex for one cache operation and notices when that operation unwinds. The count of
  // uncaught exceptions is taken at construction, so a lock used while another exception is
  // already unwinding (count 1 before and after) does not poison the cache.
  class Locked {
   public:
    explicit Locked(TensorCache& cache) : cache_(cache), lock_(cache.mutex_), exceptions_(std::uncaught_exceptions()) {
      // If this unwinds, ~Locked does not run, but lock_ is already constructed and still releases
      // the mutex.
      if (cache_.poisoned_) torch_stable::broken_invariant(cache_.poisoned_text_);
    }
    ~Locked() {
      // Runs before lock_ is destroyed, so poisoned_ is written under the mutex.
      if (!spared_ && std::uncaught_exceptions() > exceptions_) cache_.poisoned_ = true;
    }

    // Running out of memory under the lock does not poison the cache
    // (sparing_out_of_memory).
    void spare() { spared_ = true; }

   private:
    TensorCache& cache_;
    std::lock_guard<std::mutex> lock_;
    int exceptions_;
    bool spared_ = false;
  };

  const char* poisoned_text_;
  std::mutex mutex_;
  std::unordered_map<Key, Tensor, Hash> entries_;
  size_t built_ = 0;
  bool poisoned_ = false;
};

struct WindowHash {
  size_t operator()(int64_t length) const { return std::hash<int64_t>()(length); }
};

// (sample rate, n_fft, n_mels, fmin bits, fmax bits): the frequencies are
// compared bit for bit.
using FilterbankKey = std::tuple<int64_t, int64_t, int64_t, uint32_t, uint32_t>;
// Folds the other four fields into the hash of the sample rate one at a time; the shifts make the
// order matter, so swapping n_fft and n_mels generally changes the hash.
struct FilterbankHash {
  size_t operator()(const FilterbankKey& key) const {
    size_t h = std::hash<int64_t>()(std::get<0>(key));
    auto mix = [&h](uint64_t v) { h ^= std::hash<uint64_t>()(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(static_cast<uint64_t>(std::get<1>(key)));
    mix(static_cast<uint64_t>(std::get<2>(key)));
    mix(std::get<3>(key));
    mix(std::get<4>(key));
    return h;
  }
};

// Allocated on first use and never freed, so the cache remains usable while other static objects
// are destroyed at exit.
TensorCache<int64_t, WindowHash>& hann_window_cache() {
  static auto* cache = new TensorCache<int64_t, WindowHash>("hann cache poisoned");
  return *cache;
}

TensorCache<FilterbankKey, FilterbankHash>& mel_filterbank_cache() {
  static auto* cache = new TensorCache<FilterbankKey, FilterbankHash>("mel cache poisoned");
  return *cache;
}

Tensor hann_window(int64_t length) {
  if (auto cached = hann_window_cache().find(length)) return std::move(*cached);
  // The periodic form leaves out the closing zero: length 4 gives 0, 0.5, 1, 0.5.
  Tensor window = Tensor::hann_window(length, true, {Dtype::Float32, Device::cpu()}).to_kind(Dtype::Float32).contiguous();
  return hann_window_cache().store(length, std::move(window));
}

std::expected<Tensor, LogMelError> mel_filterbank(int64_t sr, int64_t n_fft, int64_t n_mels, float fmin, float fmax) {
  // Comparing bits lets a NaN bound match itself, which a float comparison would never do, and
  // keeps 0.0 and -0.0 as separate entries.
  FilterbankKey key{sr, n_fft, n_mels, std::bit_cast<uint32_t>(fmin), std::bit_cast<uint32_t>(fmax)};
  if (auto cached = mel_filterbank_cache().find(key)) return std::move(*cached);
  auto weights = mel_filterbank_weights(sr, n_fft, n_mels, fmin, fmax);
  // A refusal is not cached; the same settings are worked out again on the next call.
  if (!weights) return std::unexpected(LogMelError{std::move(weights.error())});
  const int64_t flat[] = {static_cast<int64_t>(weights->size())};
  // One row per mel band and one column per bin of a one-sided FFT: 80 bands with n_fft 1600 give
  // [80, 801].
  const int64_t shape[] = {n_mels, n_fft / 2 + 1};
  Tensor filterbank = torch_stable::compat_value(
      tensor_from_values(std::span<const float>(*weights), flat).f_reshape(shape));
  filterbank = filterbank.to_kind(Dtype::Float32).contiguous();
  return mel_filterbank_cache().store(key, std::move(filterbank));
}

std::string shape_text(const std::vector<int64_t>& sizes) {
  std::string out = "[";
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(sizes[i]);
  }
  return out + "]";
}

// Refuses a zero-dimensional tensor too, so callers may read sizes.back() once this holds.
bool is_audio_shape(const std::vector<int64_t>& sizes) {
  return sizes.size() == 1 || (sizes.size() == 2 && sizes[0] == 1);
}

std::string audio_shape_error(const std::vector<int64_t>& sizes) {
  return "audio must be [N] or [1,N], got shape " + shape_text(sizes);
}

// Raises audio whose RMS is below `floor` to exactly the floor. Silent audio
// has no level to raise and is left alone.
void apply_rms_floor(std::vector<float>& samples, double floor) {
  if (samples.empty() || floor == 0.0) return;
  double sum = 0.0;
  for (float s : samples) sum += static_cast<double>(s) * static_cast<double>(s);
  double mean_square = sum / static_cast<double>(samples.size());
  // Written as a negation so that a NaN mean square also leaves the samples untouched.
  if (!(mean_square > 0.0)) return;
  double rms = std::sqrt(mean_square);
  if (!(floor > rms)) return;
  // A floor of 0.1 over an RMS of 0.02 gives a gain of 5. Nothing limits the result, so peaks may
  // pass 1.0.
  float gain = static_cast<float>(floor / rms);
  for (float& s : samples) s *= gain;
}

}  // namespace

std::expected<Tensor, LogMelError> log_mel_spectrogram(const Tensor& x, int64_t sample_rate, int64_t n_fft,
                                                       int64_t window, int64_t hop, float fmin, float fmax,
                                                       int64_t n_mels) {
  Tensor signal = x.to_kind(Dtype::Float32);
  std::vector<int64_t> sizes = signal.size();
  if (!is_audio_shape(sizes)) return std::unexpected(LogMelError{audio_shape_error(sizes)});
  // Gives both accepted shapes a leading axis, which the fixed axis numbers below (3 for the real
  // and imaginary parts, 0 for the squeeze) rely on.
  if (sizes.size() == 1) signal = signal.unsqueeze(0);
  const int64_t n = sizes.back();

  // Left, then right padding, chosen to give ceil(n / hop) frames. With n 1000, hop 800 and n_fft
  // 1600 the left gets 800 and the right 799 - (1799 % 800) = 600, so 2400 samples hold 2 frames.
  // A length already a multiple of the hop gets no right padding, and the max keeps the left from
  // going negative when the hop exceeds n_fft.
  const int64_t amounts[] = {std::max<int64_t>(n_fft - hop, 0), (hop - 1) - ((n + hop - 1) % hop)};
  Tensor padded = torch_stable::compat_value(Tensor::pad(signal, amounts));

  auto filterbank = mel_filterbank(sample_rate, n_fft, n_mels, fmin, fmax);
  if (!filterbank) return std::unexpected(std::move(filterbank.error()));
  Tensor hann = hann_window(window);

  // The output has to be complex for view_as_real and one-sided to match the filterbank's n_fft /
  // 2 + 1 columns.
  Tensor spec = torch_stable::compat_value(padded.f_stft(n_fft, hop, window, &hann, false, true, true, false));
  Tensor parts = spec.view_as_real();
  Tensor power = Tensor::add(parts.select(3, 0).square(), parts.select(3, 1).square());
  Tensor magnitude = power.clamp_min(1e-10).sqrt().squeeze_dim(0);
  // [n_mels, bins] times [bins, T] gives [n_mels, T]. The clamp keeps log10 away from zero, so
  // silence gives at least -10 and never minus infinity.
  return filterbank->matmul(magnitude).clamp_min(1e-10).log10();
}

// Measures the distance from each value to every level and takes the index of the smallest. With
// 16 levels from -7 to 2 the step is 0.6, so -5.6 lies 0.2 from level 2 (-5.8) and 0.4 from level
// 3, and becomes index 2; 3.5 is first clamped to 2 and becomes index 15.
QuantizedLevels quantize_levels(const Tensor& x, int64_t num_dmel_bins, float dmel_min_value, float dmel_max_value) {
  Tensor clamped = x.to_kind(Dtype::Float64).contiguous().clamp_min(dmel_min_value).clamp_max(dmel_max_value);
  Tensor levels = tensor_linspace(num_dmel_bins, dmel_min_value, dmel_max_value, Dtype::Float64);
  // The new last axis broadcasts against the levels, so this temporary holds num_dmel_bins doubles
  // for each input value.
  Tensor distance = Tensor::sub(clamped.unsqueeze(-1), levels).abs();
  Tensor indices = distance.argmin(-1, false);
  const int64_t flat[] = {-1};
  std::vector<int64_t> shape = indices.size();
  // index_select takes a one-dimensional index, so the indices are flattened for the lookup and
  // the values reshaped back.
  Tensor flat_indices = torch_stable::compat_value(indices.f_reshape(flat));
  Tensor values = torch_stable::compat_value(levels.index_select(0, flat_indices).f_reshape(shape));
  return QuantizedLevels{indices.to_kind(Dtype::Uint8), values.to_kind(Dtype::Float32)};
}

std::expected<DmelFeatures, std::string> dmel_from_audio(const Tensor& audio, int64_t sample_rate, int64_t n_fft,
                                                         int64_t hop, int64_t window, float dmel_min_value,
                                                         float dmel_max_value, int64_t n_mels,
                                                         int64_t num_dmel_bins) {
  Tensor x = audio.to_kind(Dtype::Float32).contiguous();
  std::vector<int64_t> sizes = x.size();
  if (!is_audio_shape(sizes)) return std::unexpected(audio_shape_error(sizes));
  // encode_audio has already passed these limits through framing_of; a direct caller has not.
  if (auto refused = check_encoder_limits(hop, window, n_fft, num_dmel_bins)) return std::unexpected(*refused);
  // libtorch's STFT refuses a signal shorter than n_fft; any sample at all is
  // padded to at least n_fft.
  if (sizes.back() == 0) return std::unexpected(std::string("audio has no samples to encode"));

  // The filterbank spans 0 Hz to half the sample rate, 8000 Hz at 16000.
  float fmax = static_cast<float>(sample_rate) * 0.5f;
  auto log_mel = log_mel_spectrogram(x, sample_rate, n_fft, window, hop, 0.0f, fmax, n_mels);
  if (!log_mel) return std::unexpected("log-mel computation failed: " + log_mel.error().python_form());

  QuantizedLevels quantized = quantize_levels(*log_mel, num_dmel_bins, dmel_min_value, dmel_max_value);
  // A transpose only swaps strides; the contiguous() after it lays each token's n_mels values side
  // by side in memory.
  Tensor levels = quantized.indices.to_kind(Dtype::Uint8).contiguous().transpose(0, 1).contiguous();
  Tensor mel = log_mel->to_kind(Dtype::Float32).contiguous().transpose(0, 1).contiguous();
  return DmelFeatures{std::move(levels), std::move(mel)};
}

std::expected<EncodedAudio, AudioDecodeError> encode_audio(std::span<const uint8_t> bytes, const EncoderParams& params,
                                                           const Resampler& resample) {
  // Settings without a valid framing are refused before any decoding is done.
  auto framing = framing_of(params);
  if (!framing) return std::unexpected(AudioDecodeError{std::move(framing.error())});

  auto samples = decode_and_resample(bytes, params.sample_rate, {}, resample);
  if (!samples) return std::unexpected(std::move(samples.error()));

  double floor = params.audio_rms_norm_floor;
  // An infinite floor would make the gain infinite. This is checked after decoding, so a decoder
  // error is reported first.
  if (!std::isfinite(floor) || floor < 0.0) {
    return std::unexpected(AudioDecodeError{"audio_rms_norm_floor must be finite and non-negative, got " +
                                            plain_float_text(floor)});
  }
  apply_rms_floor(*samples, floor);

  const int64_t count = static_cast<int64_t>(samples->size());
  // The count is only compared, never adjusted: 15999 samples against an expected 16000 are
  // refused.
  if (params.expected_num_frames && *params.expected_num_frames != count) {
    return std::unexpected(
        AudioDecodeError{"expected_num_frames trim/pad compatibility is unavailable in the public encoder"});
  }
  const int64_t audio_sizes[] = {count};
  Tensor audio = tensor_from_values(std::span<const float>(*samples), audio_sizes);
  // The tensor holds its own copy, so the samples are freed before the encoding allocates its
  // tensors; clear() alone would keep the capacity.
  samples->clear();
  samples->shrink_to_fit();

  auto features = dmel_from_audio(audio, params.sample_rate, framing->n_fft, framing->hop, framing->window,
                                  params.dmel_min_value, params.dmel_max_value, params.n_mels,
                                  params.num_dmel_bins);
  if (!features) return std::unexpected(AudioDecodeError{std::move(features.error())});

  Tensor dmel = features->levels.to_device(Device::cpu()).to_kind(Dtype::Int32).contiguous();
  // Read before dmel is moved into `out`.
  const size_t frames = static_cast<size_t>(dmel.size()[0]);
  // Both lists are filled one entry longer than the frames; the extra last entry is then
  // overwritten with the end token and weight 0.
  EncodedAudio out{std::vector<int64_t>(frames + 1, params.audio_token_id),
                   std::vector<float>(frames + 1, params.input_audio_loss_weight), std::move(features->mel),
                   std::move(dmel)};
  out.token_ids.back() = params.audio_end_token_id;
  out.token_weights.back() = 0.0f;
  return out;
}

// Each count is read under its own lock, one after the other, so the pair is not a single
// snapshot. A poisoned cache fails here as well.
DmelCacheStats dmel_cache_stats() {
  return DmelCacheStats{hann_window_cache().built(), mel_filterbank_cache().built()};
}

}  // namespace wkz::media
