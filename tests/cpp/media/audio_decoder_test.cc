/*
 * Builds small audio files in memory and checks what decoding, resampling and frame counting make
 * of them, down to the error text. decode_audio_mono turns bytes into mono floats and a rate, and
 * decode_and_resample hands such samples to a Resampler callback when the rate is not the target.
 * count_decoded_frames gets the same bytes as decode_audio_mono in two tables, so the two answers
 * can be compared. Other tests call the helpers for RIFF and ADTS patches, container names and WAV
 * info directly. Resamplers here are lambdas, some with a call counter that shows whether a
 * refusal came before resampling.
 */
#include "media/audio/audio_decoder.h"
#include "media/audio/common/foreign_container.h"

#include "media/audio/adts/adts_container.h"
#include "media/audio/common/id3v2_tags.h"
#include "media/audio/wav/riff_chunks.h"
#include "media/audio/wav/wav_info.h"
#include "media/audio_file_builders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <cstdint>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

namespace wkz::media {
namespace {

using test::ms_adpcm_block;
using test::ms_adpcm_wav;
using test::raw;
using test::wav;

// The lambda keeps the pointer, not a copy of the count, so the int must outlive the returned
// Resampler. The count goes up before the failure is returned, so a test can tell a resampler that
// failed from one that was never called.
Resampler failing_resampler(int* calls) {
  return [calls](std::span<const float>, uint32_t, int64_t) -> ResampleResult {
    ++*calls;
    return std::unexpected(
        ResampleFailure{ResampleFailure::Kind::kFailed, "ModuleNotFoundError: No module named 'librosa'"});
  };
}

// Integer samples are divided by half their range: for u8, (255 - 128) / 128 gives 127/128, and
// for s16, 16384 / 32768 gives 0.5. The stereo row averages each pair, so 0.5 and -0.5 give 0, and
// 0.25 twice gives 0.25.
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
    // This has to be an ASSERT, because reading the value of a failed std::expected is undefined.
    // It also ends the test, so the rows after a failing one do not run.
    ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error().message;
    EXPECT_EQ(decoded->sample_rate, 16000u) << c.name;
    // Exact float equality works because the expected values are fractions over powers of two,
    // which a float holds without rounding. A new row with a value such as 0.1 would need a
    // tolerance.
    EXPECT_EQ(decoded->samples, c.expected) << c.name;
  }
}

TEST(AudioDecoderTest, Failures) {
  // Four samples take 8 bytes. The truncated row states 4000 bytes of data instead, and at 2 bytes
  // a frame that is the 2000 frames its message expects against the 4 decoded.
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
    // rfind with position 0 can match only at the start, so it returns 0 or npos. A row may
    // therefore give the whole message or just its fixed beginning, as the probe row does.
    EXPECT_EQ(decoded.error().message.rfind(c.prefix, 0), 0u) << c.name << ": " << decoded.error().message;
  }
}

