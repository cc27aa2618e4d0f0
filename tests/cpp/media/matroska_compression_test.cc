// Matroska content compression: what FFmpeg's reader allocates to inflate
// frames and codec private data, counted before it reads them and held to
// the input's size; and header-stripped or zlib frames, as mkvmerge writes
// them, decoding as the frames they stand for.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "media/audio/audio_decoder.h"
#include "media/audio/common/input_budget.h"
#include "media/audio/matroska/content_compression.h"
#include "media/matroska_builder.h"

namespace wkz::media {
namespace {

using test::mkv::Bytes;
using test::mkv::Compression;
using test::mkv::Lacing;
namespace mkv = test::mkv;

// Frames of 16-bit PCM, 64 samples each, every one beginning with the same
// sample, as a header-stripping writer finds them.
std::vector<Bytes> pcm_frames(int count) {
  std::vector<Bytes> frames;
  for (int f = 0; f < count; ++f) {
    Bytes frame = {0x34, 0x12};
    for (int i = 1; i < 64; ++i) {
      const auto v = static_cast<int16_t>((f * 64 + i) * 37);
      frame.push_back(static_cast<uint8_t>(v));
      frame.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
    }
    frames.push_back(frame);
  }
  return frames;
}

Bytes zlib_compressed(const Bytes& data) {
  uLongf size = compressBound(data.size());
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, data.data(), data.size(), 9), Z_OK);
  out.resize(size);
  return out;
}

// An LZO1X stream that inflates to `size` zero bytes: a literal, one match
// of distance 1 whose length is stated in runs of zero bytes worth 255 each,
// and the end marker.
Bytes lzo_zero_run(size_t size) {
  const size_t count = size - 3;
  const size_t runs = (count - 32) / 255;
  Bytes out(3 + runs + 6, 0);
  out[0] = 18;
  out[2] = 0x20;
  out[3 + runs] = static_cast<uint8_t>(count - 31 - 255 * runs);
  out[3 + runs + 3] = 0x11;
  return out;
}

Bytes file_of(const std::optional<Compression>& compression, const std::vector<Bytes>& frames,
              const Bytes& codec_private = {}) {
  std::vector<Bytes> blocks;
  for (size_t i = 0; i < frames.size(); ++i) {
    blocks.push_back(mkv::simple_block(1, static_cast<int16_t>(4 * i), {frames[i]}));
  }
  return mkv::file({mkv::pcm_track(1, compression, codec_private)}, {mkv::cluster(blocks)});
}

TEST(MatroskaCompressionTest, StrippedAndZlibFramesDecodeAsTheFramesTheyStandFor) {
  const std::vector<Bytes> frames = pcm_frames(40);
  const Bytes plain = file_of(std::nullopt, frames);
  std::vector<Bytes> stripped_frames;
  std::vector<Bytes> zlib_frames;
  for (const Bytes& frame : frames) {
    stripped_frames.emplace_back(frame.begin() + 2, frame.end());
    zlib_frames.push_back(zlib_compressed(frame));
  }
  const Bytes stripped = file_of(Compression{mkv::kHeaderStripping, 1, {0x34, 0x12}}, stripped_frames);
  const Bytes zlib = file_of(Compression{mkv::kZlib, 1, {}}, zlib_frames);

  auto expected = decode_audio_mono(plain, "input.mkv");
  ASSERT_TRUE(expected.has_value()) << expected.error().message;
  ASSERT_EQ(expected->samples.size(), 40u * 64u);
  for (const Bytes* file : {&stripped, &zlib}) {
    auto decoded = decode_audio_mono(*file, "input.mkv");
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(decoded->samples, expected->samples);
  }

  // What the reader allocates: each stripped frame whole, with its padding;
  // each zlib frame in a buffer three times its size, tripled until it holds
  // the frame (128 bytes).
  auto counted = check_matroska_compression(stripped);
  ASSERT_TRUE(counted.has_value()) << counted.error();
  EXPECT_EQ(counted->bytes, 40u * (128 + 64));
  EXPECT_EQ(counted->largest, 128u + 64);
  auto inflated = check_matroska_compression(zlib);
  ASSERT_TRUE(inflated.has_value()) << inflated.error();
  uint64_t expected_bytes = 0;
  for (const Bytes& frame : zlib_frames) {
    uint64_t size = frame.size();
    do size *= 3;
    while (size < 128);
    expected_bytes += size + 64;
  }
  EXPECT_EQ(inflated->bytes, expected_bytes);
  EXPECT_EQ(check_matroska_compression(plain)->bytes, 0u);
}

