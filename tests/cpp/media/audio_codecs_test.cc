// Decodes real encoded files made at test time with the ffmpeg command-line
// tool; skipped where the tool is missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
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

// The samples the ffmpeg command-line tool decodes from `file` with the
// decoder's trimming left to the caller (which the tool does not do), as
// 32-bit floats; empty when the tool fails.
std::vector<float> command_line_decode(const fs::path& file, bool untrimmed) {
  const fs::path raw = file.string() + (untrimmed ? ".untrimmed.f32" : ".trimmed.f32");
  const std::string command = std::string("ffmpeg -nostdin -loglevel error -y ") +
                              (untrimmed ? "-flags2 +skip_manual " : "") + "-i " + file.string() + " -f f32le " +
                              raw.string();
  if (std::system(command.c_str()) != 0) return {};
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

TEST_F(AudioCodecsTest, DecodesEverySampleLikeTheCommandLineWithoutTrimming) {
  // Mono sines of 4.3 s. Rows marked trimmed state an encoder delay or
  // padding that a trimming decode would take off.
  struct Row {
    const char* name;
    const char* encoder_args;
    bool trimmed;
  } rows[] = {
      {"gapless.mp3", "-c:a libmp3lame", true},   {"gapless.m4a", "-c:a aac", true},
      {"gapless.ogg", "-c:a libvorbis", true},    {"gapless.opus", "-c:a libopus", true},
      {"opus.webm", "-c:a libopus", true},        {"gapless.webm", "-c:a libvorbis", false},
      {"gapless.flac", "-c:a flac", false},       {"gapless.aac", "-c:a aac -f adts", false},
      {"gapless.wav", "-c:a pcm_s16le", false},
  };
  for (const Row& row : rows) {
    const fs::path file = dir_ / row.name;
    const std::string make = "ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                             "sine=frequency=440:sample_rate=16000:duration=4.3 -ac 1 " +
                             std::string(row.encoder_args) + " " + file.string();
    ASSERT_EQ(std::system(make.c_str()), 0) << row.name;
    const std::vector<float> expected = command_line_decode(file, true);
    ASSERT_FALSE(expected.empty()) << row.name;
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    auto decoded = decode_audio_mono(bytes, "input.wav");
    ASSERT_TRUE(decoded.has_value()) << row.name << ": " << decoded.error().message;
    EXPECT_EQ(decoded->samples.size(), expected.size()) << row.name;
    EXPECT_TRUE(decoded->samples == expected) << row.name << ": the samples differ";
    EXPECT_EQ(command_line_decode(file, false).size() < expected.size(), row.trimmed) << row.name;
  }
}

// The bytes of `file`.
std::vector<uint8_t> file_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The interleaved samples the ffmpeg command-line tool decodes from each of
// `files` (as 32-bit floats; it drops what its decoder refuses), in one run
// of the tool.
std::vector<std::vector<float>> command_line_decode_each(const std::vector<fs::path>& files) {
  std::string command = "ffmpeg -nostdin -loglevel quiet -y";
  for (const fs::path& file : files) command += " -i " + file.string();
  for (size_t i = 0; i < files.size(); ++i) {
    command += " -map " + std::to_string(i) + ":a -f f32le " + files[i].string() + ".f32";
  }
  std::vector<std::vector<float>> decoded(files.size());
  if (std::system(command.c_str()) != 0) return decoded;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::vector<uint8_t> bytes = file_bytes(files[i].string() + ".f32");
    decoded[i].resize(bytes.size() / sizeof(float));
    std::memcpy(decoded[i].data(), bytes.data(), decoded[i].size() * sizeof(float));
  }
  return decoded;
}