// One counter runs through the first three calls: it must still be 0 after the equal-rate and
// empty inputs, and 1 after the 44100 Hz file. Reordering these blocks changes the expected
// counts.
TEST(AudioDecoderTest, ResampleOnlyWhenRatesDiffer) {
  int calls = 0;
  auto same_rate = decode_and_resample(wav(1, 1, 16000, 16, raw<int16_t>({16384})), 16000, "", failing_resampler(&calls));
  ASSERT_TRUE(same_rate.has_value());
  EXPECT_EQ(*same_rate, std::vector<float>{0.5f});
  EXPECT_EQ(calls, 0);

  // No bytes at all is a success with no samples, not a probe error, and the resampler is not
  // called.
  auto empty = decode_and_resample({}, 16000, "", failing_resampler(&calls));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(calls, 0);

  auto other_rate = decode_and_resample(wav(1, 1, 44100, 16, raw<int16_t>({1, 2})), 16000, "", failing_resampler(&calls));
  ASSERT_FALSE(other_rate.has_value());
  EXPECT_EQ(calls, 1);
  // The name passed in was empty, and the message then says input.wav. The later clip.wav case
  // shows a given name being used instead.
  EXPECT_EQ(other_rate.error().message,
            "librosa.resample failed for input.wav: ModuleNotFoundError: No module named 'librosa'");

  // A failure of kind kFailed leaves this mark unset; only the kHostException case below sets it.
  EXPECT_FALSE(other_rate.error().host_exception);

  // A failure standing for the host's exception keeps its mark, behind the
  // same prefix.
  Resampler interrupted = [](std::span<const float>, uint32_t, int64_t) -> ResampleResult {
    return std::unexpected(ResampleFailure{ResampleFailure::Kind::kHostException, "KeyboardInterrupt"});
  };
  auto stopped = decode_and_resample(wav(1, 1, 44100, 16, raw<int16_t>({1, 2})), 16000, "clip.wav", interrupted);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message, "librosa.resample failed for clip.wav: KeyboardInterrupt");
  EXPECT_TRUE(stopped.error().host_exception);

  Resampler halve = [](std::span<const float> samples, uint32_t from, int64_t to)
      -> ResampleResult {
    // The checks inside the lambda must be EXPECT: a failing ASSERT returns without a value, which
    // does not compile in a function that returns a ResampleResult.
    EXPECT_EQ(from, 32000u);
    EXPECT_EQ(to, 16000);
    std::vector<float> out;
    // Keeps the samples at even positions, so 0.5, 0, -0.5, 0 becomes 0.5, -0.5. The zeros in
    // between would show up in the result if the wrong samples were kept.
    for (size_t i = 0; i < samples.size(); i += 2) out.push_back(samples[i]);
    return out;
  };
  auto halved = decode_and_resample(wav(1, 1, 32000, 16, raw<int16_t>({16384, 0, -16384, 0})), 16000, "", halve);
  ASSERT_TRUE(halved.has_value());
  EXPECT_EQ(*halved, (std::vector<float>{0.5f, -0.5f}));
}

// The refusal depends on the stated rate alone, since the same four samples are used throughout.
// 999 Hz is the highest rate refused here.
TEST(AudioDecoderTest, RatesBelowOneKilohertzAreRefused) {
  const std::vector<uint8_t> samples = raw<int16_t>({100, -100, 200, -200});
  for (uint32_t rate : {1u, 10u, 100u, 999u}) {
    auto decoded = decode_audio_mono(wav(1, 1, rate, 16, samples), "input.wav");
    ASSERT_FALSE(decoded.has_value()) << rate;
    EXPECT_EQ(decoded.error().message, "Decode error: sample rate " + std::to_string(rate) +
                                           " Hz is below the lowest supported rate of 1000 Hz");
  }
  // The bound is inclusive: exactly 1000 Hz decodes, and the rate comes back unchanged.
  for (uint32_t rate : {1000u, 8000u}) {
    auto decoded = decode_audio_mono(wav(1, 1, rate, 16, samples), "input.wav");
    ASSERT_TRUE(decoded.has_value()) << rate << ": " << decoded.error().message;
    EXPECT_EQ(decoded->sample_rate, rate);
  }
}

