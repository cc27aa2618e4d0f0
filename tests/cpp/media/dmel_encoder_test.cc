// The dmel encoder against the real libtorch of the project's virtual
// environment, checked against an independent numpy implementation
// (oracles/dmel_oracle.py) and against closed forms. Skipped when libtorch or
// the environment's Python is missing.
#include "media/audio/dmel_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

#include "media/audio/host_tensors.h"
#include "media/audio/mel_filterbank.h"
#include "media/torch/broken_invariant.h"
#include "media/torch/stable_abi.h"
#include "media/venv_libtorch.h"

namespace wkz::media {
namespace {

namespace fs = std::filesystem;
using torch_stable::Dtype;
using torch_stable::Tensor;
using Bytes = std::vector<uint8_t>;

// Tests that use this fixture need libtorch. Those declared with plain TEST further down compute
// on host values alone and also run where libtorch is absent.
class DmelEncoderTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp, and gtest then leaves out the test body. A missing library
  // therefore counts as a skip, while a library that loads but fails init counts as a failure.
  void SetUp() override {
    if (!test::load_venv_libtorch()) GTEST_SKIP() << "libtorch_cpu.so not found under .venv";
    auto bound = torch_stable::init();
    ASSERT_TRUE(bound.has_value()) << bound.error().to_string();
  }
};

// Appends the low n bytes of v, least significant first, which is the byte order of RIFF fields.
// For example, put(out, 16, 4) appends 16, 0, 0, 0.
void put(Bytes& out, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A mono IEEE-float WAV file: the decoder hands back these samples exactly.
Bytes float_wav(const std::vector<float>& samples, uint32_t rate) {
  Bytes out;
  uint32_t data_size = static_cast<uint32_t>(samples.size() * 4);
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size counts everything after its own field: 4 bytes for WAVE, 24 for the fmt chunk
  // and 8 for the data chunk header make 36, and the samples follow.
  put(out, 36 + data_size, 4);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put(out, 16, 4);
  // Format tag 3 is IEEE float and the next field is one channel. The byte rate of rate * 4 and
  // the block size of 4 below both follow from one 32-bit sample per frame, so they must change
  // together with the channel count or sample width.
  put(out, 3, 2);
  put(out, 1, 2);
  put(out, rate, 4);
  put(out, rate * 4, 4);
  put(out, 4, 2);
  put(out, 32, 2);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  put(out, data_size, 4);
  // The samples are copied as they lie in memory, so the file is correct only on a little-endian
  // host.
  const auto* raw = reinterpret_cast<const uint8_t*>(samples.data());
  out.insert(out.end(), raw, raw + data_size);
  return out;
}

// For tests whose input is already at the encoder's rate. A call records a failure, and the
// returned error also makes encode_audio fail instead of carrying on with made-up samples.
Resampler no_resampling() {
  return [](std::span<const float>, uint32_t from, int64_t to) -> ResampleResult {
    ADD_FAILURE() << "unexpected resampling from " << from << " to " << to;
    return std::unexpected(ResampleFailure{ResampleFailure::Kind::kFailed, "no resampler in this test"});
  };
}

// Copies a tensor's elements out as raw bytes with no conversion, so T must match the tensor's
// dtype: float for Float32, int32_t for Int32. The tensor is made contiguous first because the
// result is read as one dense row-major run. If the copy fails, the failure is recorded and the
// vector keeps its zeros.
template <class T>
std::vector<T> values_of(const Tensor& t) {
  Tensor c = t.contiguous();
  size_t n = static_cast<size_t>(c.numel());
  std::vector<T> out(n);
  auto copied = Tensor::f_copy_data_u8(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n * sizeof(T)), n);
  EXPECT_TRUE(copied.has_value()) << copied.error();
  return out;
}

// The phase starts at zero, so the first sample is always 0 and a tone of one sample is a single
// zero. The sine is computed in double and narrowed before the amplitude is applied.
std::vector<float> tone(size_t n, float amplitude, double hz = 440.0, uint32_t rate = 16000) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * hz * i / rate));
  return out;
}

// ASSERT macros need a void function, so a failed encode is recorded with EXPECT and then thrown.
// The exception ends the test before anything reads a missing result.
EncodedAudio encode_ok(const Bytes& bytes, const EncoderParams& params) {
  auto encoded = encode_audio(bytes, params, no_resampling());
  EXPECT_TRUE(encoded.has_value()) << (encoded ? "" : encoded.error().message);
  if (!encoded) throw std::runtime_error("encode failed");
  return std::move(*encoded);
}

