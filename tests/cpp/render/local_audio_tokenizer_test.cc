// The local audio tokenizer against the real libtorch of the project's virtual
// environment (skipped when it is missing).
#include "render/media/local_audio_tokenizer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "core/base64.h"
#include "media/audio/dmel_encoder.h"
#include "media/torch/stable_abi.h"
#include "media/venv_libtorch.h"
#include "spans/rendered_part_encoder.h"
#include "spans/concurrent_dmel_tensor.h"

namespace wkz::render {
namespace {

namespace fs = std::filesystem;
using tokenizers::TokenId;
using tokenizers::TokenizerError;
using tokenizers::TokenizerResult;
using Bytes = std::vector<uint8_t>;

// A tokenizer that knows one special token, or none.
class SpecialsOnly final : public tokenizers::ChatTokenizer {
 public:
  explicit SpecialsOnly(bool has_audio) : has_audio_(has_audio) {}
  void fmt(std::string& out) const override { out += "SpecialsOnly"; }
  TokenizerResult<tokenizers::TokenIds> encode_ordinary(std::string_view) const override { return {}; }
  TokenizerResult<std::string> decode_strict(std::span<const TokenId>) const override { return {}; }
  // "audio" resolves to 42, the id the load test expects in the span. With has_audio_ false the
  // lookup fails with the error that the missing-token test compares against.
  TokenizerResult<TokenId> encode_special(std::string_view name) const override {
    if (has_audio_ && name == "audio") return 42;
    return std::unexpected(TokenizerError::special_token_not_found(name));
  }
  std::optional<std::string> decode_special(TokenId) const override { return std::nullopt; }
  std::optional<std::string_view> special_token_spelling(TokenId) const override { return std::nullopt; }
  std::string_view eos_token() const override { return ""; }
  std::string_view bos_token() const override { return ""; }
  std::vector<std::string> special_tokens() const override { return {}; }
  size_t token_byte_count(TokenId) const override { return 0; }
  bool encodes_text_verbatim() const override { return true; }
  TokenizerResult<std::string> decode_bytes(std::span<const TokenId>) const override { return {}; }

