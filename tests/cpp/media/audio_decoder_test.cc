#include "media/audio/audio_decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace wkz::media {
namespace {

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// A RIFF/WAVE file: format tag 1 (PCM) or 3 (float), interleaved samples as raw bytes.
std::vector<uint8_t> wav(uint16_t format_tag, uint16_t channels, uint32_t rate, uint16_t bits,
                         const std::vector<uint8_t>& data, uint32_t stated_data_size = UINT32_MAX) {
  std::vector<uint8_t> out;
  uint32_t data_size = stated_data_size == UINT32_MAX ? static_cast<uint32_t>(data.size()) : stated_data_size;
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  put_u32(out, 36 + data_size);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put_u32(out, 16);
  put_u16(out, format_tag);
  put_u16(out, channels);
  put_u32(out, rate);
  put_u32(out, rate * channels * bits / 8);
  put_u16(out, static_cast<uint16_t>(channels * bits / 8));
  put_u16(out, bits);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  put_u32(out, data_size);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

template <class T>
std::vector<uint8_t> raw(const std::vector<T>& samples) {
  std::vector<uint8_t> out(samples.size() * sizeof(T));
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

Resampler failing_resampler(int* calls) {
  return [calls](std::span<const float>, uint32_t, int64_t) -> std::expected<std::vector<float>, std::string> {
    ++*calls;
    return std::unexpected(std::string("ModuleNotFoundError: No module named 'librosa'"));
  };
}

TEST(AudioDecoderTest, PcmSampleFormatsConvertToFloat) {
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    std::vector<float> expected;
  } cases[] = {
      {"u8", wav(1, 1, 16000, 8, {128, 0, 255}), {0.0f, -1.0f, 127.0f / 128.0f}},
      {"s16", wav(1, 1, 16000, 16, raw<int16_t>({-32768, 0, 16384})), {-1.0f, 0.0f, 0.5f}},
      {"s32", wav(1, 1, 16000, 32, raw<int32_t>({INT32_MIN, 1 << 30})), {-1.0f, 0.5f}},
      {"f32", wav(3, 1, 16000, 32, raw<float>({0.25f, -0.75f})), {0.25f, -0.75f}},
      {"f64", wav(3, 1, 16000, 64, raw<double>({0.125, -1.0})), {0.125f, -1.0f}},
      // stereo: channels are averaged
      {"stereo", wav(1, 2, 16000, 16, raw<int16_t>({16384, -16384, 8192, 8192})), {0.0f, 0.25f}},
  };
  for (const Case& c : cases) {
    auto decoded = decode_audio_mono(c.file, "input.wav");
    ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error().message;
    EXPECT_EQ(decoded->sample_rate, 16000u) << c.name;
    EXPECT_EQ(decoded->samples, c.expected) << c.name;
  }
}

TEST(AudioDecoderTest, Failures) {
  std::vector<uint8_t> s16 = raw<int16_t>({1, 2, 3, 4});
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    std::string prefix;
  } cases[] = {
      {"24-bit pcm", wav(1, 1, 16000, 24, {0, 0, 0, 1, 0, 0}), "Unsupported audio sample format"},
      {"truncated data chunk", wav(1, 1, 16000, 16, s16, 4000),
       "Frame count mismatch: expected 2000 frames from metadata, but decoded 4 frames. Likely packet drops."},
      {"not audio", std::vector<uint8_t>(100, 'x'), "Probe error: "},
  };
  for (const Case& c : cases) {
    auto decoded = decode_audio_mono(c.file, "input.wav");
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error().message.rfind(c.prefix, 0), 0u) << c.name << ": " << decoded.error().message;
  }
}

TEST(AudioDecoderTest, ResampleOnlyWhenRatesDiffer) {
  int calls = 0;
  auto same_rate = decode_and_resample(wav(1, 1, 16000, 16, raw<int16_t>({16384})), 16000, "", failing_resampler(&calls));
  ASSERT_TRUE(same_rate.has_value());
  EXPECT_EQ(*same_rate, std::vector<float>{0.5f});
  EXPECT_EQ(calls, 0);

  auto empty = decode_and_resample({}, 16000, "", failing_resampler(&calls));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(calls, 0);

  auto other_rate = decode_and_resample(wav(1, 1, 44100, 16, raw<int16_t>({1, 2})), 16000, "", failing_resampler(&calls));
  ASSERT_FALSE(other_rate.has_value());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(other_rate.error().message,
            "librosa.resample failed for input.wav: ModuleNotFoundError: No module named 'librosa'");

  Resampler halve = [](std::span<const float> samples, uint32_t from, int64_t to)
      -> std::expected<std::vector<float>, std::string> {
    EXPECT_EQ(from, 32000u);
    EXPECT_EQ(to, 16000);
    std::vector<float> out;
    for (size_t i = 0; i < samples.size(); i += 2) out.push_back(samples[i]);
    return out;
  };
  auto halved = decode_and_resample(wav(1, 1, 32000, 16, raw<int16_t>({16384, 0, -16384, 0})), 16000, "", halve);
  ASSERT_TRUE(halved.has_value());
  EXPECT_EQ(*halved, (std::vector<float>{0.5f, -0.5f}));
}

}  // namespace
}  // namespace wkz::media