// An unexpected success is recorded here and gives an empty string, so callers can compare the
// text without checking again.
std::string encode_error(const Bytes& bytes, const EncoderParams& params) {
  auto encoded = encode_audio(bytes, params, no_resampling());
  EXPECT_FALSE(encoded.has_value());
  return encoded ? std::string() : encoded.error().message;
}

// ---- the numpy oracle ----

struct Oracle {
  // These sizes shape the arrays below: mel, gap and levels hold frames * n_mels cells, frame by
  // frame, and filterbank holds n_mels * n_freqs weights.
  int64_t frames = 0, n_mels = 0, n_freqs = 0;
  Bytes wav;
  std::vector<double> mel, gap, filterbank;
  std::vector<uint8_t> levels;
};

// Runs the Python script, which leaves audio.wav and oracle.bin in a scratch directory. The result
// is empty either when the interpreter is missing, which is no failure, or when the script exits
// with an error, which has been recorded as one by then.
std::optional<Oracle> run_oracle(const std::string& config) {
  fs::path python = fs::path(WKZ_SOURCE_DIR) / ".venv" / "bin" / "python";
  fs::path script = fs::path(WKZ_SOURCE_DIR) / "tests" / "cpp" / "media" / "oracles" / "dmel_oracle.py";
  if (!fs::exists(python)) return std::nullopt;
  // The process id keeps test processes that run at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("wkz_dmel_oracle_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The config is JSON full of double quotes, so it is wrapped in single quotes for the shell. It
  // must not contain a single quote itself.
  std::string command = python.string() + " " + script.string() + " " + dir.string() + " '" + config + "'";
  int rc = std::system(command.c_str());
  EXPECT_EQ(rc, 0) << command;
  if (rc != 0) return std::nullopt;
  Oracle o;
  std::ifstream wav(dir / "audio.wav", std::ios::binary);
  o.wav.assign(std::istreambuf_iterator<char>(wav), {});
  std::ifstream in(dir / "oracle.bin", std::ios::binary);
  // The file starts with three 64-bit integers. The arrays follow without padding, and the reads
  // below must keep this order: mel as doubles, levels as single bytes, gap as doubles, filterbank
  // as doubles. The sizes come from the header, so it has to be read before the resizes.
  int64_t header[3];
  in.read(reinterpret_cast<char*>(header), sizeof header);
  o.frames = header[0], o.n_mels = header[1], o.n_freqs = header[2];
  size_t cells = static_cast<size_t>(o.frames * o.n_mels);
  o.mel.resize(cells);
  o.levels.resize(cells);
  o.gap.resize(cells);
  o.filterbank.resize(static_cast<size_t>(o.n_mels * o.n_freqs));
  in.read(reinterpret_cast<char*>(o.mel.data()), cells * 8);
  in.read(reinterpret_cast<char*>(o.levels.data()), cells);
  in.read(reinterpret_cast<char*>(o.gap.data()), cells * 8);
  in.read(reinterpret_cast<char*>(o.filterbank.data()), o.filterbank.size() * 8);
  // A short read sets the stream's fail bit and later reads then do nothing, so this one check
  // covers the header and all four arrays.
  EXPECT_TRUE(in.good());
  fs::remove_all(dir);
  return o;
}