 private:
  bool has_audio_;
};

// Appends the low n bytes of v, lowest first, as RIFF stores numbers: 16000 is 0x3E80, so n = 4
// gives 80 3E 00 00. n must not exceed 4, since shifting a 32-bit value by 32 or more is
// undefined.
void put(Bytes& out, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Builds a mono 32-bit float WAV of a 440 Hz sine in memory: 44 header bytes, then 4 bytes per
// sample.
Bytes float_wav(size_t samples, uint32_t rate = 16000) {
  std::vector<float> values(samples);
  for (size_t i = 0; i < samples; ++i) values[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440.0 * i / rate));
  Bytes out;
  uint32_t data_size = static_cast<uint32_t>(samples * 4);
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size counts what follows this field: 4 bytes for WAVE, 24 for the fmt chunk and 8 for
  // the data chunk header make 36, plus the samples. With 16000 samples that is 64036.
  put(out, 36 + data_size, 4);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put(out, 16, 4);
  put(out, 3, 2);
  put(out, 1, 2);
  put(out, rate, 4);
  // Bytes per second, bytes per frame and bits per sample all follow from one channel of 4-byte
  // samples and must change together.
  put(out, rate * 4, 4);
  put(out, 4, 2);
  put(out, 32, 2);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  put(out, data_size, 4);
  const auto* raw = reinterpret_cast<const uint8_t*>(values.data());
  out.insert(out.end(), raw, raw + data_size);
  return out;
}

std::string data_uri(const Bytes& bytes, std::string_view header = "audio/wav;base64") {
  return "data:" + std::string(header) + "," + base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Fails whenever it is called, so a clip that loads with it was encoded without resampling. Clips
// at 16000 Hz match the encoder's sample rate and do not need it.
media::Resampler no_resampling() {
  return [](std::span<const float>, uint32_t, int64_t) -> media::ResampleResult {
    return std::unexpected(media::ResampleFailure{media::ResampleFailure::Kind::kFailed, "no resampler in this test"});
  };
}

media::EncoderParams v0_params() {
  media::EncoderParams params;
  params.audio_rms_norm_floor = 0.01;
  return params;
}

// sample_rate is the pointer's own claim, independent of the audio bytes; zero makes the pointer
// malformed.
chat::AudioPointer pointer(std::string location, uint32_t sample_rate = 16000) {
  return chat::AudioPointer{std::move(location), chat::AudioFormat::kWav, 0, sample_rate};
}

class LocalAudioTokenizerTest : public ::testing::Test {
 protected:
  // The library has to be loaded before init() binds its functions. A missing library skips the
  // test, while one that loads but does not bind is a failure.
  void SetUp() override {
    if (!test::load_venv_libtorch()) GTEST_SKIP() << "libtorch_cpu.so not found under .venv";
    auto bound = torch_stable::init();
    ASSERT_TRUE(bound.has_value()) << bound.error().to_string();
    dir_ = fs::temp_directory_path() / ("wkz_audio_loader_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  // GoogleTest runs this after a skipped SetUp too, when dir_ is still empty. The error_code
  // overload keeps filesystem errors from being thrown out of the cleanup.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path write(const std::string& name, const Bytes& bytes) {
    fs::path path = dir_ / name;
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a test reads it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
  }

  // Expects the load to fail and returns the error's text. An unexpected success is recorded and
  // gives an empty string, so no absent error is read.
  std::string error_of(const chat::AudioPointer& p, bool has_audio = true) {
    auto span = loader_.load_audio_pointer(std::make_shared<SpecialsOnly>(has_audio), p);
    EXPECT_FALSE(span.has_value());
    return span ? std::string() : span.error().to_string();
  }

  fs::path dir_;
  LocalAudioTokenizer loader_{v0_params(), no_resampling()};
};

TEST_F(LocalAudioTokenizerTest, LoadsDataUrisAndFilesIntoUint8Levels) {
  Bytes wav = float_wav(16000);
  auto expected = media::encode_audio(wav, v0_params(), no_resampling());
  ASSERT_TRUE(expected.has_value()) << expected.error().message;
  // The reference comes from calling the encoder directly, so the test pins what the loader adds
  // rather than the encoder's numbers.
  torch_stable::Tensor expected_levels = expected->dmel.to_kind(torch_stable::Dtype::Uint8);

  fs::path file = write("clip.wav", wav);
  fs::path cwd = fs::current_path();
  // The two relative names resolve only while dir_ is the working directory. That setting belongs
  // to the whole process, so it is put back after the loop.
  fs::current_path(dir_);
  // The second URI has an extra parameter and BASE64 in capitals, and must still be recognised as
  // a base64 payload.
  std::vector<std::string> locations = {data_uri(wav), data_uri(wav, "audio/wav;codec=pcm;BASE64"), file.string(),
                                        "clip.wav", "./clip.wav"};
  for (const std::string& location : locations) {
    SCOPED_TRACE(location.substr(0, 40));
    auto span = loader_.load_audio_pointer(std::make_shared<SpecialsOnly>(true), pointer(location));
    ASSERT_TRUE(span.has_value()) << span.error().to_string();
    EXPECT_EQ(span->target_audio_token, 42u);
    const media::ConcurrentTensor* tensor = spans::concurrent_tensor_of(span->dmel);
    ASSERT_NE(tensor, nullptr);
    torch_stable::Tensor levels = tensor->tensor();
    EXPECT_EQ(levels.kind(), torch_stable::Dtype::Uint8);
    // One second of audio at 0.05 s per token makes 20 rows of 80 mel bins, and the span's token
    // count has to equal the row count.
    EXPECT_EQ(levels.size(), (std::vector<int64_t>{20, 80}));
    EXPECT_TRUE(levels.contiguous().equal(expected_levels));
    EXPECT_EQ(spans::token_count(*span), 20u);
  }
  fs::current_path(cwd);
}

TEST_F(LocalAudioTokenizerTest, Failures) {
  Bytes wav = float_wav(1600);
  std::string uri = data_uri(wav);
  // 1601 samples make 44 + 6404 = 6448 bytes, one more than a multiple of 3, so the encoding ends
  // in two '=' signs to remove. The 1600-sample clip has 6444 bytes, which divides evenly and
  // leaves no padding.
  std::string unpadded = data_uri(float_wav(1601));
  ASSERT_EQ(unpadded.back(), '=');
  while (unpadded.back() == '=') unpadded.pop_back();
  // The part up to the comma takes 22 characters, so position 60 lies inside the payload and the
  // break tests the base64 decoding, not the header.
  std::string wrapped = uri.substr(0, 60) + "\n" + uri.substr(60);
  fs::path missing = dir_ / "missing.wav";
  // A zero sample rate is paired with a missing file to show that the metadata check comes before
  // the read. The path with a NUL is built with an explicit length of 14, since a plain literal
  // would end after 9 characters.
  struct Case {
    const char* name;
    chat::AudioPointer pointer;
    std::string text;
  } cases[] = {
      {"sample_rate 0, data URI", pointer(uri, 0),
       "Encoding failed: AudioPointer at data:<payload omitted> has sample_rate 0; the pointer metadata is malformed"},
      {"sample_rate 0, missing file: nothing is read", pointer(missing.string(), 0),
       "Encoding failed: AudioPointer at " + missing.string() +
           " has sample_rate 0; the pointer metadata is malformed"},
      {"sample_rate 0, bare data: prefix", pointer("data:", 0),
       "Encoding failed: AudioPointer at data:<payload omitted> has sample_rate 0; the pointer metadata is malformed"},
      {"sample_rate 0, short location", pointer("data", 0),
       "Encoding failed: AudioPointer at data has sample_rate 0; the pointer metadata is malformed"},
      {"web address", pointer("https://example.com/a.wav"),
       "Encoding failed: LocalAudioTokenizer only supports local file paths and base64 data: URIs, got "
       "https://example.com/a.wav"},
      {"file URL", pointer("file:///tmp/a.wav"),
       "Encoding failed: LocalAudioTokenizer only supports local file paths and base64 data: URIs, got "
       "file:///tmp/a.wav"},
      {"missing padding", pointer(unpadded), "Encoding failed: invalid base64 payload in audio data: URI: "},
      {"line break in the payload", pointer(wrapped), "Encoding failed: invalid base64 payload in audio data: URI: "},
      {"empty payload", pointer("data:audio/wav;base64,"), "Encoding failed: audio has no samples to encode"},
      {"data: without base64 is a path", pointer("data:audio/wav,UklGRg=="),
       "Encoding failed: failed to read data:audio/wav,UklGRg==: No such file or directory"},
      {"missing file", pointer(missing.string()),
       "Encoding failed: failed to read " + missing.string() + ": No such file or directory"},
      {"a directory", pointer(dir_.string()), "Encoding failed: failed to read " + dir_.string() + ": Is a directory"},
      {"a device", pointer("/dev/zero"), "Encoding failed: failed to read /dev/zero: not a regular file"},
      {"NUL in the path", pointer(std::string("/dev/null\0.wav", 14)),
       "Encoding failed: failed to read " + std::string("/dev/null\0.wav", 14) + ": path contains a NUL byte"},
      {"not audio", pointer(data_uri(Bytes{'h', 'e', 'l', 'l', 'o'})), "Encoding failed: Probe error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = error_of(c.pointer);
    // An expected text ending in ": " is a prefix: the detail after it is left open but must not
    // be empty. The other texts have to match in full.
    if (c.text.ends_with(": ")) {
      EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
      EXPECT_GT(text.size(), c.text.size()) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
  }
}

TEST_F(LocalAudioTokenizerTest, ResamplerFailuresReachTheRenderErrorWithTheirKind) {
  const std::string uri = data_uri(float_wav(1600, 44100));
  // The pointer claims 16000 Hz while the WAV header says 44100. The resampler is asked to convert
  // from 44100, so the rate is taken from the audio itself.
  const chat::AudioPointer at_44k = pointer(uri);
  const std::string prefix = "Media handler error: Encoding failed: librosa.resample failed for input.wav: ";
  const struct Case {
    media::ResampleFailure failure;
    bool host_exception;
  } cases[] = {
      {{media::ResampleFailure::Kind::kFailed, "ValueError: bad rate"}, false},
      {{media::ResampleFailure::Kind::kHostException, "KeyboardInterrupt"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure.message);
    media::Resampler resample = [&c](std::span<const float>, uint32_t from, int64_t to) -> media::ResampleResult {
      EXPECT_EQ(from, 44100u);
      EXPECT_EQ(to, 16000);
      return std::unexpected(c.failure);
    };
    LocalAudioTokenizer loader(v0_params(), resample);
    // Goes through encode_rendered_part rather than the loader alone, because the host_exception
    // flag and the outer "Media handler error" text are checked on the error it returns.
    auto span = chat::encode_rendered_part(std::make_shared<SpecialsOnly>(true), nullptr, &loader, at_44k);
    ASSERT_FALSE(span.has_value());
    EXPECT_EQ(span.error().to_string(), prefix + c.failure.message);
    EXPECT_EQ(span.error().host_exception(), c.host_exception);
  }
}

TEST_F(LocalAudioTokenizerTest, MissingAudioTokenFailsFirst) {
  // The web address and the zero sample rate are wrong as well; getting the token error shows that
  // the token lookup precedes both checks.
  auto loaded = loader_.load_audio_pointer(std::make_shared<SpecialsOnly>(false), pointer("https://x", 0));
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), TokenizerError::special_token_not_found("audio"));
}

TEST(LocalAudioTokenizerText, FmtShowsTheParams) {
  LocalAudioTokenizer loader(v0_params(), no_resampling());
  EXPECT_EQ(loader.fmt(),
            "LocalAudioTokenizer { params: EncoderParams { sample_rate: 16000, window_size_multiplier: 2.0, n_fft: None, "
            "n_mels: 80, num_dmel_bins: 16, dmel_min_value: -7.0, dmel_max_value: 2.0, audio_token_duration_s: 0.05, "
            "audio_token_id: -1, audio_end_token_id: -1, input_audio_loss_weight: 0.0, expected_num_frames: None, "
            "audio_rms_norm_floor: 0.01 } }");
}

}  // namespace
}  // namespace wkz::render
