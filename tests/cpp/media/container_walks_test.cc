// The byte-level container walks on hand-made inputs that the ffmpeg tool does
// not write: live Matroska with sizes left unknown, and MPEG audio headers of
// every layer against their well-known frame lengths.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "media/audio/matroska_layout.h"
#include "media/audio/mpeg_audio_frames.h"

namespace wkz::media {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// An element with a one-byte size, or 0xFF: unknown size.
Bytes element(Bytes id, const Bytes& data, bool unknown_size = false) {
  id.push_back(unknown_size ? 0xFF : static_cast<uint8_t>(0x80 | data.size()));
  return concat({id, data});
}

Bytes float64_be(double value) {
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  Bytes out;
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  return out;
}

const Bytes kEbmlHeader = element({0x1A, 0x45, 0xDF, 0xA3}, element({0x42, 0x82}, {'w', 'e', 'b', 'm'}));
const Bytes kSegmentId = {0x18, 0x53, 0x80, 0x67};
const Bytes kInfoId = {0x15, 0x49, 0xA9, 0x66};
const Bytes kClusterId = {0x1F, 0x43, 0xB6, 0x75};

TEST(MatroskaLayoutTest, LiveRecordingWithUnknownSizesIsWalkedUpToTheFirstUnknownElement) {
  // Timestamps in units of 2 ms: 1500 units are 3 s.
  const Bytes info = element(kInfoId, concat({element({0x2A, 0xD7, 0xB1}, {0x1E, 0x84, 0x80}),
                                              element({0x44, 0x89}, float64_be(1500.0))}));
  const Bytes cluster = element(kClusterId, element({0xE7}, {0x00}), /*unknown_size=*/true);
  const Bytes live = concat({kEbmlHeader, element(kSegmentId, concat({info, cluster}), true)});
  auto layout = check_matroska_layout(live);
  ASSERT_TRUE(layout.has_value()) << layout.error();
  ASSERT_TRUE(layout->duration_seconds.has_value());
  EXPECT_DOUBLE_EQ(*layout->duration_seconds, 3.0);

  // The same segment with the info element's size one byte too large.
  Bytes damaged = live;
  damaged[kEbmlHeader.size() + kSegmentId.size() + 1 + kInfoId.size()] += 40;
  auto refused = check_matroska_layout(damaged);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Matroska element runs past the end of its segment at byte " +
                                 std::to_string(kEbmlHeader.size() + kSegmentId.size() + 1));
}

TEST(MpegAudioFramesTest, FrameLengthsOfEachLayerAndVersion) {
  struct Case {
    const char* name;
    Bytes header;
    size_t length;
  } cases[] = {
      {"MPEG-1 layer 3, 128 kbit/s, 44.1 kHz", {0xFF, 0xFB, 0x90, 0x44}, 417},
      {"same, padded", {0xFF, 0xFB, 0x92, 0x44}, 418},
      {"MPEG-1 layer 3, 320 kbit/s, 48 kHz", {0xFF, 0xFB, 0xE4, 0x44}, 960},
      {"MPEG-2 layer 3, 64 kbit/s, 22.05 kHz", {0xFF, 0xF3, 0x80, 0xC4}, 208},
      {"MPEG-2.5 layer 3, 8 kbit/s, 8 kHz", {0xFF, 0xE3, 0x18, 0xC4}, 72},
      {"MPEG-1 layer 2, 192 kbit/s, 48 kHz", {0xFF, 0xFD, 0xA4, 0x04}, 576},
      {"MPEG-1 layer 1, 384 kbit/s, 48 kHz", {0xFF, 0xFF, 0xC4, 0x04}, 384},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mpeg_audio_frame_length(c.header), c.length) << c.name;
  }
  const Bytes not_frames[] = {
      {0xFF, 0xFB, 0x00, 0x44},  // free format: no length stated
      {0xFF, 0xFB, 0xF0, 0x44},  // bit-rate index 15
      {0xFF, 0xFB, 0x9C, 0x44},  // sample-rate index 3
      {0xFF, 0xEB, 0x90, 0x44},  // reserved version
      {0xFF, 0xF9, 0x90, 0x44},  // reserved layer
      {0xFF, 0xFB, 0x90},        // cut header
      {'T', 'A', 'G', 0x00},
  };
  for (const Bytes& header : not_frames) EXPECT_FALSE(mpeg_audio_frame_length(header).has_value());
}

}  // namespace
}  // namespace wkz::media