TEST(AudioDecoderTest, LengthAtTheTargetRateIsBoundedBeforeResampling) {
  // 1,000 8-bit samples at 1 kHz: 1,044 bytes of file. Resampled to a rate
  // that makes them more than the bound, they are refused without a call.
  const std::vector<uint8_t> file = wav(1, 1, 1000, 8, std::vector<uint8_t>(1000, 128));
  const size_t limit = max_target_samples(file.size());
  // With 1044 bytes this is (262144 + 66816 + 2) / 3 = 109654. Adding 2 before dividing by 3
  // rounds the quotient up.
  ASSERT_EQ(limit, ((size_t{1} << 18) + 64 * file.size() + 2) / 3);
  const int64_t fits = static_cast<int64_t>(limit);  // 1000 samples at 1000 Hz give at most `limit` at this rate
  int calls = 0;
  Resampler counting = [&calls](std::span<const float> samples, uint32_t from, int64_t to)
      -> ResampleResult {
    ++calls;
    // Multiplying before dividing keeps the integer result exact: 1000 samples * 109654 / 1000
    // gives 109654, where dividing first would lose the fraction for other rates.
    return std::vector<float>(static_cast<size_t>(static_cast<int64_t>(samples.size()) * to / from));
  };
  auto resampled = decode_and_resample(file, fits, "", counting);
  ASSERT_TRUE(resampled.has_value()) << resampled.error().message;
  EXPECT_EQ(calls, 1);
  // One hertz more makes the one-second clip 109655 samples, one over the limit. The count staying
  // at 1 shows that the length was worked out from the rates, without running the resampler.
  auto refused = decode_and_resample(file, fits + 1, "", counting);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(refused.error().message, "Decode error: the audio holds " + std::to_string(limit + 1) + " samples at " +
                                         std::to_string(fits + 1) + " Hz, more than the " + std::to_string(limit) +
                                         " that 1044 bytes of input may give");
}

TEST(AudioDecoderTest, ChunksClaimingMoreBytesThanTheFileAreBoundedForTheReader) {
  // A LIST chunk whose size runs far past the end: the reader is shown the
  // bytes left. The data chunk, cut or not, keeps its stated size.
  std::vector<uint8_t> file = wav(1, 1, 16000, 16, raw<int16_t>({1, 2, 3, 4}), 4000);
  // Remembers where the LIST chunk will start, so that its bytes can be copied onto the intact
  // file below.
  const size_t list = file.size();
  // The size field is little-endian and reads 0x7FFFFFFF, while only 8 bytes follow it: INFO and
  // INAM.
  file.insert(file.end(), {'L', 'I', 'S', 'T', 0xFF, 0xFF, 0xFF, 0x7F, 'I', 'N', 'F', 'O', 'I', 'N', 'A', 'M'});
  const std::vector<uint8_t> whole_data = wav(1, 1, 16000, 16, raw<int16_t>({1, 2, 3, 4}));
  std::vector<uint8_t> trailing_list = whole_data;
  trailing_list.insert(trailing_list.end(), file.begin() + static_cast<std::ptrdiff_t>(list), file.end());

  // Chunks that fit need no patch, so an intact file gives an empty list.
  EXPECT_TRUE(riff_reader_patches(whole_data).empty());
  EXPECT_TRUE(riff_reader_patches(file).empty());  // the cut data chunk hides the LIST chunk after it
  auto patches = riff_reader_patches(trailing_list);
  ASSERT_EQ(patches.size(), 1u);
  // The patch lands on the size field, which follows the chunk's 4-byte id. It writes 8, the
  // number of bytes that are really left after the chunk header.
  EXPECT_EQ(patches[0].offset, whole_data.size() + 4);
  EXPECT_EQ(patches[0].bytes, (std::array<uint8_t, 4>{8, 0, 0, 0}));

  // The audio before a cut trailing chunk is whole and decodes.
  auto decoded = decode_audio_mono(trailing_list, "input.wav");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(decoded->samples.size(), 4u);
}