TEST(MatroskaCompressionTest, EveryLacingIsCutIntoTheFramesTheReaderMakes) {
  const Compression strip{mkv::kHeaderStripping, 1, Bytes(10, 0x55)};
  const std::vector<Bytes> frames = {Bytes(3, 1), Bytes(300, 2), Bytes(7, 3), Bytes(12, 4)};
  const uint64_t each = 10 + 64;
  for (const Lacing lacing : {Lacing::kXiph, Lacing::kEbml}) {
    const Bytes file = mkv::file({mkv::pcm_track(1, strip)}, {mkv::cluster({mkv::simple_block(1, 0, frames, lacing)})});
    auto counted = check_matroska_compression(file);
    ASSERT_TRUE(counted.has_value()) << counted.error();
    EXPECT_EQ(counted->bytes, 4 * each + 3 + 300 + 7 + 12) << static_cast<int>(lacing);
    EXPECT_EQ(counted->largest, each + 300);
  }
  // Fixed lacing: 256 frames of no bytes cost 256 stripped headers.
  const Bytes fixed = mkv::file({mkv::pcm_track(1, strip)},
                                {mkv::cluster({mkv::simple_block(1, 0, std::vector<Bytes>(256), Lacing::kFixed)})});
  EXPECT_EQ(check_matroska_compression(fixed)->bytes, 256 * each);
  // Blocks of another track, or of a track without compression, cost nothing;
  // a cluster of unknown size ends where the next cluster begins.
  const Bytes mixed = mkv::file(
      {mkv::pcm_track(1, strip), mkv::pcm_track(2)},
      {mkv::cluster({mkv::simple_block(2, 0, {Bytes(50)}), mkv::simple_block(1, 0, {Bytes(5)})}, true),
       mkv::cluster({mkv::simple_block(1, 0, {Bytes(6)}), mkv::simple_block(3, 0, {Bytes(6)})})});
  EXPECT_EQ(check_matroska_compression(mixed)->bytes, 2 * each + 11);
}

TEST(MatroskaCompressionTest, InflationPastTheInputsBudgetAndBzip2AreRefused) {
  struct Case {
    const char* name;
    Bytes file;
    std::string error;  // empty: the budget's message
  };
  const Compression strip_30k{mkv::kHeaderStripping, 1, Bytes(30000, 0x03)};
  std::vector<Bytes> empty_blocks;
  for (int i = 0; i < 100; ++i) {
    empty_blocks.push_back(mkv::simple_block(1, 0, std::vector<Bytes>(256), Lacing::kFixed));
  }
  const Bytes nine_mb_zlib = zlib_compressed(Bytes(9 << 20));
  const Bytes quarter_mb_lzo = lzo_zero_run(256 << 10);
  std::vector<Bytes> zlib_tracks;
  for (uint64_t t = 1; t <= 4; ++t) {
    zlib_tracks.push_back(mkv::pcm_track(t, Compression{mkv::kZlib, 2, {}}, nine_mb_zlib));
  }
  const std::vector<Case> cases = {
      {"stripped headers of 30,000 bytes on frames of none",
       mkv::file({mkv::pcm_track(1, strip_30k)}, {mkv::cluster(empty_blocks)}), ""},
      {"zlib frames of 9 MiB each", file_of(Compression{mkv::kZlib, 1, {}}, std::vector<Bytes>(8, nine_mb_zlib)), ""},
      {"LZO frames of 256 KiB each",
       file_of(Compression{mkv::kLzo, 1, {}}, std::vector<Bytes>(300, quarter_mb_lzo)), ""},
      {"zlib codec private data of 9 MiB in four tracks", mkv::file(zlib_tracks, {}), ""},
      {"bzip2 frames", file_of(Compression{mkv::kBzip2, 1, {}}, {Bytes{'B', 'Z', 'h'}}),
       "Matroska track 1 is compressed with bzip2, which is not read"},
      {"bzip2 codec private data", file_of(Compression{mkv::kBzip2, 2, {}}, {Bytes(4)}, Bytes{'B', 'Z', 'h'}),
       "Matroska track 1 is compressed with bzip2, which is not read"},
  };
  for (const Case& c : cases) {
    const std::string budget = "Matroska content compression inflates frames and codec private data to more than " +
                               std::to_string(max_built_bytes(c.file.size())) + " bytes, the most that " +
                               std::to_string(c.file.size()) + " bytes of input may take";
    const std::string expected = c.error.empty() ? budget : c.error;
    auto counted = check_matroska_compression(c.file);
    ASSERT_FALSE(counted.has_value()) << c.name;
    EXPECT_EQ(counted.error(), expected) << c.name;
    auto decoded = decode_audio_mono(c.file, "input.mkv");
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error().message, "Decode error: " + expected) << c.name;
  }
}