// Compares three stages in turn: filterbank weights, log-mel values and quantized levels. A wrong
// filterbank stops the test before the encoder is run, which tells the two kinds of error apart.
TEST_F(DmelEncoderTest, MatchesTheNumpyReference) {
  struct Case {
    const char* name;
    EncoderParams params;
    const char* signal;
    int samples;
  };
  EncoderParams defaults;
  EncoderParams narrow;  // a window shorter than the FFT, fewer channels and levels
  // At 16000 Hz the hop is 160 samples and the window 2.5 * 160 = 400, which is less than the
  // 512-point FFT.
  narrow.audio_token_duration_s = 0.01;
  narrow.window_size_multiplier = 2.5;
  narrow.n_fft = 512;
  narrow.n_mels = 40;
  narrow.num_dmel_bins = 8;
  narrow.dmel_min_value = -5.0f;
  narrow.dmel_max_value = 1.5f;
  EncoderParams short_window = defaults;  // window shorter than the hop
  // Half of the 800-sample hop gives a 400-sample window, so some samples between windows are not
  // covered by any of them.
  short_window.window_size_multiplier = 0.5;
  // The lengths cover both endings: 800 * 7 is a whole number of hops, while 17234, 5000 and 3333
  // samples each leave a partial one.
  Case cases[] = {
      {"defaults, tones", defaults, "tones", 16000 + 1234},
      {"defaults, chirp", defaults, "chirp", 800 * 7},
      {"narrow, tones", narrow, "tones", 5000},
      {"short window, chirp", short_window, "chirp", 3333},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto framing = framing_of(c.params);
    ASSERT_TRUE(framing.has_value());
    // Hop, window and FFT size are taken from framing_of, so the reference checks the signal
    // processing and not the framing arithmetic. std::to_string writes six decimals, which is
    // exact for the minimum and maximum values used here.
    std::string config = "{\"sample_rate\": " + std::to_string(c.params.sample_rate) +
                         ", \"hop\": " + std::to_string(framing->hop) + ", \"window\": " +
                         std::to_string(framing->window) + ", \"n_fft\": " + std::to_string(framing->n_fft) +
                         ", \"n_mels\": " + std::to_string(c.params.n_mels) + ", \"bins\": " +
                         std::to_string(c.params.num_dmel_bins) + ", \"min\": " +
                         std::to_string(c.params.dmel_min_value) + ", \"max\": " +
                         std::to_string(c.params.dmel_max_value) + ", \"signal\": \"" + c.signal +
                         "\", \"samples\": " + std::to_string(c.samples) + "}";
    auto oracle = run_oracle(config);
    if (!oracle) GTEST_SKIP() << "no Python environment for the numpy reference";

    // The band edges run from 0 Hz to half the sample rate.
    auto weights = mel_filterbank_weights(c.params.sample_rate, framing->n_fft, c.params.n_mels, 0.0f,
                                          static_cast<float>(c.params.sample_rate) * 0.5f);
    ASSERT_TRUE(weights.has_value());
    ASSERT_EQ(weights->size(), oracle->filterbank.size());
    for (size_t i = 0; i < weights->size(); ++i) {
      // The absolute part of the tolerance covers weights at or near zero, and the relative part
      // covers float rounding of the larger ones.
      ASSERT_NEAR((*weights)[i], oracle->filterbank[i], 1e-7 + 1e-6 * std::fabs(oracle->filterbank[i])) << i;
    }

    // The encoder is given the very file the reference wrote, so both work from the same samples.
    EncodedAudio encoded = encode_ok(oracle->wav, c.params);
    ASSERT_EQ(encoded.mel.size(), (std::vector<int64_t>{oracle->frames, c.params.n_mels}));
    ASSERT_EQ(encoded.dmel.size(), (std::vector<int64_t>{oracle->frames, c.params.n_mels}));
    EXPECT_EQ(encoded.dmel.kind(), Dtype::Int32);
    EXPECT_EQ(encoded.mel.kind(), Dtype::Float32);
    auto mel = values_of<float>(encoded.mel);
    auto dmel = values_of<int32_t>(encoded.dmel);
    double worst = 0;
    size_t compared = 0;
    for (size_t i = 0; i < mel.size(); ++i) {
      worst = std::max(worst, std::fabs(mel[i] - oracle->mel[i]));
      // A cell close to the midpoint between two levels may fall on either side through tiny
      // numeric differences, so only cells with a clear gap must agree on the level.
      if (oracle->gap[i] > 1e-3) {
        ++compared;
        ASSERT_EQ(dmel[i], oracle->levels[i]) << "cell " << i << " mel " << mel[i] << " vs " << oracle->mel[i];
      }
    }
    EXPECT_LT(worst, 1e-4) << worst;
    // Guards the exclusion above: if more than a tenth of the cells were left out, the level
    // comparison would prove little.
    EXPECT_GT(compared, mel.size() * 9 / 10);
    // One token per frame plus the closing end token.
    EXPECT_EQ(encoded.token_ids.size(), static_cast<size_t>(oracle->frames + 1));
  }
}