TEST(AudioDecoderTest, Id3v2TagsTheTagReaderWouldParseAreSkipped) {
  // A tag, a second tag right after it, two ADTS frames with a tag between
  // them; a tag inside a frame's payload is audio, not a tag.
  const std::vector<uint8_t> tag = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 2, 'x', 'y'};
  std::vector<uint8_t> frame = {0xFF, 0xF1, 0x50, 0x80, 0x02, 0x3F, 0xFC};  // 17 bytes long
  // Drops the tag's two body bytes and keeps its 10-byte header as payload, which with the 7
  // header bytes makes the 17 bytes of the frame. The ID3 signature thus sits where a plain byte
  // search would find it.
  frame.insert(frame.end(), tag.begin(), tag.end() - 2);
  std::vector<uint8_t> stream;
  for (const std::vector<uint8_t>& part : {tag, tag, frame, tag, frame}) stream.insert(stream.end(), part.begin(), part.end());
  ASSERT_EQ(frame.size(), 17u);
  std::vector<size_t> offsets;
  for (const BytePatch& patch : adts_id3v2_tag_patches(stream)) {
    // The patch rewrites the first four bytes of the tag in place: the signature stays and the
    // version byte, 4 in this tag, becomes 0xFE. Nothing is removed, so the offsets of everything
    // after it still hold.
    EXPECT_EQ(patch.bytes, (std::array<uint8_t, 4>{'I', 'D', '3', 0xFE}));
    offsets.push_back(patch.offset);
  }
  // The two leading tags are at 0 and 12, the first frame covers 24 to 40, and the next tag starts
  // at 41. The signatures inside the frames, the first at 31, must not be listed.
  EXPECT_EQ(offsets, (std::vector<size_t>{0, 12, 41}));

  // In WAV, the tag of an ID3 chunk.
  std::vector<uint8_t> file = wav(1, 1, 16000, 16, raw<int16_t>({1, 2}));
  const size_t chunk = file.size();
  // The chunk states 12 bytes, exactly the length of the tag put in it. The tag begins after the
  // 8-byte chunk header, hence the expected offset of chunk + 8.
  file.insert(file.end(), {'I', 'D', '3', ' ', 12, 0, 0, 0});
  file.insert(file.end(), tag.begin(), tag.end());
  auto patches = riff_reader_patches(file);
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].offset, chunk + 8);
  auto decoded = decode_audio_mono(file, "input.wav");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(decoded->samples.size(), 2u);
}

TEST(AudioDecoderTest, ContainersOutsideTheReadSetAreRefusedAtTheProbe) {
  // An AIFF file: FORM/AIFF with a COMM chunk and a sound data chunk.
  std::vector<uint8_t> aiff = {'F', 'O', 'R', 'M', 0, 0, 0, 46, 'A', 'I', 'F', 'F', 'C', 'O', 'M', 'M', 0, 0, 0, 18,
                               0, 1, 0, 0, 0, 2, 0, 16, 0x40, 0x0C, 0xFA, 0, 0, 0, 0, 0, 0, 0,
                               'S', 'S', 'N', 'D', 0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2};
  // The hint says input.wav, yet the error names aiff: the container is judged by its content.
  auto decoded = decode_audio_mono(aiff, "input.wav");
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message, "Probe error: unsupported container format aiff");
  // Bytes of no known container: the FFmpeg build holds no reader but the
  // accepted ones, so the probe finds none.
  std::vector<uint8_t> unknown(512, 0x5a);
  decoded = decode_audio_mono(unknown, "input.wav");
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message, "Probe error: Invalid data found when processing input");
}

