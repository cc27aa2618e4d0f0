// Decodes real encoded files made at test time with the ffmpeg command-line
// tool; skipped where the tool is missing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "media/audio/audio_decoder.h"

namespace wkz::media {
namespace {

namespace fs = std::filesystem;

struct Codec {
  const char* extension;
  const char* encoder_args;
};

constexpr Codec kCodecs[] = {
    {"flac", "-c:a flac"},       {"mp3", "-c:a libmp3lame"}, {"ogg", "-c:a libvorbis"},
    {"m4a", "-c:a aac"},         {"aac", "-c:a aac -f adts"}, {"webm", "-c:a libvorbis"},
    {"wav", "-c:a adpcm_ms"},    {"mka", "-c:a pcm_s16le"},
};

class AudioCodecsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::system("ffmpeg -version > /dev/null 2>&1") != 0) return;
    dir_ = fs::temp_directory_path() / ("wkz_audio_codecs_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    for (const Codec& codec : kCodecs) {
      std::string command = "ffmpeg -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=16000:duration=1 "
                            "-af volume=0.5 -ac 1 " +
                            std::string(codec.encoder_args) + " " + path(codec.extension).string();
      if (std::system(command.c_str()) != 0) return;
    }
    ready_ = true;
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "ffmpeg command-line tool not available";
  }
  static fs::path path(const std::string& extension) { return dir_ / ("tone." + extension); }
  static std::vector<uint8_t> read(const std::string& extension) {
    std::ifstream in(path(extension), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }

  static inline fs::path dir_;
  static inline bool ready_ = false;
};

TEST_F(AudioCodecsTest, EveryContainerDecodesToTheTone) {
  for (const Codec& codec : kCodecs) {
    std::vector<uint8_t> bytes = read(codec.extension);
    // The probe recognises the content; the hint only helps.
    auto decoded = decode_audio_mono(bytes, "input.wav");
    ASSERT_TRUE(decoded.has_value()) << codec.extension << ": " << decoded.error().message;
    EXPECT_EQ(decoded->sample_rate, 16000u) << codec.extension;
    const double frames = static_cast<double>(decoded->samples.size());
    EXPECT_NEAR(frames, 16000.0, 1600.0) << codec.extension;
    double energy = 0;
    for (float s : decoded->samples) energy += static_cast<double>(s) * s;
    // A sine of amplitude a has RMS a/sqrt(2); lossy codecs and padding blur it a little.
    const double rms = std::sqrt(energy / frames);
    const double amplitude = 0.5 * 0.125;  // the lavfi sine has amplitude 1/8, halved by the filter
    EXPECT_NEAR(rms, amplitude / std::sqrt(2.0), 0.25 * amplitude) << codec.extension;
  }
}

TEST_F(AudioCodecsTest, TruncatedFilesFailInsteadOfReturningPartialAudio) {
  // A truncated MP3 ends on a frame boundary as far as the demuxer can tell,
  // and MP3 states no exact frame count, so it is not in this list.
  for (const char* extension : {"flac", "ogg", "m4a", "aac", "webm"}) {
    std::vector<uint8_t> bytes = read(extension);
    bytes.resize(bytes.size() * 6 / 10);
    auto decoded = decode_audio_mono(bytes, "input.wav");
    EXPECT_FALSE(decoded.has_value()) << extension << " decoded " << (decoded ? decoded->samples.size() : 0)
                                      << " samples from a truncated file";
  }
}

}  // namespace
}  // namespace wkz::media