// With all-zero input each frequency bin sits at the magnitude floor of 1e-5, so a band's value is
// 1e-5 times the sum of its weights. The expected numbers can thus be worked out without an FFT.
TEST_F(DmelEncoderTest, SilenceIsLogOfTheMagnitudeFloorTimesEachBandsWeight) {
  EncoderParams params;
  EncodedAudio encoded = encode_ok(float_wav(std::vector<float>(16000, 0.0f), 16000), params);
  auto weights = mel_filterbank_weights(16000, 1600, 80, 0.0f, 8000.0f);
  ASSERT_TRUE(weights.has_value());
  std::vector<double> expected(80);
  for (size_t b = 0; b < 80; ++b) {
    double sum = 0;
    // A 1600-point FFT of real input has 1600 / 2 + 1 = 801 bins, and the weights are stored band
    // by band.
    for (size_t k = 0; k < 801; ++k) sum += (*weights)[b * 801 + k];
    // The second floor, 1e-10, applies to the band sum and keeps the logarithm finite.
    expected[b] = std::log10(std::max(1e-5 * sum, 1e-10));
  }
  auto mel = values_of<float>(encoded.mel);
  auto dmel = values_of<int32_t>(encoded.dmel);
  ASSERT_EQ(mel.size(), 20u * 80);
  for (size_t t = 0; t < 20; ++t) {
    for (size_t b = 0; b < 80; ++b) {
      ASSERT_NEAR(mel[t * 80 + b], expected[b], 1e-5) << t << "," << b;
      double clamped = std::clamp(expected[b], -7.0, 2.0);
      // Sixteen levels over -7 to 2 are 9 / 15 = 0.6 apart. A value of -6 would give 1 / 0.6 =
      // 1.67 and so level 2.
      EXPECT_EQ(dmel[t * 80 + b], static_cast<int>(std::lround((clamped + 7.0) / 0.6)));
    }
  }
}

// The frame count is the sample count divided by the 800-sample hop, rounded up: 801 samples give
// 2 frames, and a single sample still gives 1.
TEST_F(DmelEncoderTest, FrameCountsAndTokens) {
  struct Case {
    size_t samples;
    int64_t frames;
  } cases[] = {{16000, 20}, {16001, 21}, {800, 1}, {1, 1}, {799, 1}, {801, 2}};
  EncoderParams params;
  params.audio_token_id = 7;
  params.audio_end_token_id = 8;
  params.input_audio_loss_weight = 0.5f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    EncodedAudio encoded = encode_ok(float_wav(tone(c.samples, 0.3f), 16000), params);
    EXPECT_EQ(encoded.dmel.size(), (std::vector<int64_t>{c.frames, 80}));
    // Each frame contributes the audio token with the loss weight. The end token comes last with
    // weight 0, whatever the loss weight is.
    std::vector<int64_t> ids(static_cast<size_t>(c.frames), 7);
    ids.push_back(8);
    std::vector<float> weights(static_cast<size_t>(c.frames), 0.5f);
    weights.push_back(0.0f);
    EXPECT_EQ(encoded.token_ids, ids);
    EXPECT_EQ(encoded.token_weights, weights);
  }
  EncodedAudio defaults = encode_ok(float_wav(tone(16000, 0.3f), 16000), EncoderParams{});
  // Both token ids default to -1, so the 20 frame tokens and the end token look alike: 21 equal
  // ids.
  EXPECT_EQ(defaults.token_ids, std::vector<int64_t>(21, -1));
  EXPECT_EQ(defaults.token_weights, std::vector<float>(21, 0.0f));
}

// Checks the gain by scaling the samples by hand and encoding them without a floor, then comparing
// the mel values exactly.
TEST_F(DmelEncoderTest, RmsFloorRaisesOnlyQuietAudio) {
  // RMS of a sine of amplitude a is a / sqrt(2).
  std::vector<float> quiet = tone(16000, 0.001f * static_cast<float>(std::sqrt(2.0)));
  std::vector<float> loud = tone(16000, 0.02f * static_cast<float>(std::sqrt(2.0)));
  EncoderParams floored;
  floored.audio_rms_norm_floor = 0.01;

  double sum = 0;
  for (float s : quiet) sum += static_cast<double>(s) * s;
  // The quiet tone has an RMS of 0.001, so reaching the floor of 0.01 takes a gain of about 10.
  // The ratio is formed in double and narrowed to float before multiplying; the exact comparison
  // below depends on the encoder rounding in the same way.
  float gain = static_cast<float>(0.01 / std::sqrt(sum / quiet.size()));
  EXPECT_NEAR(gain, 10.0f, 1e-3);
  std::vector<float> raised = quiet;
  for (float& s : raised) s *= gain;

  auto mel_of = [](const std::vector<float>& samples, const EncoderParams& p) {
    return values_of<float>(encode_ok(float_wav(samples, 16000), p).mel);
  };
  EXPECT_EQ(mel_of(quiet, floored), mel_of(raised, EncoderParams{}));
  EXPECT_NE(mel_of(quiet, floored), mel_of(quiet, EncoderParams{}));
  // An RMS of 0.02 is already above the floor, so the samples must stay untouched.
  EXPECT_EQ(mel_of(loud, floored), mel_of(loud, EncoderParams{}));
  // Silence has an RMS of 0, for which no finite gain exists, so the floor must leave it as it is.
  std::vector<float> silence(4000, 0.0f);
  EXPECT_EQ(mel_of(silence, floored), mel_of(silence, EncoderParams{}));
  // Negative zero compares equal to zero: it passes the non-negative check and means no floor.
  EncoderParams negative_zero;
  negative_zero.audio_rms_norm_floor = -0.0;
  EXPECT_EQ(mel_of(quiet, negative_zero), mel_of(quiet, EncoderParams{}));
}