TEST(ForeignContainerTest, WellKnownSignaturesAreNamedAsFfmpegNamesThem) {
  using namespace std::string_view_literals;
  // Pads the text with zeros to `size` bytes, 64 unless stated, and never cuts it. The argument is
  // a string_view made with the sv suffix because several signatures hold zero bytes, at which a
  // plain C string would end.
  auto bytes = [](std::string_view text, size_t size = 64) {
    std::vector<uint8_t> out(std::max(size, text.size()), 0);
    std::memcpy(out.data(), text.data(), text.size());
    return out;
  };
  // Three packets of 188 bytes, each starting with the sync byte 0x47, at offsets 0, 188 and 376.
  std::vector<uint8_t> transport(3 * 188, 0);
  for (size_t i = 0; i < 3; ++i) transport[i * 188] = 0x47;
  std::vector<uint8_t> one_sync = transport;
  // Clears the sync at 376. Two in a row are not enough to name a transport stream.
  one_sync[2 * 188] = 0;
  std::vector<uint8_t> w64 = bytes("riff\x2e\x91\xcf\x11\xa5\xd6\x28\xdb\x04\xc1\x00\x00"sv);
  const std::string_view wave64_wave = "wave\xf3\xac\xd3\x11\x8c\xd1\x00\xc0\x4f\x8e\xdb\x8a"sv;
  // In Wave64 a 16-byte id and an 8-byte size come first, so the second id belongs at offset 24.
  // It ends at 40, within the 64 bytes that the helper allocated.
  std::memcpy(w64.data() + 24, wave64_wave.data(), wave64_wave.size());
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    // nullopt means that no foreign container is named. This is the answer for WAV too, so it does
    // not by itself mean unknown bytes.
    std::optional<std::string_view> container;
  };
  // The FORM literals are split after \x2e because a hex escape takes in every hex digit that
  // follows, and both A and 8 are hex digits. The cut signature row passes size 14, the length of
  // its text, so the input really ends there instead of running on in zeros.
  const Case cases[] = {
      {"AIFF", bytes("FORM\0\0\0\x2e" "AIFF"sv), "aiff"},
      {"AIFF-C", bytes("FORM\0\0\0\x2e" "AIFC"sv), "aiff"},
      {"AVI", bytes("RIFF\0\0\0\0AVI LIST"sv), "avi"},
      {"Wave64", w64, "w64"},
      {"Sun audio", bytes(".snd"sv), "au"},
      {"CAF", bytes("caff"sv), "caf"},
      {"WavPack", bytes("wvpk"sv), "wv"},
      {"VOC", bytes("Creative Voice File\x1a"sv), "voc"},
      {"Monkey's Audio", bytes("MAC "sv), "ape"},
      {"AMR", bytes("#!AMR\n"sv), "amr"},
      {"MPEG program stream", bytes("\0\0\x01\xba"sv), "mpeg"},
      {"MPEG transport stream", transport, "mpegts"},
      {"one transport sync short", one_sync, std::nullopt},
      {"WAV", bytes("RIFF\0\0\0\0WAVEfmt "sv), std::nullopt},
      {"FORM of another kind", bytes("FORM\0\0\0\x2e" "8SVX"sv), std::nullopt},
      {"cut signature", bytes("Creative Voice"sv, 14), std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(foreign_container_name(c.bytes), c.container) << c.name;
}

// `file` with `tail` in its data chunk, the last chunk, after what it holds,
// and its RIFF and data sizes grown to match.
std::vector<uint8_t> with_data_tail(std::vector<uint8_t> file, const std::vector<uint8_t>& tail) {
  // memcpy reads and writes the field at whatever offset it has, with no need for alignment. The
  // lambda changes the function's own copy of the file, so the caller's vector stays as it was.
  auto grow_u32 = [&file, &tail](size_t at) {
    uint32_t value = 0;
    std::memcpy(&value, file.data() + at, 4);
    value += static_cast<uint32_t>(tail.size());
    std::memcpy(file.data() + at, &value, 4);
  };
  const size_t data = static_cast<size_t>(
      std::search(file.begin(), file.end(), std::begin("data"), std::begin("data") + 4) - file.begin());
  // The RIFF size is at offset 4 and the data size follows the data id. Both must grow: with the
  // old data size, the tail would lie outside the chunk and would not be read as a short block.
  grow_u32(4);
  grow_u32(data + 4);
  // Appending reaches the data chunk only because it is the last one. No pad byte is added after a
  // tail of odd length.
  file.insert(file.end(), tail.begin(), tail.end());
  return file;
}

TEST(AudioDecoderTest, AShortLastBlockOfAWavBlockCodecDecodesWhatItHolds) {
  // An ADPCM block cut short decodes for the frames its bytes hold, as
  // FFmpeg's and sox's tools decode it (mono MS ADPCM: 2 per byte past 6);
  // bytes that make no frame (sox counts the pad byte of an odd-sized GSM
  // chunk in its size) are dropped. The fact chunk counts the samples of the
  // four whole blocks, and trims nothing. Damage in the part is damage.
  const std::vector<uint8_t> whole = ms_adpcm_wav(4, 4, 2000);
  // A full block here is 256 bytes and gives (256 - 6) * 2 = 500 samples, so four make 2000. A
  // tail of 7 bytes adds 2 samples, one of 255 adds 498, and one of 6 or fewer adds none.
  struct Row {
    const char* name;
    std::vector<uint8_t> file;
    std::variant<size_t, std::string> outcome;  // samples, or the error
  } rows[] = {
      {"one pad byte", with_data_tail(whole, {0}), size_t{2000}},
      {"six bytes of a header", with_data_tail(whole, ms_adpcm_block(6)), size_t{2000}},
      {"a header", with_data_tail(whole, ms_adpcm_block(7)), size_t{2002}},
      {"a block less one byte", with_data_tail(whole, ms_adpcm_block(255)), size_t{2498}},
      {"a block less one byte, damaged", with_data_tail(whole, std::vector<uint8_t>(255, 0x5A)),
       std::string("Decode error: Invalid data found when processing input")},
      {"a fifth block stated and cut short", with_data_tail(ms_adpcm_wav(4, 4, 2500), std::vector<uint8_t>(100, 0x5A)),
       std::string("Frame count mismatch: expected 2500 frames from metadata, but decoded 2000 frames. "
                   "Likely packet drops.")},
  };
  // Decoding and counting must agree in each row, in the count or in the error text. In the last
  // row the file states 2500 frames, five blocks' worth, so the cut block is reported as missing
  // frames, where the same filler bytes after four stated blocks give a decode error.
  for (const Row& row : rows) {
    auto decoded = decode_audio_mono(row.file, "input.wav");
    auto counted = count_decoded_frames(row.file, "input.wav");
    if (const auto* samples = std::get_if<size_t>(&row.outcome)) {
      ASSERT_TRUE(decoded.has_value()) << row.name << ": " << decoded.error().message;
      EXPECT_EQ(decoded->samples.size(), *samples) << row.name;
      ASSERT_TRUE(counted.has_value()) << row.name << ": " << counted.error().message;
      EXPECT_EQ(counted->frames, static_cast<int64_t>(*samples)) << row.name;
    } else {
      ASSERT_FALSE(decoded.has_value()) << row.name;
      EXPECT_EQ(decoded.error().message, std::get<std::string>(row.outcome)) << row.name;
      ASSERT_FALSE(counted.has_value()) << row.name;
      EXPECT_EQ(counted.error().message, std::get<std::string>(row.outcome)) << row.name;
    }
  }
}

// The bad value sits between two good ones, so looking at the first or last sample alone would
// miss it.
TEST(AudioDecoderTest, NonFiniteSamplesAreRefusedBeforeResampling) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  for (const float bad : {nan, inf, -inf}) {
    // 16000 Hz equals the target and 44100 Hz does not, so the refusal is checked both with and
    // without a resampling step ahead. The resampler must not run in either case.
    for (const uint32_t rate : {16000u, 44100u}) {
      int calls = 0;
      auto decoded = decode_and_resample(wav(3, 1, rate, 32, raw<float>({0.5f, bad, 0.25f})), 16000, "",
                                         failing_resampler(&calls));
      ASSERT_FALSE(decoded.has_value()) << bad << " at " << rate;
      EXPECT_EQ(decoded.error().message, "holds non-finite samples (NaN or infinity)");
      // Callers can recognise this failure by its flag instead of its text, and it is kept apart
      // from an exception of the host.
      EXPECT_TRUE(decoded.error().non_finite_samples);
      EXPECT_FALSE(decoded.error().host_exception);
      EXPECT_EQ(calls, 0);
    }
  }
}