TEST_F(AudioCodecsTest, AdpcmCutInsideABlockDecodesWhatTheCommandLineDecodes) {
  // FFmpeg's ADPCM WAVs, in blocks of 1024 bytes, cut inside a block: before
  // the end of a block's header, at it, past it, past it by part of a group
  // of IMA nibbles, and further in. Streamed to a pipe, the file states no
  // count, and decodes to the frames and samples the tool decodes; written to
  // a file, its fact chunk states the count, which the cut fails, naming the
  // frames the tool decodes.
  struct Stream {
    const char* codec;
    int channels;
    size_t header;  // the bytes of a block's header
  } streams[] = {{"adpcm_ima_wav", 1, 4}, {"adpcm_ima_wav", 2, 8}, {"adpcm_ms", 1, 7}, {"adpcm_ms", 2, 14}};
  constexpr size_t kBlock = 1024;
  for (const Stream& stream : streams) {
    for (const bool piped : {true, false}) {
      const std::string name = std::string(stream.codec) + "_" + std::to_string(stream.channels) +
                               (piped ? "_piped.wav" : "_file.wav");
      const fs::path whole = dir_ / name;
      const std::string make = "ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                               "sine=frequency=440:sample_rate=16000:duration=0.4 -ac " +
                               std::to_string(stream.channels) + " -c:a " + stream.codec + " -f wav " +
                               (piped ? "- > " : "") + whole.string();
      ASSERT_EQ(std::system(make.c_str()), 0) << name;
      const std::vector<uint8_t> bytes = file_bytes(whole);
      const uint8_t data_id[] = {'d', 'a', 't', 'a'};
      const size_t audio = static_cast<size_t>(std::search(bytes.begin(), bytes.end(), data_id, data_id + 4) -
                                               bytes.begin()) + 8;
      const auto channels = static_cast<size_t>(stream.channels);
      const size_t all_frames = command_line_decode_each({whole})[0].size() / channels;
      ASSERT_GT(bytes.size(), audio + 3 * kBlock) << name;
      const size_t h = stream.header;
      const std::vector<size_t> cuts = {kBlock + 1,     kBlock + h - 1,    kBlock + h,
                                        kBlock + h + 1, kBlock + h + 4 * channels + 3,
                                        kBlock + 100,   2 * kBlock - 1,    100};
      std::vector<fs::path> cut_files;
      for (const size_t cut : cuts) {
        cut_files.push_back(dir_ / (name + ".cut" + std::to_string(cut) + ".wav"));
        std::ofstream(cut_files.back(), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(audio + cut));
      }
      const std::vector<std::vector<float>> tool = command_line_decode_each(cut_files);
      for (size_t k = 0; k < cuts.size(); ++k) {
        const std::string context = name + " cut " + std::to_string(cuts[k]) + " bytes into its audio";
        const std::vector<float>& interleaved = tool[k];
        const size_t frames = interleaved.size() / channels;
        ASSERT_GT(frames, 0u) << context;
        std::vector<uint8_t> cut_bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(audio + cuts[k]));
        auto decoded = decode_audio_mono(cut_bytes, "input.wav");
        auto counted = count_decoded_frames(cut_bytes, "input.wav");
        if (piped) {
          ASSERT_TRUE(decoded.has_value()) << context << ": " << decoded.error().message;
          std::vector<float> mono(frames, 0.0f);
          for (size_t i = 0; i < frames; ++i) {
            for (size_t c = 0; c < channels; ++c) mono[i] += interleaved[i * channels + c];
            mono[i] /= static_cast<float>(channels);
          }
          EXPECT_TRUE(decoded->samples == mono) << context << ": decoded " << decoded->samples.size() << " frames, "
                                                << "the tool " << frames;
          ASSERT_TRUE(counted.has_value()) << context << ": " << counted.error().message;
          EXPECT_EQ(counted->frames, static_cast<int64_t>(frames)) << context;
        } else {
          const std::string mismatch = "Frame count mismatch: expected " + std::to_string(all_frames) +
                                       " frames from metadata, but decoded " + std::to_string(frames) +
                                       " frames. Likely packet drops.";
          ASSERT_FALSE(decoded.has_value()) << context;
          EXPECT_EQ(decoded.error().message, mismatch) << context;
          ASSERT_FALSE(counted.has_value()) << context;
          EXPECT_EQ(counted.error().message, mismatch) << context;
        }
      }
    }
  }
}

// Three seconds of each codec that the damage table cuts and overwrites.
// Flagged rows carry checksums over all their audio (FLAC frames, Ogg pages,
// the CRC-32 elements FFmpeg writes into Matroska), so any overwrite fails.
struct DamageRow {
  const char* name;
  const char* encoder_args;
  bool checksummed;
};

constexpr DamageRow kDamageRows[] = {
    {"long.mp3", "-c:a libmp3lame", false}, {"long.ogg", "-c:a libvorbis", true},
    {"long.m4a", "-c:a aac", false},        {"long.aac", "-c:a aac -f adts", false},
    {"long.webm", "-c:a libvorbis", false}, {"long.flac", "-c:a flac", true},
    {"long.mka", "-c:a pcm_s16le", true},
};

std::string describe(const std::expected<DecodedAudio, AudioDecodeError>& decoded) {
  return decoded ? "decoded " + std::to_string(decoded->samples.size()) + " samples" : decoded.error().message;
}

