// The timestamp scales of Matroska tracks: FFmpeg's reader refuses a product
// past 2^32 - 1 ns after building the set-up data of an AAC track without
// CodecPrivate, which it lost until the private build's patch (the sanitizer
// build reports a leak).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "media/audio/audio_decoder.h"
#include "media/matroska_builder.h"

namespace wkz::media {
namespace {

using test::mkv::Bytes;
namespace mkv = test::mkv;

constexpr uint32_t kSegment = 0x18538067;
constexpr uint32_t kInfo = 0x1549A966;
constexpr uint32_t kTracks = 0x1654AE6B;

Bytes info(uint64_t scale) { return mkv::el(kInfo, mkv::uint_el(0x2AD7B1, scale)); }

// An AAC track without CodecPrivate, for which the reader builds the set-up
// data from the track's rate and channels; with a TrackTimestampScale if given.
Bytes aac_track(std::optional<double> track_scale = std::nullopt) {
  Bytes audio = mkv::el(0xE1, mkv::cat({mkv::float_el(0xB5, 16000.0), mkv::uint_el(0x9F, 1)}));
  Bytes parts = mkv::cat({mkv::uint_el(0xD7, 1), mkv::uint_el(0x73C5, 1), mkv::uint_el(0x83, 2),
                          mkv::string_el(0x86, "A_AAC"), audio});
  if (track_scale) parts = mkv::cat({parts, mkv::float_el(0x23314F, *track_scale)});
  return mkv::el(kTracks, mkv::el(0xAE, parts));
}

// A segment of `elements`, then a cluster of one AAC frame, so that the
// reader gets as far as the tracks.
Bytes segment_of(std::initializer_list<Bytes> elements) {
  const Bytes cluster = mkv::cluster({mkv::simple_block(1, 0, {Bytes{0x01, 0x18, 0x20, 0x07}})});
  return mkv::cat({mkv::ebml_header(), mkv::el(kSegment, mkv::cat({mkv::cat(elements), cluster}))});
}

TEST(MatroskaTimestampScaleTest, ProductsPastTheReadersLimitFailTheOpenWithoutLosingSetUpData) {
  const struct {
    const char* name;
    Bytes file;
    bool refused;
  } cases[] = {
      {"the default scales", segment_of({info(1000000), aac_track()}), false},
      {"a segment scale of 2^32 - 1 ns", segment_of({info(4294967295), aac_track()}), false},
      {"a segment scale of 2^32 ns", segment_of({info(uint64_t{1} << 32), aac_track()}), true},
      {"a track scale of 5000", segment_of({info(1000000), aac_track(5000.0)}), true},
      {"a track scale below 0.01, taken for 1", segment_of({info(4294967295), aac_track(0.001)}), false},
      {"a segment scale past a malformed element, where the reader resynchronises",
       segment_of({info(1000000), aac_track(), Bytes{0x0F, 0x0F}, info(uint64_t{1} << 32)}), true},
  };
  const std::string refusal = "Probe error: Invalid data found when processing input";
  for (const auto& c : cases) {
    auto decoded = decode_audio_mono(c.file, "");
    EXPECT_EQ(decoded.has_value(), !c.refused) << c.name;
    if (!decoded) {
      EXPECT_EQ(decoded.error().message, refusal) << c.name;
    }
  }
}

TEST(MatroskaTimestampScaleTest, SegmentsNestedTwoHundredThousandDeepAreAnErrorNotAStackOverflow) {
  // 200,000 segments, each holding the next: no walk over the file may
  // recurse once per level.
  const Bytes info = test::mkv::el(0x1549A966, test::mkv::uint_el(0x2AD7B1, 1000000));
  constexpr uint64_t kLevels = 200000;
  constexpr uint64_t kHeader = 12;  // the ID, then a size of 8 bytes
  Bytes file = test::mkv::ebml_header();
  for (uint64_t level = 0; level < kLevels; ++level) {
    const uint64_t size = (kLevels - 1 - level) * kHeader + info.size();
    file.insert(file.end(), {0x18, 0x53, 0x80, 0x67, 0x01});
    for (int shift = 48; shift >= 0; shift -= 8) file.push_back(static_cast<uint8_t>(size >> shift));
  }
  file.insert(file.end(), info.begin(), info.end());
  auto decoded = decode_audio_mono(file, "");
  ASSERT_FALSE(decoded.has_value());
}

}  // namespace
}  // namespace wkz::media