TEST(AudioDecoderTest, CountingDecodesAsDecodingDoes) {
  // Six 16-bit values: three frames in the stereo row and six in the mono ones. A frame is one
  // sample from each channel.
  const std::vector<uint8_t> s16 = raw<int16_t>({100, -100, 200, -200, 300, -300});
  // A stated data size of 0xFFFFFFFF counts as open-ended, so the 6 frames present are accepted,
  // while a stated 4000 bytes fails. The ADPCM row states 1605 samples but both functions give all
  // 2000 of its four blocks, so the padding is not trimmed.
  struct Row {
    const char* name;
    std::vector<uint8_t> file;
    int64_t frames;  // -1: fails as decoding does
    uint32_t rate;
    bool decodes;  // whether decode_audio_mono gives the same count
  } rows[] = {
      {"pcm", wav(1, 2, 16000, 16, s16), 3, 16000, true},
      {"float", wav(3, 1, 22050, 32, raw<float>({0.5f, -0.5f})), 2, 22050, true},
      {"open-ended data", wav(1, 1, 16000, 16, s16, 0xFFFFFFFFu), 6, 16000, true},
      {"ms adpcm with a padded last block", ms_adpcm_wav(4, 4, 1605), 2000, 16000, true},
      {"cut", wav(1, 1, 16000, 16, s16, 4000), -1, 0, true},
      // Counted, though neither converted nor resampled.
      {"24-bit", wav(1, 1, 16000, 24, {0, 0, 0, 1, 0, 0}), 2, 16000, false},
      {"8 Hz", wav(1, 1, 8, 16, s16), 6, 8, false},
  };
  for (const Row& row : rows) {
    auto counted = count_decoded_frames(row.file, "input.wav");
    auto decoded = decode_audio_mono(row.file, "input.wav");
    // Failing rows must fail in both functions with the same message. Their rate and decodes
    // fields are not looked at, because the loop moves on here.
    if (row.frames < 0) {
      ASSERT_FALSE(counted.has_value()) << row.name;
      ASSERT_FALSE(decoded.has_value()) << row.name;
      EXPECT_EQ(counted.error().message, decoded.error().message) << row.name;
      continue;
    }
    ASSERT_TRUE(counted.has_value()) << row.name << ": " << counted.error().message;
    EXPECT_EQ(counted->frames, row.frames) << row.name;
    EXPECT_EQ(counted->sample_rate, row.rate) << row.name;
    // The last two rows count but do not decode: 24-bit samples have no conversion to float, and 8
    // Hz is under the 1000 Hz minimum. Six bytes of 24-bit mono are 2 frames.
    EXPECT_EQ(decoded.has_value(), row.decodes) << row.name;
    if (decoded) {
      EXPECT_EQ(static_cast<int64_t>(decoded->samples.size()), row.frames) << row.name;
      EXPECT_EQ(decoded->sample_rate, row.rate) << row.name;
    }
  }
}