TEST_F(DmelEncoderTest, SettingsAndInputErrors) {
  Bytes one_second = float_wav(tone(16000, 0.3f), 16000);
  // Starts from the defaults and changes one setting, so the expected message can be tied to that
  // setting.
  auto with = [](auto change) {
    EncoderParams p;
    change(p);
    return p;
  };
  // An empty text stands for a decoder message of which only the prefix is checked. The fractional
  // cases follow from the products: 22050 * 0.05 = 1102.5 samples of hop, and 800 * 1.00001 =
  // 800.008 samples of window.
  struct Case {
    const char* name;
    Bytes bytes;
    EncoderParams params;
    std::string text;
  } cases[] = {
      {"22050 Hz has half-sample hops", one_second, with([](auto& p) { p.sample_rate = 22050; }),
       "sample_rate 22050 Hz has no whole-sample framing at audio_token_duration_s 0.05 with "
       "window_size_multiplier 2"},
      {"window of a fractional sample count", one_second, with([](auto& p) { p.window_size_multiplier = 1.00001; }),
       "sample_rate 16000 Hz has no whole-sample framing at audio_token_duration_s 0.05 with "
       "window_size_multiplier 1.00001"},
      {"negative floor", one_second, with([](auto& p) { p.audio_rms_norm_floor = -1.0; }),
       "audio_rms_norm_floor must be finite and non-negative, got -1"},
      {"infinite floor", one_second, with([](auto& p) { p.audio_rms_norm_floor = INFINITY; }),
       "audio_rms_norm_floor must be finite and non-negative, got inf"},
      {"NaN floor", one_second, with([](auto& p) { p.audio_rms_norm_floor = NAN; }),
       "audio_rms_norm_floor must be finite and non-negative, got NaN"},
      {"floor checked after decoding", Bytes{'n', 'o', 'p', 'e'}, with([](auto& p) { p.audio_rms_norm_floor = -1.0; }),
       ""},
      {"expected_num_frames differs", one_second, with([](auto& p) { p.expected_num_frames = 15999; }),
       "expected_num_frames trim/pad compatibility is unavailable in the public encoder"},
      {"no bytes", Bytes{}, EncoderParams{}, "audio has no samples to encode"},
      {"a file without samples", float_wav({}, 16000), EncoderParams{}, "audio has no samples to encode"},
      {"no bytes, expected_num_frames 0", Bytes{}, with([](auto& p) { p.expected_num_frames = 0; }),
       "audio has no samples to encode"},
      {"zero levels", one_second, with([](auto& p) { p.num_dmel_bins = 0; }),
       "num_dmel_bins must be between 1 and 256, got 0"},
      {"257 levels", one_second, with([](auto& p) { p.num_dmel_bins = 257; }),
       "num_dmel_bins must be between 1 and 256, got 257"},
      {"hop of zero samples", one_second, with([](auto& p) { p.audio_token_duration_s = 0.0; }),
       "the hop must be at least 1 sample, got 0"},
      {"negative hop", one_second, with([](auto& p) { p.audio_token_duration_s = -0.05; }),
       "the hop must be at least 1 sample, got -800"},
      {"window of zero samples", one_second, with([](auto& p) { p.window_size_multiplier = 0.0; }),
       "the analysis window must be at least 1 sample, got 0"},
      {"FFT shorter than the window", one_second, with([](auto& p) { p.n_fft = 1599; }),
       "n_fft 1599 is shorter than the analysis window of 1600 samples"},
      {"no mel channels", one_second, with([](auto& p) { p.n_mels = 0; }),
       "log-mel computation failed: RuntimeError: sr, n_fft, and n_mels must be positive, got sr=16000, "
       "n_fft=1600, n_mels=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = encode_error(c.bytes, c.params);
    if (c.text.empty()) {
      // rfind with position 0 can match only at the start, so this is a prefix test. The case
      // pairs undecodable bytes with a negative floor; getting the probe error shows that decoding
      // comes first.
      EXPECT_EQ(text.rfind("Probe error: ", 0), 0u) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
  }
  // The passing neighbours of the cases above.
  EncoderParams at_44k;
  // 44100 * 0.05 = 2205 is a whole number, unlike the hop at 22050 Hz, so this rate is accepted.
  // One second then gives 44100 / 2205 = 20 frames.
  at_44k.sample_rate = 44100;
  auto framing = framing_of(at_44k);
  ASSERT_TRUE(framing.has_value());
  EXPECT_EQ(framing->hop, 2205);
  EXPECT_EQ(framing->window, 4410);
  EncodedAudio encoded = encode_ok(float_wav(tone(44100, 0.3f, 440.0, 44100), 44100), at_44k);
  EXPECT_EQ(encoded.dmel.size(), (std::vector<int64_t>{20, 80}));
  EncoderParams exact_frames;
  // The setting is compared with the number of samples, not of mel frames: 16000 passes for one
  // second of audio, while 15999 was refused above.
  exact_frames.expected_num_frames = 16000;
  encode_ok(one_second, exact_frames);
  EncoderParams one_level;
  one_level.num_dmel_bins = 1;
  auto levels = values_of<int32_t>(encode_ok(one_second, one_level).dmel);
  EXPECT_TRUE(std::all_of(levels.begin(), levels.end(), [](int32_t v) { return v == 0; }));
  EncoderParams all_levels;
  // 256 is the largest level count allowed, and its highest index, 255, still fits in the 8-bit
  // indices that quantize_levels produces.
  all_levels.num_dmel_bins = 256;
  levels = values_of<int32_t>(encode_ok(one_second, all_levels).dmel);
  EXPECT_TRUE(std::all_of(levels.begin(), levels.end(), [](int32_t v) { return v >= 0 && v <= 255; }));
}

// An 8000 Hz file under the default 16000 Hz setting forces a resampling. Its failure must come
// back with the resampler's own text inside the message, and after a single call, without a retry.
TEST_F(DmelEncoderTest, DecoderFailuresPassThrough) {
  int calls = 0;
  Resampler failing = [&calls](std::span<const float>, uint32_t, int64_t) -> ResampleResult {
    ++calls;
    return std::unexpected(
        ResampleFailure{ResampleFailure::Kind::kFailed, "ModuleNotFoundError: No module named 'librosa'"});
  };
  auto encoded = encode_audio(float_wav(tone(8000, 0.3f, 440.0, 8000), 8000), EncoderParams{}, failing);
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().message,
            "librosa.resample failed for input.wav: ModuleNotFoundError: No module named 'librosa'");
  EXPECT_EQ(calls, 1);
}

// Repeating each sample turns 8000 samples into 16000, which gives 20 frames. Had the original
// samples been encoded, there would be only 10.
TEST_F(DmelEncoderTest, ResampledSamplesAreEncodedAtTheTargetRate) {
  Resampler doubling = [](std::span<const float> s, uint32_t from, int64_t to) -> ResampleResult {
    EXPECT_EQ(from, 8000u);
    EXPECT_EQ(to, 16000);
    std::vector<float> out;
    for (float v : s) out.insert(out.end(), {v, v});
    return out;
  };
  auto encoded = encode_audio(float_wav(tone(8000, 0.3f, 440.0, 8000), 8000), EncoderParams{}, doubling);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().message;
  EXPECT_EQ(encoded->dmel.size(), (std::vector<int64_t>{20, 80}));
}

// The same 200 values are offered as two rows and as one, so the shape alone decides. The single
// row is shorter than one hop and still yields one frame.
TEST_F(DmelEncoderTest, DmelFromAudioShapes) {
  std::vector<float> samples(200, 0.1f);
  const int64_t wide[] = {2, 100};
  Tensor two_rows = tensor_from_values(std::span<const float>(samples), wide);
  auto refused = dmel_from_audio(two_rows, 16000, 1600, 800, 1600, -7.0f, 2.0f, 80, 16);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "audio must be [N] or [1,N], got shape [2, 100]");

  const int64_t row[] = {1, 200};
  Tensor one_row = tensor_from_values(std::span<const float>(samples), row);
  auto features = dmel_from_audio(one_row, 16000, 1600, 800, 1600, -7.0f, 2.0f, 80, 16);
  ASSERT_TRUE(features.has_value()) << features.error();
  EXPECT_EQ(features->levels.size(), (std::vector<int64_t>{1, 80}));
  // The levels are 8-bit at this stage, whereas encode_audio returns them as Int32.
  EXPECT_EQ(features->levels.kind(), Dtype::Uint8);
  EXPECT_EQ(features->mel.size(), (std::vector<int64_t>{1, 80}));

  // The argument order differs from dmel_from_audio: here the hop of 800 comes after both 1600
  // values instead of between them.
  auto log_mel = log_mel_spectrogram(two_rows, 16000, 1600, 1600, 800, 0.0f, 8000.0f, 80);
  ASSERT_FALSE(log_mel.has_value());
  EXPECT_EQ(log_mel.error().python_form(), "RuntimeError: audio must be [N] or [1,N], got shape [2, 100]");
  // An empty range, with both limits equal, is refused just like a reversed one.
  auto bad_range = log_mel_spectrogram(one_row, 16000, 1600, 1600, 800, 100.0f, 100.0f, 80);
  ASSERT_FALSE(bad_range.has_value());
  EXPECT_EQ(bad_range.error().message, "invalid mel frequency range: fmin=100, fmax=100");
}

