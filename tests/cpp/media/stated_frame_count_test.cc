// The frame count a container states against what decodes: WAV's data and
// fact chunks, FLAC's STREAMINFO total and an MP3 Xing frame, in files written
// byte by byte so that each stated field is known.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/audio/audio_decoder.h"
#include "media/audio_file_builders.h"

namespace wkz::media {
namespace {

using test::flac;
using test::FlacLayout;
using test::ima_adpcm_wav;
using test::mp3;
using test::ms_adpcm_block;
using test::ms_adpcm_wav;
using test::raw;
using test::wav;

std::vector<uint8_t> joined(std::vector<uint8_t> head, const std::vector<uint8_t>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// `file` with its RIFF size and the size of its first data chunk replaced,
// as a writer to a pipe leaves them when it cannot seek back to fill them in;
// big-endian in a RIFX file.
std::vector<uint8_t> resized(std::vector<uint8_t> file, uint32_t riff_size, uint32_t data_size) {
  const bool big_endian = file[3] == 'X';
  auto put = [&file, big_endian](size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) file[at + i] = static_cast<uint8_t>(v >> (big_endian ? 24 - 8 * i : 8 * i));
  };
  put(4, riff_size);
  const uint8_t data_id[] = {'d', 'a', 't', 'a'};
  put(static_cast<size_t>(std::search(file.begin(), file.end(), data_id, data_id + 4) - file.begin()) + 4, data_size);
  return file;
}

// `file` as `wav` writes it, with the fmt chunk's block size replaced.
std::vector<uint8_t> with_block_align(std::vector<uint8_t> file, uint16_t block_align) {
  file[32] = static_cast<uint8_t>(block_align);
  file[33] = static_cast<uint8_t>(block_align >> 8);
  return file;
}

// `file` as `wav` writes it, with a second fmt chunk after the first: 16-bit
// PCM in `channels` channels and blocks of `block_align` bytes.
std::vector<uint8_t> with_second_fmt(std::vector<uint8_t> file, uint16_t channels, uint16_t block_align) {
  std::vector<uint8_t> fmt = {'f', 'm', 't', ' '};
  test::put_u32(fmt, 16);
  test::put_fmt_fields(fmt, 1, channels, 16000, 16000u * block_align, block_align, 16);
  file.insert(file.begin() + 36, fmt.begin(), fmt.end());
  return file;
}

// `file` followed by an empty LIST/INFO chunk.
std::vector<uint8_t> with_list_chunk(std::vector<uint8_t> file) {
  file.insert(file.end(), {'L', 'I', 'S', 'T', 4, 0, 0, 0, 'I', 'N', 'F', 'O'});
  return file;
}

// A 16-bit PCM file in WAVE_FORMAT_EXTENSIBLE form, as sox writes more than
// two channels, stating a block size and a data size.
std::vector<uint8_t> extensible_wav(uint16_t channels, uint16_t block_align, const std::vector<uint8_t>& data,
                                    uint32_t data_size) {
  std::vector<uint8_t> out = {'R', 'I', 'F', 'F'};
  test::put_u32(out, 60 + data_size);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  test::put_u32(out, 40);
  test::put_fmt_fields(out, 0xFFFE, channels, 16000, 16000u * block_align, block_align, 16);
  test::put_u16(out, 22);  // the extension's size
  test::put_u16(out, 16);  // valid bits
  test::put_u32(out, 0);   // channel mask
  // The subformat: KSDATAFORMAT_SUBTYPE_PCM.
  out.insert(out.end(), {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71});
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  test::put_u32(out, data_size);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// `file` with its fact chunk taken out, as sox writes IMA ADPCM with no
// count of samples.
std::vector<uint8_t> without_fact(std::vector<uint8_t> file) {
  const uint8_t fact_id[] = {'f', 'a', 'c', 't'};
  const auto fact = std::search(file.begin(), file.end(), fact_id, fact_id + 4);
  file.erase(fact, fact + 12);
  const uint32_t riff_size = static_cast<uint32_t>(file.size() - 8);
  for (size_t i = 0; i < 4; ++i) file[4 + i] = static_cast<uint8_t>(riff_size >> (8 * i));
  return file;
}

// A 16-bit PCM file at 16 kHz in RIFX form, as sox writes one with -B: every
// field and sample big-endian.
std::vector<uint8_t> rifx_wav(const std::vector<int16_t>& samples, uint16_t channels = 1) {
  const auto data_size = static_cast<uint32_t>(2 * samples.size());
  const uint32_t block_align = 2u * channels;
  std::vector<uint8_t> out = {'R', 'I', 'F', 'X'};
  test::put_be(out, 36 + data_size, 4);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  test::put_be(out, 16, 4);
  for (const auto& [value, bytes] : {std::pair<uint32_t, int>{1, 2}, {channels, 2}, {16000, 4},
                                     {16000 * block_align, 4}, {block_align, 2}, {16, 2}}) {
    test::put_be(out, value, bytes);
  }
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  test::put_be(out, data_size, 4);
  for (int16_t v : samples) test::put_be(out, static_cast<uint16_t>(v), 2);
  return out;
}

// `file` (as `wav` writes it) in RF64 form: the sizes in a ds64 chunk, the
// RIFF and data chunks' own sizes 0xFFFFFFFF.
std::vector<uint8_t> rf64_wav(const std::vector<uint8_t>& file) {
  const uint64_t data_size = file.size() - 44;
  std::vector<uint8_t> out = {'R', 'F', '6', '4', 0xFF, 0xFF, 0xFF, 0xFF, 'W', 'A', 'V', 'E', 'd', 's', '6', '4'};
  test::put_u32(out, 28);
  for (const uint64_t v : {uint64_t{file.size() + 36 - 8}, data_size, data_size / 2}) {
    test::put_u32(out, static_cast<uint32_t>(v));
    test::put_u32(out, static_cast<uint32_t>(v >> 32));
  }
  test::put_u32(out, 0);  // no table
  out.insert(out.end(), file.begin() + 12, file.begin() + 40);  // the fmt chunk and the data chunk's id
  test::put_u32(out, 0xFFFFFFFF);
  out.insert(out.end(), file.begin() + 44, file.end());
  return out;
}

const std::vector<uint8_t> kId3Tag = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 2, 'x', 'y'};
constexpr int64_t kMaxFlacTotal = (int64_t{1} << 36) - 1;

TEST(StatedFrameCountTest, MismatchNamesTheCountTheContainerStates) {
  // `stated` is the count as written in the file; `decoded` what its frames
  // hold (FLAC: 4 frames of 256, MP3: 1152 a frame).
  struct Row {
    const char* name;
    std::vector<uint8_t> file;
    int64_t stated;
    int64_t decoded;
  } rows[] = {
      {"wav data chunk cut short", wav(1, 1, 16000, 16, raw<int16_t>({1, 2, 3, 4}), 4000), 2000, 4},
      {"stereo wav data chunk cut short", wav(1, 2, 16000, 16, raw<int16_t>({1, 2, 3, 4, 5, 6}), 1000), 250, 3},
      // Sizes below 0x7FFF0000 are real ones, and so is any data size after a
      // RIFF size left as a placeholder, and a size of 0 followed by a chunk.
      {"wav data chunk a byte short of 0x7FFF0000", wav(1, 1, 16000, 16, raw<int16_t>({1, 2}), 0x7FFEFFFF), 0x3FFF7FFF,
       2},
      {"wav data chunk of 0 before a LIST chunk", with_list_chunk(wav(1, 1, 16000, 16, {}, 0)), 0, 6},
      {"wav data chunk cut short after a RIFF size of 0xFFFFFFFF",
       resized(wav(1, 1, 16000, 16, raw<int16_t>({1, 2, 3})), 0xFFFFFFFF, 8), 4, 3},
      {"wav data chunk cut short after a RIFF size of 0x7FFFF024",
       resized(wav(1, 1, 16000, 16, raw<int16_t>({1, 2, 3})), 0x7FFFF024, 8), 4, 3},
      // A compressed format's fact chunk counts samples; the last of the
      // 500-sample blocks decodes whole, but not a whole block more.
      {"ms adpcm wav data chunk cut short", ms_adpcm_wav(3, 4, 2000), 2000, 1500},
      {"ms adpcm wav fact stating more", ms_adpcm_wav(4, 4, 2001), 2001, 2000},
      {"ms adpcm wav fact a block past the data", ms_adpcm_wav(4, 4, 2500), 2500, 2000},
      // A fact count that would trim a whole block or more off the data
      // size's frames (505 a block), or states more than a block past them,
      // is a writer's error, as libsndfile's half count of stereo IMA ADPCM
      // is: the data size states the count, and a cut file fails on it, here
      // though it holds as many frames as the fact chunk states.
      {"stereo ima adpcm wav, fact of half, cut short", ima_adpcm_wav(2, 3, 6, 6 * 505 / 2), 6 * 505, 3 * 505},
      {"ima adpcm wav, fact of 0, cut short", ima_adpcm_wav(1, 3, 6, 0), 6 * 505, 3 * 505},
      {"ima adpcm wav, fact a block and one more, cut short", ima_adpcm_wav(1, 3, 4, 5 * 505 + 1), 4 * 505,
       3 * 505},
      {"flac stating more", flac({.stated_samples = 2000}), 2000, 1024},
      {"flac stating less", flac({.stated_samples = 1000}), 1000, 1024},
      // STREAMINFO's rate differs from the frames': its total is still a
      // count of samples, not a duration to convert.
      {"flac streaminfo 8 kHz over 16 kHz frames",
       flac({.streaminfo_rate = 8000, .stated_samples = 2000, .frame_rate = 16000}), 2000, 1024},
      {"flac streaminfo 48 kHz over 1 kHz frames",
       flac({.streaminfo_rate = 48000, .stated_samples = 3000, .frame_rate = 1000}), 3000, 1024},
      {"flac streaminfo 1 kHz over 48 kHz frames",
       flac({.streaminfo_rate = 1000, .stated_samples = 100, .frame_rate = 48000}), 100, 1024},
      {"flac streaminfo without a rate", flac({.streaminfo_rate = 0, .stated_samples = 3000, .frame_rate = 16000}),
       3000, 1024},
      {"flac after an ID3v2 tag", joined(kId3Tag, flac({.stated_samples = 2000})), 2000, 1024},
      {"flac stating the largest total",
       flac({.streaminfo_rate = 1000, .stated_samples = kMaxFlacTotal, .frame_rate = 65535}), kMaxFlacTotal, 1024},
      {"mp3 xing stating more", mp3(9, 5), 9 * 1152, 5 * 1152},
      {"mp3 xing stating less", mp3(3, 5), 3 * 1152, 5 * 1152},
      {"mp3 after two ID3v2 tags", joined(joined(kId3Tag, kId3Tag), mp3(9, 5)), 9 * 1152, 5 * 1152},
      {"mp3 xing stating the largest count", mp3(UINT32_MAX, 5), int64_t{UINT32_MAX} * 1152, 5 * 1152},
  };
  for (const Row& row : rows) {
    auto decoded = decode_audio_mono(row.file, "input.wav");
    if (decoded) {
      ADD_FAILURE() << row.name << ": decoded " << decoded->samples.size() << " samples";
      continue;
    }
    EXPECT_EQ(decoded.error().message, "Frame count mismatch: expected " + std::to_string(row.stated) +
                                           " frames from metadata, but decoded " + std::to_string(row.decoded) +
                                           " frames. Likely packet drops.")
        << row.name;
  }
}

TEST(StatedFrameCountTest, CountsThatHoldDecode) {
  // Sample i of the FLAC frames is (i * 37) % 2001 - 1000 in 16 bits.
  std::vector<float> ramp(1024);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(static_cast<int>(i * 37 % 2001) - 1000) / 32768;
  struct Row {
    const char* name;
    std::vector<uint8_t> file;
    uint32_t rate;
    size_t samples;
  } rows[] = {
      {"ms adpcm wav", ms_adpcm_wav(4, 4, 2000), 16000, 2000},
      {"ms adpcm wav with a padded last block", ms_adpcm_wav(4, 4, 1605), 16000, 2000},
      {"ms adpcm wav with one sample in its last block", ms_adpcm_wav(4, 4, 1501), 16000, 2000},
      {"ms adpcm wav with a fact count of 0", ms_adpcm_wav(4, 4, 0), 16000, 2000},
      {"ms adpcm wav with a fact count a block short", ms_adpcm_wav(4, 4, 1500), 16000, 2000},
      {"ms adpcm wav with a fact count a block and one short", ms_adpcm_wav(4, 4, 1499), 16000, 2000},
      {"ms adpcm wav with a fact count a block and one more", ms_adpcm_wav(4, 4, 2501), 16000, 2000},
      // libsndfile counts stereo IMA ADPCM in half its frames; within a block
      // of the data, the count trims a padded block, as a fact count does.
      {"stereo ima adpcm wav, fact of half, as libsndfile writes it", ima_adpcm_wav(2, 16, 16, 16 * 505 / 2), 16000,
       16 * 505},
      {"stereo ima adpcm wav of two blocks, fact of half", ima_adpcm_wav(2, 2, 2, 505), 16000, 2 * 505},
      {"stereo ima adpcm wav of one block, fact of half", ima_adpcm_wav(2, 1, 1, 505 / 2), 16000, 505},
      {"ima adpcm wav", ima_adpcm_wav(1, 4, 4, 4 * 505), 16000, 4 * 505},
      {"flac", flac({.stated_samples = 1024}), 16000, 1024},
      {"flac of unknown length", flac({.stated_samples = 0}), 16000, 1024},
      {"flac streaminfo 8 kHz over 16 kHz frames",
       flac({.streaminfo_rate = 8000, .stated_samples = 1024, .frame_rate = 16000}), 16000, 1024},
      {"flac streaminfo 1 kHz over 48 kHz frames",
       flac({.streaminfo_rate = 1000, .stated_samples = 1024, .frame_rate = 48000}), 48000, 1024},
      {"flac streaminfo 48 kHz over 1 kHz frames",
       flac({.streaminfo_rate = 48000, .stated_samples = 1024, .frame_rate = 1000}), 1000, 1024},
      {"mp3", mp3(5, 5), 32000, 5 * 1152},
      {"mp3 after two ID3v2 tags", joined(joined(kId3Tag, kId3Tag), mp3(5, 5)), 32000, 5 * 1152},
  };
  for (const Row& row : rows) {
    auto decoded = decode_audio_mono(row.file, "input.wav");
    if (!decoded) {
      ADD_FAILURE() << row.name << ": " << decoded.error().message;
      continue;
    }
    EXPECT_EQ(decoded->sample_rate, row.rate) << row.name;
    ASSERT_EQ(decoded->samples.size(), row.samples) << row.name;
    if (row.file[0] == 'f') {
      EXPECT_EQ(decoded->samples, ramp) << row.name;
    } else if (row.file[0] == 0xFF) {
      EXPECT_EQ(decoded->samples, std::vector<float>(row.samples, 0.0f)) << row.name;
    }
  }
}

TEST(StatedFrameCountTest, RealSizesCountTheFramesFFmpegDecodes) {
  // A PCM data size counts frames of the first fmt chunk's samples, as
  // FFmpeg's PCM decoder reads them, whatever block size the header states.
  std::vector<int16_t> samples(6400);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(static_cast<int>(i * 7 % 3000) - 1500);
  std::vector<float> expected;
  for (int16_t v : samples) expected.push_back(static_cast<float>(v) / 32768.0f);
  const std::vector<uint8_t> whole = wav(1, 1, 16000, 16, raw(samples));
  const std::vector<int16_t> stereo = {1000, 3000, -2000, -6000, 300, 500};
  struct Row {
    const char* name;
    std::vector<uint8_t> file;
    size_t frames;
  } whole_rows[] = {
      {"block size 4096", with_block_align(whole, 4096), 6400},
      {"block size 8000", with_block_align(whole, 8000), 6400},
      {"block size 65535", with_block_align(whole, 65535), 6400},
      {"extensible stereo, block size 4096", extensible_wav(2, 4096, raw(stereo), 12), 3},
      {"two fmt chunks, the second stereo with a block size of 4096", with_second_fmt(whole, 2, 4096), 6400},
  };
  for (const Row& row : whole_rows) {
    auto decoded = decode_audio_mono(row.file, "input.wav");
    if (!decoded) {
      ADD_FAILURE() << row.name << ": " << decoded.error().message;
      continue;
    }
    EXPECT_EQ(decoded->samples.size(), row.frames) << row.name;
    if (row.frames == expected.size()) {
      EXPECT_EQ(decoded->samples, expected) << row.name;
    }
  }
  // Cut short, the count is still the one the data size states in those frames.
  for (uint16_t block_align : {2, 4096}) {
    auto decoded = decode_audio_mono(with_block_align(wav(1, 1, 16000, 16, raw(samples), 20000), block_align),
                                     "input.wav");
    ASSERT_FALSE(decoded) << block_align;
    EXPECT_EQ(decoded.error().message,
              "Frame count mismatch: expected 10000 frames from metadata, but decoded 6400 frames. Likely packet drops.")
        << block_align;
  }
}

TEST(StatedFrameCountTest, AFileCutShortOfItsDataSizeFailsWhereverTheCutFalls) {
  // FFmpeg's WAV reader takes 4096 bytes a packet (rounded down to whole
  // blocks, or one block where a block is longer); a cut where a packet ends
  // leaves no packet short. The data size alone tells that audio is missing,
  // whether or not a count is stated: with none, the cut fails as one inside
  // a packet does.
  std::vector<int16_t> pcm(6400);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(static_cast<int>(i * 7 % 3000) - 1500);
  const std::string cut_text = "Decode error: Invalid data found when processing input";
  struct Row {
    const char* name;
    std::vector<uint8_t> file;
    std::vector<size_t> kept;  // bytes of the data chunk's body kept, each a cut
    bool states_count;
  } rows[] = {
      // 20 blocks of 256 bytes, the block size sox writes for mono IMA ADPCM.
      {"ima adpcm, no fact", without_fact(ima_adpcm_wav(1, 20, 20, 0)), {256, 3840, 4096, 4224, 4352, 5119}, false},
      {"stereo ima adpcm, no fact", without_fact(ima_adpcm_wav(2, 20, 20, 0)), {512, 4096, 8192, 9728, 10239}, false},
      {"ms adpcm, no fact", without_fact(ms_adpcm_wav(20, 20, 0)), {256, 4096, 4352, 5113}, false},
      // Cut inside the padded last block, the fact count still holds.
      {"ima adpcm, fact within the last block", ima_adpcm_wav(1, 20, 20, 19 * 505 + 1), {5119, 5000, 4868}, true},
      {"ms adpcm, fact", ms_adpcm_wav(20, 20, 20 * 500), {4096, 4864}, true},
      {"pcm", wav(1, 1, 16000, 16, raw(pcm)), {4096, 8192, 12799}, true},
      // Neither states a count here; RF64's size is the ds64 chunk's.
      {"rifx pcm", rifx_wav(pcm), {4096, 8192, 12799}, false},
      {"rf64 pcm", rf64_wav(wav(1, 1, 16000, 16, raw(pcm))), {4096, 8192, 12799}, false},
  };
  for (const Row& row : rows) {
    const uint8_t data_id[] = {'d', 'a', 't', 'a'};
    const size_t body =
        static_cast<size_t>(std::search(row.file.begin(), row.file.end(), data_id, data_id + 4) - row.file.begin()) + 8;
    auto whole = count_decoded_frames(row.file, "input.wav");
    EXPECT_TRUE(whole.has_value()) << row.name << ": " << whole.error().message;
    for (const size_t kept : row.kept) {
      const std::vector<uint8_t> cut(row.file.begin(), row.file.begin() + static_cast<std::ptrdiff_t>(body + kept));
      auto decoded = decode_audio_mono(cut, "input.wav");
      auto counted = count_decoded_frames(cut, "input.wav");
      if (decoded || counted) {
        ADD_FAILURE() << row.name << " cut to " << kept << " bytes of audio: read";
        continue;
      }
      EXPECT_EQ(counted.error().message, decoded.error().message) << row.name << ", " << kept;
      if (row.states_count) {
        EXPECT_TRUE(decoded.error().message.starts_with("Frame count mismatch: ") ||
                    decoded.error().message == cut_text)
            << row.name << ", " << kept << ": " << decoded.error().message;
      } else {
        EXPECT_EQ(decoded.error().message, cut_text) << row.name << ", " << kept;
      }
    }
  }
  // What is missing makes no frame: three bytes of a block's header past 20
  // blocks, counted in the size (the fact count holds); or the file ends
  // after a whole data chunk, in a LIST chunk after it.
  const std::vector<uint8_t> counted_20 = ima_adpcm_wav(1, 20, 20, 20 * 505);
  const std::vector<uint8_t> stated_more =
      resized(counted_20, static_cast<uint32_t>(counted_20.size() - 5), 20 * 256 + 3);
  std::vector<uint8_t> list_cut = without_fact(ima_adpcm_wav(1, 20, 20, 0));
  list_cut.insert(list_cut.end(), {'L', 'I', 'S', 'T', 16, 0, 0, 0, 'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T', 4, 0, 0, 0,
                                   'a', 'b'});
  for (const auto& file : {stated_more, list_cut}) {
    auto counted = count_decoded_frames(file, "input.wav");
    ASSERT_TRUE(counted.has_value()) << counted.error().message;
    EXPECT_EQ(counted->frames, 20 * 505);
  }
}

TEST(StatedFrameCountTest, DataOfUnknownLengthIsReadToTheEnd) {
  // A writer to a pipe leaves placeholders for the sizes: FFmpeg 0xFFFFFFFF
  // for both, sox 0x7FFFF024 and 0x7FFFF000 rounded down to its blocks (and,
  // for a compressed format, a fact count as large), arecord 0x80000024 and
  // 0x80000000; others leave a data size of 0. The audio runs to the end of
  // the file, where a partial frame is dropped: a frame of the first fmt
  // chunk's samples for PCM, whatever block size the header states.
  const std::vector<int16_t> mono = {1000, -2000, 3000, -4000, 5000};
  const std::vector<int16_t> stereo = {1000, 3000, -2000, -6000, 300, 500};
  const std::vector<float> floats = {0.25f, 0.75f, -0.5f, 0.125f};
  auto to_float = [](const std::vector<int16_t>& v, size_t channels) {
    std::vector<float> out;
    for (size_t i = 0; i < v.size(); i += channels) {
      float sum = 0;
      for (size_t c = 0; c < channels; ++c) sum += static_cast<float>(v[i + c]) / 32768.0f;
      out.push_back(sum / static_cast<float>(channels));
    }
    return out;
  };
  auto with_tail = [](std::vector<uint8_t> file, size_t extra) {
    for (size_t i = 0; i < extra; ++i) file.push_back(static_cast<uint8_t>(0x41 + i));
    return file;
  };
  const std::vector<uint8_t> mono_wav = wav(1, 1, 16000, 16, raw(mono));
  const std::vector<uint8_t> stereo_wav = wav(1, 2, 16000, 16, raw(stereo));
  const std::vector<uint8_t> float_wav = wav(3, 2, 16000, 32, raw(floats));
  const std::vector<uint8_t> empty_wav = wav(1, 1, 16000, 16, {});
  std::vector<int16_t> six(3 * 6);
  for (size_t i = 0; i < six.size(); ++i) six[i] = static_cast<int16_t>(1000 * static_cast<int>(i) - 9000);
  const std::vector<uint8_t> six_wav = wav(1, 6, 16000, 16, raw(six));
  // 0.4 s at 16 kHz: more than one of FFmpeg's packets, fewer than a block of 65535 bytes.
  std::vector<int16_t> long_mono(6400);
  for (size_t i = 0; i < long_mono.size(); ++i) long_mono[i] = static_cast<int16_t>(static_cast<int>(i * 7 % 3000) - 1500);
  const std::vector<uint8_t> long_wav = wav(1, 1, 16000, 16, raw(long_mono));
  const std::vector<uint8_t> rifx_mono = rifx_wav(mono);
  const std::vector<uint8_t> rifx_stereo = rifx_wav(stereo, 2);
  const std::vector<uint8_t> stereo_ima = ima_adpcm_wav(2, 1, 1, 505);
  const std::vector<uint8_t> stereo_ima_block(stereo_ima.end() - 512, stereo_ima.end());
  struct Row {
    const char* name;
    std::vector<uint8_t> file;
    std::vector<float> samples;  // empty with `frames` for ADPCM, whose values are not checked
    size_t frames;
  } rows[] = {
      {"ffmpeg placeholders", resized(mono_wav, 0xFFFFFFFF, 0xFFFFFFFF), to_float(mono, 1), 5},
      {"sox placeholders", resized(mono_wav, 0x7FFFF024, 0x7FFFF000), to_float(mono, 1), 5},
      {"ffmpeg data placeholder after a real RIFF size", resized(mono_wav, 46, 0xFFFFFFFF), to_float(mono, 1), 5},
      {"sox data placeholder after a real RIFF size", resized(mono_wav, 46, 0x7FFFF000), to_float(mono, 1), 5},
      {"ffmpeg placeholders, stereo", resized(stereo_wav, 0xFFFFFFFF, 0xFFFFFFFF), to_float(stereo, 2), 3},
      {"sox placeholders, stereo", resized(stereo_wav, 0x7FFFF024, 0x7FFFF000), to_float(stereo, 2), 3},
      {"ffmpeg placeholders, a byte of a partial frame",
       with_tail(resized(mono_wav, 0xFFFFFFFF, 0xFFFFFFFF), 1), to_float(mono, 1), 5},
      {"sox placeholders, three bytes of a partial stereo frame",
       with_tail(resized(stereo_wav, 0x7FFFF024, 0x7FFFF000), 3), to_float(stereo, 2), 3},
      {"ffmpeg placeholders, seven bytes of a partial float frame",
       with_tail(resized(float_wav, 0xFFFFFFFF, 0xFFFFFFFF), 7), {0.5f, -0.1875f}, 2},
      {"ffmpeg placeholders, no audio", resized(empty_wav, 0xFFFFFFFF, 0xFFFFFFFF), {}, 0},
      {"sox placeholders, a partial frame alone", with_tail(resized(empty_wav, 0x7FFFF024, 0x7FFFF000), 1), {}, 0},
      {"sox placeholders, ms adpcm with a fact count as large",
       resized(ms_adpcm_wav(4, 4, 0xFFF9E0C0), 0x7FFFF052, 0x7FFFF000), {}, 2000},
      // A block cut short decodes for the frames it holds: MS ADPCM 2 a byte
      // past 6 bytes, stereo IMA ADPCM 1 and 8 a group of 8 bytes, whole
      // groups past its 8-byte header; what makes no frame is dropped.
      {"ffmpeg placeholders, ms adpcm with a block cut short",
       joined(resized(ms_adpcm_wav(4, 4, 2000), 0xFFFFFFFF, 0xFFFFFFFF), ms_adpcm_block(100)), {}, 2188},
      {"ffmpeg placeholders, ms adpcm with part of a block header",
       joined(resized(ms_adpcm_wav(4, 4, 2000), 0xFFFFFFFF, 0xFFFFFFFF), ms_adpcm_block(6)), {}, 2000},
      {"sox placeholders, stereo ima adpcm with a block cut short",
       joined(resized(ima_adpcm_wav(2, 4, 4, 0xFFFFFFFF), 0x7FFFF048, 0x7FFFF000),
              std::vector<uint8_t>(stereo_ima_block.begin(), stereo_ima_block.begin() + 8 + 2 * 8 + 5)),
       {}, 4 * 505 + 17},
      {"sox placeholders, stereo ima adpcm with part of a block header",
       joined(resized(ima_adpcm_wav(2, 4, 4, 0xFFFFFFFF), 0x7FFFF048, 0x7FFFF000),
              std::vector<uint8_t>(stereo_ima_block.begin(), stereo_ima_block.begin() + 7)),
       {}, 4 * 505},
      {"sox placeholders rounded to ms adpcm blocks", resized(ms_adpcm_wav(4, 4, 0xFFF9E0C0), 0x7FFFEC52, 0x7FFFEC00),
       {}, 2000},
      {"sox placeholders rounded to 6-channel blocks, a partial frame",
       with_tail(resized(six_wav, 0x7FFFF044, 0x7FFFEFFC), 11), to_float(six, 6), 3},
      {"sox placeholder, 6-channel extensible, a partial frame",
       with_tail(extensible_wav(6, 12, raw(six), 0x7FFFEFFC), 5), to_float(six, 6), 3},
      {"arecord placeholders", resized(mono_wav, 0x80000024, 0x80000000), to_float(mono, 1), 5},
      {"placeholder 0x7FFFFFFF", resized(mono_wav, 46, 0x7FFFFFFF), to_float(mono, 1), 5},
      {"placeholder 0x7FFF0000, a byte of a partial frame", with_tail(resized(mono_wav, 46, 0x7FFF0000), 1),
       to_float(mono, 1), 5},
      {"placeholder 0xFFFFFFFE", resized(mono_wav, 0xFFFFFFFF, 0xFFFFFFFE), to_float(mono, 1), 5},
      {"placeholder 0x7FFFEFFF, as sox leaves it for 24-bit mono", resized(mono_wav, 0x7FFFF048, 0x7FFFEFFF),
       to_float(mono, 1), 5},
      {"data size 0", resized(mono_wav, 46, 0), to_float(mono, 1), 5},
      {"data size 0, three bytes of a partial stereo frame", with_tail(resized(stereo_wav, 36, 0), 3),
       to_float(stereo, 2), 3},
      {"data size 0, a partial frame alone", with_tail(resized(empty_wav, 36, 0), 1), {}, 0},
      // The PCM decoder takes one sample per channel whatever the header's
      // block size; the reader's packets are whole blocks but for the last.
      {"block size 4096 under sox placeholders", with_block_align(resized(long_wav, 0x7FFFF024, 0x7FFFF000), 4096),
       to_float(long_mono, 1), 6400},
      {"block size 8000 under arecord placeholders, a partial frame",
       with_tail(with_block_align(resized(long_wav, 0x80000024, 0x80000000), 8000), 1), to_float(long_mono, 1), 6400},
      {"block size 65535 after a data size of 0", with_block_align(resized(long_wav, 36, 0), 65535),
       to_float(long_mono, 1), 6400},
      {"extensible stereo, block size 4096", extensible_wav(2, 4096, raw(stereo), 0x7FFFF000), to_float(stereo, 2), 3},
      // RIFX states its sizes and samples big-endian: sox writes it to a pipe with -B.
      {"rifx, sox placeholders", resized(rifx_mono, 0x7FFFF024, 0x7FFFF000), to_float(mono, 1), 5},
      {"rifx, ffmpeg placeholders, a byte of a partial frame", with_tail(resized(rifx_mono, 0xFFFFFFFF, 0xFFFFFFFF), 1),
       to_float(mono, 1), 5},
      {"rifx, sox placeholders, three bytes of a partial stereo frame",
       with_tail(resized(rifx_stereo, 0x7FFFF024, 0x7FFFF000), 3), to_float(stereo, 2), 3},
      {"rifx, arecord placeholders", resized(rifx_mono, 0x80000024, 0x80000000), to_float(mono, 1), 5},
      {"rifx, data size 0, three bytes of a partial stereo frame", with_tail(resized(rifx_stereo, 36, 0), 3),
       to_float(stereo, 2), 3},
      {"rifx, ffmpeg placeholders, no audio", resized(rifx_wav({}), 0xFFFFFFFF, 0xFFFFFFFF), {}, 0},
      // FFmpeg's reader parses the first fmt chunk only.
      {"two fmt chunks, the second with a block size of 4096",
       with_second_fmt(with_tail(resized(mono_wav, 0x7FFFF024, 0x7FFFF000), 1), 2, 4096), to_float(mono, 1), 5},
  };
  for (const Row& row : rows) {
    auto decoded = decode_audio_mono(row.file, "input.wav");
    if (!decoded) {
      ADD_FAILURE() << row.name << ": " << decoded.error().message;
      continue;
    }
    EXPECT_EQ(decoded->sample_rate, 16000u) << row.name;
    EXPECT_EQ(decoded->samples.size(), row.frames) << row.name;
    if (!row.samples.empty() || row.frames == 0) {
      EXPECT_EQ(decoded->samples, row.samples) << row.name;
    }
  }
}

}  // namespace
}  // namespace wkz::media