TEST(MatroskaCompressionTest, DamageThatWouldHideCompressedFramesIsRefused) {
  const Compression strip{mkv::kHeaderStripping, 1, {0x34, 0x12}};
  const Bytes whole = file_of(strip, pcm_frames(4));
  // Cut inside the last block: counted for the bytes present, which are all
  // the reader reads.
  const Bytes cut(whole.begin(), whole.end() - 5);
  auto counted = check_matroska_compression(cut);
  ASSERT_TRUE(counted.has_value()) << counted.error();
  EXPECT_EQ(counted->bytes, check_matroska_compression(whole)->bytes - 5);
  // A malformed element inside a cluster, where the reader would resynchronise.
  const Bytes after = mkv::simple_block(1, 0, {Bytes(8)});
  Bytes cluster = mkv::cluster({mkv::simple_block(1, 0, {Bytes(8)}), Bytes{0x00, 0x00}, after});
  const Bytes malformed = mkv::file({mkv::pcm_track(1, strip)}, {cluster});
  auto refused = check_matroska_compression(malformed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Matroska element that hides compressed content from its count at byte " +
                                 std::to_string(malformed.size() - after.size() - 2));
  // Without compression the same damage is left to the checks at the end.
  EXPECT_TRUE(check_matroska_compression(mkv::file({mkv::pcm_track(1)}, {cluster})).has_value());
}

TEST(MatroskaCompressionTest, PacketsBeyondOnePerInputByteAreRefused) {
  // Fixed lacing makes 256 packets of a block of a few bytes; a two-byte
  // stripped header makes each a sample.
  std::vector<Bytes> blocks;
  for (int i = 0; i < 300; ++i) blocks.push_back(mkv::simple_block(1, 0, std::vector<Bytes>(256), Lacing::kFixed));
  const Bytes file = mkv::file({mkv::pcm_track(1, Compression{mkv::kHeaderStripping, 1, {0x34, 0x12}})},
                               {mkv::cluster(blocks)});
  ASSERT_TRUE(check_matroska_compression(file).has_value());
  auto decoded = decode_audio_mono(file, "input.mkv");
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message, "Decode error: the audio track holds more than " +
                                         std::to_string(max_read_packets(file.size())) + " packets, the most that " +
                                         std::to_string(file.size()) + " bytes of input may hold");
  // A quarter of them decode.
  blocks.resize(75);
  const Bytes fewer = mkv::file({mkv::pcm_track(1, Compression{mkv::kHeaderStripping, 1, {0x34, 0x12}})},
                                {mkv::cluster(blocks)});
  auto read = decode_audio_mono(fewer, "input.mkv");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->samples.size(), 75u * 256u);
}

}  // namespace
}  // namespace wkz::media