// The first case only looks like a tie. The levels -7.0 and -6.4 meet at -6.7, but -6.7f is really
// about -6.6999998, slightly nearer to -6.4, so index 1 is right. Values outside the range go to
// the end levels, and with a single level every value maps to 0.
TEST_F(DmelEncoderTest, QuantizationPicksTheNearestLevelAndTheLowerOnATie) {
  struct Case {
    double value;
    int64_t bins;
    float lo, hi;
    uint8_t index;
  } cases[] = {
      {static_cast<double>(-6.7f), 16, -7.0f, 2.0f, 1},
      {-100.0, 16, -7.0f, 2.0f, 0},
      {-7.0, 16, -7.0f, 2.0f, 0},
      {2.0, 16, -7.0f, 2.0f, 15},
      {50.0, 16, -7.0f, 2.0f, 15},
      {0.5, 3, 0.0f, 2.0f, 0},  // exact tie
      {1.5, 3, 0.0f, 2.0f, 1},  // exact tie
      {1.5000001, 3, 0.0f, 2.0f, 2},
      {0.3, 1, 0.0f, 2.0f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const double one[] = {c.value};
    const int64_t sizes[] = {1, 1};
    QuantizedLevels q = quantize_levels(tensor_from_values(std::span<const double>(one), sizes), c.bins, c.lo, c.hi);
    EXPECT_EQ(q.indices.kind(), Dtype::Uint8);
    EXPECT_EQ(q.indices.size(), (std::vector<int64_t>{1, 1}));
    EXPECT_EQ(values_of<uint8_t>(q.indices), std::vector<uint8_t>{c.index});
    EXPECT_EQ(q.values.kind(), Dtype::Float32);
    // The returned values must be the grid points themselves, narrowed to float, not the input
    // values.
    std::vector<double> levels = linspace(c.bins, c.lo, c.hi);
    EXPECT_EQ(values_of<float>(q.values), std::vector<float>{static_cast<float>(levels[c.index])});
  }
}

// The long literals fix the exact double results, so a different order of operations inside
// linspace can fail here. A single point gives the lower bound, and a count of zero or less gives
// an empty vector.
TEST(DmelHostValues, LinspaceIsExactAtBothEnds) {
  std::vector<double> levels = linspace(16, -7.0, 2.0);
  ASSERT_EQ(levels.size(), 16u);
  EXPECT_EQ(levels[0], -7.0);
  EXPECT_EQ(levels[6], -3.4000000000000004);
  EXPECT_EQ(levels[9], -1.5999999999999996);
  EXPECT_EQ(levels[15], 2.0);
  EXPECT_EQ(linspace(1, 3.0, 5.0), std::vector<double>{3.0});
  EXPECT_TRUE(linspace(0, 3.0, 5.0).empty());
  EXPECT_TRUE(linspace(-2, 3.0, 5.0).empty());
}

// The marker for success cannot equal any of the expected messages, so a filterbank built by
// mistake fails the comparison.
std::string filterbank_error(int64_t sr, int64_t n_fft, int64_t n_mels, float fmin, float fmax) {
  auto weights = mel_filterbank_weights(sr, n_fft, n_mels, fmin, fmax);
  return weights ? "(built)" : weights.error();
}

TEST(DmelHostValues, FilterbankErrorsAndSlaneyScale) {
  EXPECT_EQ(filterbank_error(0, 1600, 80, 0.0f, 8000.0f),
            "sr, n_fft, and n_mels must be positive, got sr=0, n_fft=1600, n_mels=80");
  EXPECT_EQ(filterbank_error(16000, 0, 80, 0.0f, 8000.0f),
            "sr, n_fft, and n_mels must be positive, got sr=16000, n_fft=0, n_mels=80");
  EXPECT_EQ(filterbank_error(16000, 1600, 80, 0.0f, NAN), "invalid mel frequency range: fmin=0, fmax=NaN");
  EXPECT_EQ(filterbank_error(16000, 1600, 80, 9000.0f, 8000.0f), "invalid mel frequency range: fmin=9000, fmax=8000");
  EXPECT_EQ(filterbank_error(16000, 1600, 80, -INFINITY, 8000.0f), "invalid mel frequency range: fmin=-inf, fmax=8000");
  // The Slaney scale is linear up to 1000 Hz at 200 / 3 Hz per mel, which puts 1000 Hz at 15 apart
  // from rounding. Of the round trips below, 440 Hz stays in the linear part and 6000 Hz passes
  // through the logarithmic one, hence its wider tolerance.
  EXPECT_DOUBLE_EQ(hz_to_mel(1000.0), 14.999999999999998);
  EXPECT_DOUBLE_EQ(mel_to_hz(hz_to_mel(440.0)), 440.0);
  EXPECT_NEAR(mel_to_hz(hz_to_mel(6000.0)), 6000.0, 1e-9);
}

// Fixes the whole text for the defaults, including None for unset optional settings and the
// trailing .0 on whole floating-point values. The second half covers the Some(...) form.
TEST(DmelHostValues, EncoderParamsDebugText) {
  EXPECT_EQ(EncoderParams{}.debug_string(),
            "EncoderParams { sample_rate: 16000, window_size_multiplier: 2.0, n_fft: None, n_mels: 80, "
            "num_dmel_bins: 16, dmel_min_value: -7.0, dmel_max_value: 2.0, audio_token_duration_s: 0.05, "
            "audio_token_id: -1, audio_end_token_id: -1, input_audio_loss_weight: 0.0, expected_num_frames: None, "
            "audio_rms_norm_floor: 0.0 }");
  EncoderParams p;
  p.n_fft = 2048;
  p.expected_num_frames = 16000;
  p.audio_rms_norm_floor = 0.01;
  std::string text = p.debug_string();
  EXPECT_NE(text.find("n_fft: Some(2048)"), std::string::npos) << text;
  EXPECT_NE(text.find("expected_num_frames: Some(16000)"), std::string::npos) << text;
  EXPECT_NE(text.find("audio_rms_norm_floor: 0.01 }"), std::string::npos) << text;
}

// The counters are shared by the tests of a process, so only differences between snapshots are
// compared. The first snapshot is taken after the first encode, when the window and filterbank for
// these settings have been built.
TEST_F(DmelEncoderTest, CachesBuildEachKeyOnce) {
  EncoderParams params;
  params.audio_token_duration_s = 0.03;  // a window length no other test uses
  params.n_mels = 33;
  Bytes bytes = float_wav(tone(4000, 0.3f), 16000);
  EncodedAudio first = encode_ok(bytes, params);
  DmelCacheStats before = dmel_cache_stats();
  EncodedAudio second = encode_ok(bytes, params);
  DmelCacheStats after = dmel_cache_stats();
  EXPECT_EQ(after.hann_windows_built, before.hann_windows_built);
  EXPECT_EQ(after.mel_filterbanks_built, before.mel_filterbanks_built);
  EXPECT_TRUE(first.dmel.equal(second.dmel));
  // The window does not depend on the number of mel channels, so changing it must build one new
  // filterbank and reuse the window.
  params.n_mels = 34;
  encode_ok(bytes, params);
  DmelCacheStats third = dmel_cache_stats();
  EXPECT_EQ(third.hann_windows_built, after.hann_windows_built);
  EXPECT_EQ(third.mel_filterbanks_built, after.mel_filterbanks_built + 1);
}

}  // namespace
}  // namespace wkz::media