class DamagedAudioTest : public AudioCodecsTest {
 protected:
  static void SetUpTestSuite() {
    AudioCodecsTest::SetUpTestSuite();
    if (!ready_) return;
    for (const DamageRow& row : kDamageRows) {
      if (!make(row.name, "-f lavfi -i sine=frequency=440:sample_rate=16000:duration=3 -ac 1 " +
                              std::string(row.encoder_args))) {
        ready_ = false;
        return;
      }
    }
  }
  static bool make(const std::string& name, const std::string& args) {
    std::string command = "ffmpeg -nostdin -loglevel error -y " + args + " " + (dir_ / name).string();
    return std::system(command.c_str()) == 0;
  }
  static std::vector<uint8_t> bytes_of(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(DamagedAudioTest, CutFilesFail) {
  for (const DamageRow& row : kDamageRows) {
    const std::vector<uint8_t> whole = bytes_of(row.name);
    auto intact = decode_audio_mono(whole, "input.wav");
    ASSERT_TRUE(intact.has_value()) << row.name << ": " << intact.error().message;
    // Untrimmed: the encoder delay and padding are part of the decoded length.
    EXPECT_NEAR(static_cast<double>(intact->samples.size()), 48000.0, 2000.0) << row.name;
    std::vector<size_t> lengths;
    for (double fraction : {0.3, 0.5, 0.7, 0.9, 0.97}) lengths.push_back(static_cast<size_t>(whole.size() * fraction));
    lengths.push_back(whole.size() - 1);
    for (size_t length : lengths) {
      std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
      auto decoded = decode_audio_mono(cut, "input.wav");
      EXPECT_FALSE(decoded.has_value()) << row.name << " cut to " << length << " of " << whole.size() << " bytes "
                                        << describe(decoded);
    }
  }
}

TEST_F(DamagedAudioTest, MpegAudioCutBetweenFramesFailsOnTheXingFrameCount) {
  // ffprobe gives where each frame starts; a cut there leaves whole frames
  // only.
  const fs::path listing = dir_ / "mp3.packets";
  const std::string command = "ffprobe -v error -select_streams a:0 -show_entries packet=pos -of csv=p=0 " +
                              (dir_ / "long.mp3").string() + " > " + listing.string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(listing);
  std::vector<size_t> starts;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) starts.push_back(std::stoul(line));
  }
  ASSERT_GT(starts.size(), 80u);
  const std::vector<uint8_t> whole = bytes_of("long.mp3");
  // 576 samples a frame at 16 kHz (MPEG-2), every frame decoded whole.
  const size_t total = decode_audio_mono(whole, "input.wav").value().samples.size();
  ASSERT_EQ(total, starts.size() * 576);
  for (size_t frame : {starts.size() / 4, starts.size() / 2, starts.size() - 1}) {
    // Cut before the frame, and inside it: a cut frame is not audio.
    for (size_t extra : {size_t{0}, size_t{100}}) {
      std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(starts[frame] + extra));
      auto decoded = decode_audio_mono(cut, "input.wav");
      ASSERT_FALSE(decoded.has_value()) << "cut " << extra << " bytes into frame " << frame << ": "
                                        << describe(decoded);
      EXPECT_EQ(decoded.error().message, "Frame count mismatch: expected " + std::to_string(total) +
                                             " frames from metadata, but decoded " + std::to_string(frame * 576) +
                                             " frames. Likely packet drops.");
    }
  }
}

TEST_F(DamagedAudioTest, OverwrittenBytesFailOrDecodeTheWholeLength) {
  // Without a checksum an overwritten payload byte can pass for audio, but a
  // damaged file never yields part of the audio as if it were all of it.
  std::mt19937 random(7);
  for (const DamageRow& row : kDamageRows) {
    const std::vector<uint8_t> whole = bytes_of(row.name);
    const size_t full_length = decode_audio_mono(whole, "input.wav").value().samples.size();
    for (double where : {0.35, 0.5, 0.65, 0.8, 0.95}) {
      for (size_t count : {size_t{8}, size_t{64}}) {
        std::vector<uint8_t> damaged = whole;
        const size_t start = static_cast<size_t>(whole.size() * where);
        for (size_t i = start; i < std::min(start + count, damaged.size()); ++i) {
          damaged[i] ^= static_cast<uint8_t>(1 + random() % 255);
        }
        auto decoded = decode_audio_mono(damaged, "input.wav");
        const std::string context = std::string(row.name) + " with " + std::to_string(count) + " bytes changed at " +
                                    std::to_string(start) + ": " + describe(decoded);
        if (row.checksummed) {
          EXPECT_FALSE(decoded.has_value()) << context;
        } else if (decoded) {
          EXPECT_EQ(decoded->samples.size(), full_length) << context;
        }
      }
    }
  }
}

TEST_F(DamagedAudioTest, WholeFilesTheChecksCannotMeasureStillDecode) {
  // An ID3v2 tag before Ogg pages, a WebM written to a pipe (no sizes, no
  // duration), and a Matroska file whose video outlasts the audio.
  std::vector<uint8_t> tagged = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 10, 'T', 'I', 'T', '2', 0, 0, 0, 0, 0, 0};
  const std::vector<uint8_t> ogg = bytes_of("long.ogg");
  tagged.insert(tagged.end(), ogg.begin(), ogg.end());
  ASSERT_TRUE(std::system(("ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=sample_rate=16000:duration=3 "
                           "-c:a libvorbis -f webm - > " + (dir_ / "piped.webm").string()).c_str()) == 0);
  ASSERT_TRUE(make("video.mkv", "-f lavfi -i color=size=16x16:duration=4 -f lavfi -i sine=sample_rate=16000:duration=3 "
                                "-c:v mjpeg -c:a libvorbis"));
  const std::pair<const char*, std::vector<uint8_t>> files[] = {
      {"ID3v2 + Ogg", tagged}, {"piped WebM", bytes_of("piped.webm")}, {"video + audio", bytes_of("video.mkv")}};
  for (const auto& [name, bytes] : files) {
    auto decoded = decode_audio_mono(bytes, "input.wav");
    ASSERT_TRUE(decoded.has_value()) << name << ": " << decoded.error().message;
    EXPECT_NEAR(static_cast<double>(decoded->samples.size()), 48000.0, 1200.0) << name;
  }
}

}  // namespace
}  // namespace wkz::media