// Unlike decode_audio_mono, wav_info takes no file name hint and accepts RIFF/WAVE input only.
TEST(AudioDecoderTest, WavInfoReadsOnlyWavFiles) {
  auto pcm = wav_info(wav(1, 1, 16000, 16, raw<int16_t>({1, 2, 3})));
  ASSERT_TRUE(pcm.has_value()) << pcm.error().message;
  EXPECT_EQ(pcm->frames, 3);
  EXPECT_EQ(pcm->sample_rate, 16000u);

  // A stated rate of 0, which FFmpeg's reader refuses, is handed back for the
  // caller to name.
  auto rate_zero = wav_info(wav(1, 1, 0, 16, raw<int16_t>({1, 2, 3})));
  ASSERT_TRUE(rate_zero.has_value()) << rate_zero.error().message;
  // Success with a rate of 0 means that callers must check the rate before they divide by it.
  EXPECT_EQ(rate_zero->sample_rate, 0u);

  // Twelve bytes, as many as the RIFF id, size and WAVE id take up, so the input is long enough
  // for that header and differs in its content.
  const uint8_t flac_magic[] = {'f', 'L', 'a', 'C', 0, 0, 0, 0, 0, 0, 0, 0};
  auto other = wav_info(flac_magic);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message, "not a RIFF/WAVE file");
}

}  // namespace
}  // namespace wkz::media
